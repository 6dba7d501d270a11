// The grid's two long-lived workers: TThreadOpenAll opens the flagged
// windows one by one (80 ms apart), TThreadCloseAll closes them (20 ms
// apart) and may then post WM_RECONFIGURE to the main form.
//
// Each waits on a condition variable between runs, so a request made while
// it finishes a run is not lost. Every step that touches windows or the form
// runs on the user-interface thread while the worker waits for it; a stop
// ends that wait too, so tearing down during a run never deadlocks.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "net_client_set.h"

namespace control {

class TPreview;

class TGridWorker {
public:
    virtual ~TGridWorker();
    TGridWorker(const TGridWorker&) = delete;
    TGridWorker& operator=(const TGridWorker&) = delete;

    // The grid the worker acts on (set by the grid when it is made; cleared
    // when it goes) and the other worker, whose Busy also holds requests off.
    void SetGrid(TPreview* grid);
    TGridWorker* Other = nullptr;

    // Terminates, wakes and waits for the thread (tear-down). Idempotent.
    void Stop();
    bool Terminated() const { return thread_.get_stop_token().stop_requested(); }

    std::atomic<bool> Busy{false};
    std::array<std::atomic<std::uint8_t>, kMaxChannels> Flags{};

protected:
    TGridWorker(const char* destroyLog);
    void Start();
    // Flags windows as a request asks (on the user-interface thread); false
    // when the request is dropped because a worker is busy.
    bool FlagAndResume(int channel, bool flag);
    // Runs f on the user-interface thread and waits for it; false when the
    // worker was stopped first (f then never runs) or no grid is set.
    bool OnUi(std::stop_token stop, const std::function<void(TPreview&)>& f);
    virtual void RunOnce(std::stop_token stop) = 0;

private:
    void loop(std::stop_token stop);

    const char* destroyLog_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool resumed_ = false;
    std::atomic<TPreview*> grid_{nullptr};
    std::jthread thread_;
};

class TThreadOpenAll final : public TGridWorker {
public:
    static constexpr std::uint32_t kPaceMs = 80;
    TThreadOpenAll();
    ~TThreadOpenAll() override;
    // channel >= 0 flags that window, < 0 every window below the channel
    // count (only with flag set); ignored while either worker is busy.
    bool RequestOpenAll(int channel, bool flag);

private:
    void RunOnce(std::stop_token stop) override;
};

class TThreadCloseAll final : public TGridWorker {
public:
    static constexpr std::uint32_t kPaceMs = 20;
    TThreadCloseAll();
    ~TThreadCloseAll() override;
    // As RequestOpenAll; with postAfter the run ends with WM_RECONFIGURE
    // (1, group + 1) to the main form, or (0, 0) for a group below 0.
    bool RequestCloseAll(int channel, bool flag, bool postAfter, int group);

    std::atomic<bool> PostAfter{false};
    std::atomic<std::int32_t> Group{-1};

private:
    void RunOnce(std::stop_token stop) override;
};

}  // namespace control
