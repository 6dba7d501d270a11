// Lock-step play: the playing windows advance one second at a time and wait
// for each other at every whole second, then all go on together.
//
// In time mode the barrier's second is one for all windows: the second of
// the day (wall-clock time of the pictures) that every window plays to, not
// each window's own next second, so windows that started apart are brought
// together rather than kept apart at one pace. A play from a time holds every
// window at that time until its picture is there (its seek done), then
// releases all in one step. A window that has not reached the common second
// within the bound (2000 ms at normal speed), or stands outside the common
// second at a barrier, joins at the next common second by a seek instead of
// running loose. In file mode the windows' files have nothing in common: each
// plays to its own next second of played time, and the barrier only keeps
// their pace.
//
// A cooperative barrier. Hold and release are flags that the threads see at
// their wait points; no thread is ever frozen where it stands (inside a call
// to the GUI thread or holding a lock). The threads touch windows only
// through queued calls on the GUI thread, wait through the platform clock
// (bounded waits) or for a release, and end promptly when their owner
// (window or container) stops and joins them.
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
// The longest look between two readings of a stepping window's time; it
// looks sooner when the second is due sooner.
inline constexpr std::uint32_t kSyncPollMs = 200;
inline constexpr std::uint32_t kSyncMinPollMs = 5;
// A frame of the recordings (25 per second): a step resumed later than its
// moment by less than this keeps the rounds' schedule.
inline constexpr std::int32_t kSyncFrameMs = 40;
// How long a held start waits for a window's index before it seeks anyway.
inline constexpr std::uint32_t kSyncIndexWaitMs = 5000;

// What the control thread saw at a barrier: every taking part window at the
// common second (time mode), the positions of those that were there, and
// how many joined late by a seek.
struct BarrierInfo {
    std::int64_t commonMs = -1;           // the second they are in (time mode), -1 in file mode
    std::vector<std::int64_t> positions;  // ms of the windows parked at the barrier
    int late = 0;                         // windows sent to the next second by a seek
    bool firstAfterStart = false;         // the first release after a play from a time
    std::uint32_t sinceStartMs = 0;       // then: ms from that play's start
    std::uint32_t tick = 0;               // platform tick of the release
};

// What the threads of one container share, under one mutex.
class SyncShared {
public:
    struct Lane {
        bool held = true;          // held by its window (not taking part)
        // Bumped by every hold: what the thread had under way when it came
        // stops there, even when a release follows before the thread looks
        // (a change of speed holds and releases in one handler).
        std::uint64_t holds = 0;
        bool parked = false;       // paused at `pos`, between steps
        bool grant = false;        // a step to `target` pending
        std::int64_t target = 0;
        bool stepping = false;
        std::int64_t seekTo = -1;  // a seek pending (ms), not before tick seekAt
        std::uint32_t seekAt = 0;
        std::uint32_t seekSince = 0;  // when the pending seek was asked for
        bool seekJoins = false;    // the barrier's: joins the others at a common second
        std::int64_t pos = -1;     // the window's time when last read (ms)
        bool common = true;        // time mode: the barrier's common second
        double rate = 1.0;         // played ms per ms of the clock
        std::stop_source waker;    // wakes the lane's bounded wait
    };

    std::mutex mutex;
    std::condition_variable_any released;  // a held thread waits here
    bool controlHeld = true;
    // Held by itself for want of lanes: the next window released wakes it
    // (no play may wait on a round that nobody will start).
    bool controlIdle = false;
    std::stop_source controlWaker;
    // The common second (ms of the day count, a multiple of 1000) the
    // windows are in at the last barrier, -1 when none is known yet.
    std::int64_t commonMs = -1;
    // Bumped by every play from a time: the round under way starts again.
    std::uint64_t generation = 0;
    bool startPending = false;
    std::uint32_t startTick = 0;
    // The control thread has taken its round's windows and waits for them
    // at commonMs: a window released now takes part from the next round.
    bool roundOpen = false;
    // Called by the control thread, under mutex, at every barrier.
    std::function<void(const BarrierInfo&)> onBarrier;

    void Grant(Lane& lane, std::int64_t target);
    // Asks the lane to seek to ms (no sooner than delayMs from now); `joins`
    // when the barrier sends a window that missed it to the common second.
    void Seek(Lane& lane, std::int64_t ms, std::uint32_t delayMs, bool joins = false);
    void Parked(Lane& lane, std::int64_t pos);
    // The lane has nothing pending and stands at the barrier.
    static bool AtBarrier(const Lane& lane);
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

// Floor of ms to its whole second.
inline std::int64_t WholeSecondMs(std::int64_t ms) { return (ms >= 0 ? ms / 1000 : (ms - 999) / 1000) * 1000; }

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
