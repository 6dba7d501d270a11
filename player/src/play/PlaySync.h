// Lock-step play's threads: one per window (TThreadPlayWindow) and one per
// container (TThreadPlayControl), driving the lanes of lockstep.h, whose head
// holds the design. They touch windows only through queued calls on the GUI
// thread, wait through the platform clock (bounded waits) or for a release,
// and end promptly when their owner (window or container) stops and joins
// them.
//
// A held start (a play from a time): each window's thread waits the
// configured [WaitTime] (all windows at once, off the GUI thread), waits for
// the window's index, seeks to the first picture at the time and shows the
// window; when every window has its picture there, the barrier releases all
// in one step. A window paused before its seek has run takes that seek at
// once: paused, it shows the play time. A step plays a window to the next
// common second and pauses it there, looking at its time when the second is
// due, at most every 200 ms. After a speed change a window that stood paused
// between steps goes on too, since that pause was the barrier's, not the
// user's. A window that missed a barrier and is sent to a second its
// recording does not reach (it stalled in its last second) ends as at its
// file's end: its next recording opens when its time comes.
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

#include "lockstep.h"

namespace kestrel {

// What a window's lock-step thread asks of its window, on the GUI thread.
class SyncWindow {
public:
    // The window's time: ms of the day count of its picture in time mode,
    // its played ms in file mode; -1 when it does not play.
    virtual std::int64_t SyncTimeMs() const = 0;
    // Time mode: the windows meet at common seconds of the day.
    virtual bool SyncCommon() const = 0;
    // Played ms per ms at the window's speed.
    virtual double SyncRate() const = 0;
    // Plays on (at its speed) or pauses, without leaving lock-step.
    virtual bool SyncRun(bool run) = 0;
    // Paused at ms by a seek to the first picture there and shown; `wait`
    // when its index is not ready yet (unless `force`); the window's time
    // after it.
    virtual std::int64_t SyncSeek(std::int64_t ms, bool force, bool& wait, bool joins) = 0;

protected:
    ~SyncWindow() = default;
};

// The lanes of a container's windows that take part now (GUI thread).
using SyncLanes = std::vector<std::shared_ptr<Lane>>;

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
    // `window` is the window's object (gone: the thread ends), `ops` the same
    // window's lock-step side.
    TThreadPlayWindow(QObject* window, kestrel::SyncWindow* ops, std::shared_ptr<kestrel::SyncShared> shared);
    ~TThreadPlayWindow();  // StopThread and join

    void HoldSync();
    void ResumeSync();
    void StopThread();
    bool Held() const;
    bool Stepping() const;
    // The window's time as the thread last read it.
    std::int64_t PlayedMs() const;
    // Holds the window at ms (time mode: of the day; file mode: played) by a
    // seek on this thread, no sooner than delayMs from now, then lets it
    // take part in the barrier.
    void SeekTo(std::int64_t ms, std::uint32_t delayMs);
    bool SeekPending() const;
    // The pending seek's time, taken from the lane (-1 when none).
    std::int64_t TakeSeek();
    // The lane the control thread waits on and grants.
    const std::shared_ptr<kestrel::SyncShared::Lane>& Lane() const { return lane_; }

private:
    void Run(std::stop_token stop);

    QPointer<QObject> window_;
    kestrel::SyncWindow* ops_;
    std::shared_ptr<kestrel::SyncShared> shared_;
    std::shared_ptr<kestrel::SyncShared::Lane> lane_;
    std::jthread thread_;
};

// The container's lock-step thread; owned and joined by the container.
class TThreadPlayControl {
public:
    // `takingPart` fills in the lanes of the windows taking part, on the GUI
    // thread, while `container` exists.
    TThreadPlayControl(QObject* container, std::function<void(kestrel::SyncLanes&)> takingPart,
                       std::shared_ptr<kestrel::SyncShared> shared);
    ~TThreadPlayControl();

    void HoldSync();
    void ResumeSync();
    void StopThread();
    bool Held() const;
    // Rounds completed (grants handed out), for tests and the bench.
    std::uint64_t Rounds() const;

private:
    void Run(std::stop_token stop);

    QPointer<QObject> container_;
    std::function<void(kestrel::SyncLanes&)> takingPart_;
    std::shared_ptr<kestrel::SyncShared> shared_;
    std::uint64_t rounds_ = 0;  // under shared_->mutex
    // The lanes of the current round (kept between rounds: no allocation).
    std::vector<std::shared_ptr<kestrel::SyncShared::Lane>> lanes_;
    std::jthread thread_;
};
