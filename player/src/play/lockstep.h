// Lock-step play: the playing windows advance one second at a time and wait
// for each other at every whole second, then all go on together. An
// operator sees every camera at one moment.
//
// In time mode the barrier's second is one for all windows: the second of
// the day (wall-clock time of the pictures) that every window plays to, not
// each window's own next second, so windows that started apart are brought
// together rather than kept apart at one pace. A play from a time holds every
// window at that time until its picture is there (its seek done), then
// releases all in one step. A window that has not reached the common second
// within the bound (2000 ms at normal speed, longer at slow speeds by the
// played second's length), or stands outside the common second at a
// barrier, joins at the next common second by a seek instead of running
// loose. In file mode the windows' files have nothing in common: each plays
// to its own next second of played time, and the barrier only keeps their
// pace.
//
// Design. One thread per window and one per container share a mutex and a
// lane per window. A lane is a small state machine (LaneState below): held
// (by its window: not taking part), arriving (released where it stands, to
// be parked), seeking (a seek pending, not before its moment), parked (paused
// at its time, between steps), granted (a step to a target pending) and
// stepping (playing to the target). Its transitions are the functions of
// SyncShared below, each under the mutex; holds and releases are flags that
// the threads see at their wait points, so no thread is ever frozen where it
// stands (inside a call to the GUI thread or holding a lock). The window
// threads act on a window only through queued calls on the GUI thread, which
// skip a window held meanwhile (the user's word wins: every hold bumps
// `holds`, and a step begun under an older count stops there).
//
// A round (CloseRound): the control thread takes the round's windows, waits
// until every one stands at the barrier (at most the bound), then grants the
// next common second to those in the current one and sends the others to it
// by a seek. A window sent there that has meanwhile played into that second
// waits where it stands (a seek would show an older picture after a newer
// one); one a whole second or more ahead is set back to the common second,
// never below it. A round in which no window has reached the common second
// while seeks to it are still pending (slow seeks on a busy machine) waits
// one bound more rather than move the common second on: otherwise every
// bound would send the windows a second further and they would jump ahead
// when their seeks landed. It waits only once, and not for a window that
// stalls with no seek pending, so that no window holds the others longer
// than the bound allows. A play from a time (a new generation) restarts the
// round under way with a fresh bound.
//
// A step lasts the second it plays: the library shows the next picture at
// once on a resume, so a window is played on no sooner than the picture it
// paused on has had its frame's time.
//
// Nothing here knows Qt or the windows: the threads (PlaySync.h) and tests
// drive the lanes through these functions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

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

// Floor of ms to its whole second.
inline std::int64_t WholeSecondMs(std::int64_t ms) { return (ms >= 0 ? ms / 1000 : (ms - 999) / 1000) * 1000; }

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

// One window's part in the barrier.
struct Lane {
    bool held = true;  // held by its window (not taking part)
    // Bumped by every hold: what the thread had under way when it came
    // stops there, even when a release follows before the thread looks
    // (a change of speed holds and releases in one handler).
    std::uint64_t holds = 0;
    bool parked = false;  // paused at `pos`, between steps
    bool grant = false;   // a step to `target` pending
    std::int64_t target = 0;
    bool stepping = false;
    std::int64_t seekTo = -1;  // a seek pending (ms), not before tick seekAt
    std::uint32_t seekAt = 0;
    std::uint32_t seekSince = 0;  // when the pending seek was asked for
    bool seekJoins = false;       // the barrier's: joins the others at a common second
    std::int64_t pos = -1;        // the window's time when last read (ms)
    bool common = true;           // time mode: the barrier's common second
    double rate = 1.0;            // played ms per ms of the clock
    std::stop_source waker;       // wakes the lane's bounded wait
};

enum class LaneState { Held, Arriving, Seeking, Parked, Granted, Stepping };
LaneState StateOf(const Lane& lane);

// What the threads of one container share, under one mutex. The transition
// functions are called under `mutex`; each wakes the threads that wait for
// what it changed.
class SyncShared {
public:
    using Lane = kestrel::Lane;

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

    // Window: held (opened, closed, stopped, paused, stepped, a speed
    // change); false when it was held already.
    bool Hold(Lane& lane);
    // Window: released (it plays): the thread parks it where it stands
    // first; false when it was not held.
    bool Release(Lane& lane);
    // The window no longer plays (or is gone): out of the barrier until it
    // plays again.
    void Drop(Lane& lane);
    void Grant(Lane& lane, std::int64_t target);
    // Asks the lane to seek to ms, no sooner than tick `now` + delayMs;
    // `joins` when the barrier sends a window that missed it to the common
    // second.
    void Seek(Lane& lane, std::int64_t ms, std::uint32_t now, std::uint32_t delayMs, bool joins = false);
    void Parked(Lane& lane, std::int64_t pos);
    // Granted to parked-and-stepping: the step's target and the window's time
    // into target and pos; false (nothing changed) when no step is granted
    // or a hold or seek came since the thread's pass began with `holds`.
    bool TakeStep(Lane& lane, std::uint64_t holds, std::int64_t& target, std::int64_t& pos);
    // A play from a time: the round under way starts again and steps handed
    // out go no further; the windows meet at the whole second of dayMs.
    void StartAt(std::int64_t dayMs, std::uint32_t now, const std::vector<Lane*>& lanes);
    // The lane has nothing pending and stands at the barrier.
    static bool AtBarrier(const Lane& lane);

    // The control thread's bound for a round: 2000 ms, longer when slow
    // play makes a second of play take longer than one.
    static std::uint32_t RoundBound(const std::vector<std::shared_ptr<Lane>>& lanes);
    // The end of a round, once every lane stands at the barrier or the bound
    // has passed: one step more for every window at the barrier, a seek to
    // the next common second for the others (time mode), or nothing yet
    // (waits once more for pending seeks, or no window to release); true
    // when windows were released, with what was seen in `info`.
    bool CloseRound(const std::vector<std::shared_ptr<Lane>>& lanes, std::uint32_t now, bool& waitedAgain,
                    BarrierInfo& info);
};

}  // namespace kestrel
