// Lock-step play: every playing window plays until its played time reaches
// the next whole second, pauses, and waits until the others have done the
// same (or 2 s have passed); then all go on together.
//
// A cooperative barrier. Hold and release are flags that the threads see at
// their wait points; no thread is ever frozen where it stands (inside a call
// to the GUI thread or holding a lock). Each window has at most one step
// grant pending, so repeated releases never let a window run ahead. The
// threads touch windows only through queued calls on the GUI thread, wait
// through the platform clock (bounded waits) or for a release, and end
// promptly when their owner (window or container) stops and joins them.
#pragma once

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

class TPlayWindow;
class TPlayContainer;

namespace kestrel {

inline constexpr std::uint32_t kSyncWaitMs = 2000;
inline constexpr std::uint32_t kSyncPollMs = 200;

// What the threads of one container share, under one mutex.
class SyncShared {
public:
    struct Lane {
        bool held = true;
        // Held by itself after waiting 2000 ms for a step: the next round of
        // the control thread takes it back, so that a window that waited a
        // little too long under load does not stay paused for good.
        bool selfHeld = false;
        bool stepping = false;
        bool grant = false;     // at most one step pending
        bool stepDone = false;  // auto-reset: taken by the control thread
        std::int64_t playedMs = 0;
        std::stop_source waker;  // wakes the lane's bounded wait
    };

    std::mutex mutex;
    std::condition_variable_any released;  // a held thread waits here
    bool controlHeld = true;
    // Held by itself for want of lanes: the next window released wakes it
    // (no play may wait on a round that nobody will start).
    bool controlIdle = false;
    std::stop_source controlWaker;

    // Grants one step to the lane (nothing when one is pending).
    void Grant(const std::shared_ptr<Lane>& lane);
    // A lane that takes part but has neither a step pending, nor one under
    // way, nor one done and waiting for the others: it was released (or
    // held itself) after the last round's grants and joins the next round.
    static bool Idle(const Lane& lane);
    void SetStepDone(Lane& lane);
};

// Runs fn on the GUI thread in the context of `context` and waits for it;
// false when the context is gone or the wait was stopped.
bool CallOnGui(QObject* context, const std::function<void()>& fn, std::stop_token stop);

// Waits on the platform clock until pred() (checked under shared.mutex)
// holds, the tick count reaches `deadline` or a stop; request_stop() on the
// waker (under shared.mutex, after changing what pred() reads) re-checks at
// once. The waker is renewed only once it has been used, so that a wait
// allocates nothing as a rule. Returns pred()'s last value.
bool ClockWaitUntil(SyncShared& shared, std::stop_source& waker, std::uint32_t deadline, std::stop_token stop,
                    const std::function<bool()>& pred);
// The same for ms from now.
bool ClockWait(SyncShared& shared, std::stop_source& waker, std::uint32_t ms, std::stop_token stop,
               const std::function<bool()>& pred);

}  // namespace kestrel

// The lock-step thread of one window; owned and joined by the window.
class TThreadPlayWindow {
public:
    TThreadPlayWindow(TPlayWindow* window, std::shared_ptr<kestrel::SyncShared> shared);
    ~TThreadPlayWindow();  // StopThread and join

    void HoldSync();
    void ResumeSync();
    void StopThread();
    bool Held() const;
    bool Stepping() const;
    std::int64_t PlayedMs() const;
    // The lane the control thread waits on and grants.
    const std::shared_ptr<kestrel::SyncShared::Lane>& Lane() const { return lane_; }

private:
    void Run(std::stop_token stop);

    QPointer<TPlayWindow> window_;
    std::shared_ptr<kestrel::SyncShared> shared_;
    std::shared_ptr<kestrel::SyncShared::Lane> lane_;
    std::jthread thread_;
};

// The container's lock-step thread; owned and joined by the container.
class TThreadPlayControl {
public:
    TThreadPlayControl(TPlayContainer* container, std::shared_ptr<kestrel::SyncShared> shared);
    ~TThreadPlayControl();

    void HoldSync();
    void ResumeSync();
    void StopThread();
    bool Held() const;
    // Rounds completed (grants handed out), for tests and the bench.
    std::uint64_t Rounds() const;

private:
    void Run(std::stop_token stop);

    QPointer<TPlayContainer> container_;
    std::shared_ptr<kestrel::SyncShared> shared_;
    std::uint64_t rounds_ = 0;  // under shared_->mutex
    // The lanes of the current round (kept between rounds: no allocation).
    std::vector<std::shared_ptr<kestrel::SyncShared::Lane>> lanes_;
    std::jthread thread_;
};
