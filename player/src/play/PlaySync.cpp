#include "PlaySync.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>

#include "platform/clock.h"

namespace kestrel {

bool CallOnGui(QObject* context, const std::function<void()>& fn, std::stop_token stop) {
    struct Call {
        std::mutex mutex;
        std::condition_variable_any done;
        bool running = false, finished = false, abandoned = false;
    };
    if (!context) return false;
    auto call = std::make_shared<Call>();
    // fn refers to the waiter's locals: once the waiter has given up, the
    // queued call must not run it; once it runs, the waiter stays until it
    // has finished.
    const std::function<void()>* work = &fn;
    // What this thread wrote before the call reaches the GUI thread through
    // the call's mutex too (the queue's own locks are not seen by
    // ThreadSanitizer).
    { std::lock_guard lock(call->mutex); }
    const bool queued = QMetaObject::invokeMethod(
        context,
        [call, work] {
            {
                std::lock_guard lock(call->mutex);
                if (call->abandoned) return;
                call->running = true;
            }
            (*work)();
            std::lock_guard lock(call->mutex);
            call->finished = true;
            call->done.notify_all();
        },
        Qt::QueuedConnection);
    if (!queued) return false;
    std::unique_lock lock(call->mutex);
    if (call->done.wait(lock, stop, [&] { return call->finished; })) return true;
    if (call->running) {
        // Short work on the GUI thread, which therefore is not joining us.
        call->done.wait(lock, [&] { return call->finished; });
        return true;
    }
    call->abandoned = true;
    return false;
}

bool ClockWaitUntil(SyncShared& shared, std::stop_source& waker, std::uint32_t deadline, std::stop_token stop,
                    const std::function<bool()>& pred) {
    for (;;) {
        std::stop_token wake;
        {
            std::lock_guard lock(shared.mutex);
            if (pred()) return true;
            // A waker used since (a wake that came when no one waited, or
            // this wait's own) gives way to a fresh one; pred() has just
            // seen what that wake was for.
            if (waker.stop_requested()) waker = std::stop_source();
            wake = waker.get_token();
        }
        const auto left = static_cast<std::int32_t>(deadline - platform::clock::tickCount());
        if (stop.stop_requested() || left <= 0) {
            std::lock_guard lock(shared.mutex);
            return pred();
        }
        std::stop_callback onStop(stop, [&shared, &waker] {
            std::lock_guard lock(shared.mutex);
            waker.request_stop();
        });
        platform::clock::sleepFor(static_cast<std::uint32_t>(left), wake);
    }
}

bool ClockWait(SyncShared& shared, std::stop_source& waker, std::uint32_t ms, std::stop_token stop,
               const std::function<bool()>& pred) {
    return ClockWaitUntil(shared, waker, platform::clock::tickCount() + ms, stop, pred);
}

}  // namespace kestrel


using kestrel::SyncShared;

// --------------------------------------------------------------- window thread

TThreadPlayWindow::TThreadPlayWindow(QObject* window, kestrel::SyncWindow* ops, std::shared_ptr<SyncShared> shared)
    : window_(window), ops_(ops), shared_(std::move(shared)), lane_(std::make_shared<SyncShared::Lane>()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TThreadPlayWindow::~TThreadPlayWindow() {
    StopThread();
    if (thread_.joinable()) thread_.join();
}

void TThreadPlayWindow::HoldSync() {
    std::lock_guard lock(shared_->mutex);
    shared_->Hold(*lane_);
}

void TThreadPlayWindow::ResumeSync() {
    std::lock_guard lock(shared_->mutex);
    shared_->Release(*lane_);
}

void TThreadPlayWindow::StopThread() {
    HoldSync();
    thread_.request_stop();
}

bool TThreadPlayWindow::Held() const {
    std::lock_guard lock(shared_->mutex);
    return lane_->held;
}

bool TThreadPlayWindow::Stepping() const {
    std::lock_guard lock(shared_->mutex);
    return lane_->stepping;
}

std::int64_t TThreadPlayWindow::PlayedMs() const {
    std::lock_guard lock(shared_->mutex);
    return lane_->pos;
}

void TThreadPlayWindow::SeekTo(std::int64_t ms, std::uint32_t delayMs) {
    std::lock_guard lock(shared_->mutex);
    if (lane_->held) return;
    shared_->Seek(*lane_, ms, platform::clock::tickCount(), delayMs);
}

bool TThreadPlayWindow::SeekPending() const {
    std::lock_guard lock(shared_->mutex);
    return lane_->seekTo >= 0;
}

std::int64_t TThreadPlayWindow::TakeSeek() {
    std::lock_guard lock(shared_->mutex);
    const std::int64_t ms = lane_->seekTo;
    lane_->seekTo = -1;
    return ms;
}

void TThreadPlayWindow::Run(std::stop_token stop) {
    SyncShared& s = *shared_;
    SyncShared::Lane& lane = *lane_;
    QObject* gui = QCoreApplication::instance();
    // What a call on the GUI thread read of the window.
    struct Reading {
        std::int64_t pos = -1;
        bool common = true;
        double rate = 1.0;
        bool acted = false;  // false: the lane was held meanwhile, or the window is gone
        bool gone = false;
    };
    // Runs fn on the window on the GUI thread and reads its time. A hold
    // that came while the call was queued (the window paused, stopped,
    // closed, stepped or changed speed) is the user's word: the call leaves
    // the window alone then. Holds come from the GUI thread only, so the
    // check stands until the call ends.
    std::uint64_t holds = 0;  // the lane's holds when this pass of the loop began
    auto onWindow = [this, &s, &lane, gui, &stop, &holds](const std::function<void(kestrel::SyncWindow&)>& fn, Reading& r) {
        r = Reading{};
        return kestrel::CallOnGui(
            gui,
            [&] {
                if (!window_) {
                    r.gone = true;
                    return;
                }
                kestrel::SyncWindow* w = ops_;
                {
                    std::lock_guard lock(s.mutex);
                    if (lane.held || lane.holds != holds) return;
                }
                fn(*w);
                r.pos = w->SyncTimeMs();
                r.common = w->SyncCommon();
                r.rate = w->SyncRate();
                r.acted = true;
            },
            stop);
    };
    // The window no longer plays (or is gone): out of the barrier until it
    // plays again. Under mutex.
    auto drop = [&s, &lane] { s.Drop(lane); };
    Reading r;
    // The earliest moment the window may be played on again: its last
    // step's resume plus the played time that step covered, at its rate.
    // The library shows the next picture at once on a resume, so the
    // picture a step ended on has had its frame's time only once the step
    // has lasted its length. When every window reaches the barrier in time,
    // a release at once would show that picture for a few milliseconds and
    // play every second a frame short (and 4 % fast). None after a seek or
    // a hold: the window then starts afresh (paced false).
    std::uint32_t stepEnd = 0;
    bool paced = false;
    std::uint64_t stepHolds = 0;
    // The step under way: when the window was played on, from where, at
    // what rate (stepFrom -1: not played on).
    std::uint32_t resumedAt = 0, stepBase = 0;
    std::int64_t stepFrom = -1;
    double stepRate = 1.0;
    while (!stop.stop_requested()) {
        std::int64_t seekTo;
        std::uint32_t seekAt, seekSince;
        bool parked, grant, joins;
        {
            std::unique_lock lock(s.mutex);
            lane.stepping = false;
            if (!s.released.wait(lock, stop, [&] { return !lane.held; })) break;
            holds = lane.holds;
            seekTo = lane.seekTo;
            seekAt = lane.seekAt;
            seekSince = lane.seekSince;
            joins = lane.seekJoins;
            parked = lane.parked;
            grant = lane.grant;
        }
        // 1. A seek: the window is held at the time asked for, then parks.
        if (seekTo >= 0) {
            paced = false;
            const auto changed = [&] {
                return lane.held || lane.holds != holds || lane.seekTo != seekTo || lane.seekAt != seekAt;
            };
            if (kestrel::ClockWaitUntil(s, lane.waker, seekAt, stop, changed) || stop.stop_requested()) continue;
            const bool force = platform::clock::tickCount() - seekSince >= kestrel::kSyncIndexWaitMs;
            bool wait = false;
            if (!onWindow([&](kestrel::SyncWindow& w) { w.SyncSeek(seekTo, force, wait, joins); }, r)) break;
            std::lock_guard lock(s.mutex);
            if (changed()) continue;
            if (!r.acted || r.pos < 0) {
                drop();
                continue;
            }
            if (wait) {
                // Its index is not ready yet: look again shortly.
                lane.seekAt = platform::clock::tickCount() + 20;
                continue;
            }
            lane.seekTo = -1;
            lane.common = r.common;
            lane.rate = r.rate;
            s.Parked(lane, r.pos);
            continue;
        }
        // 2. Released where it stood: held there until the barrier plays it.
        if (!parked && !grant) {
            if (!onWindow([](kestrel::SyncWindow& w) { w.SyncRun(false); }, r)) break;
            std::lock_guard lock(s.mutex);
            if (lane.held || lane.holds != holds || lane.seekTo >= 0 || lane.grant || lane.parked) continue;
            if (!r.acted || r.pos < 0) {
                drop();
                continue;
            }
            lane.common = r.common;
            lane.rate = r.rate;
            s.Parked(lane, r.pos);
            continue;
        }
        // 3. Parked: wait for a step (however long the others take).
        kestrel::ClockWait(s, lane.waker, kestrel::kSyncWaitMs, stop,
                           [&] { return lane.grant || lane.held || lane.holds != holds || lane.seekTo >= 0; });
        if (stop.stop_requested()) break;
        std::int64_t target, pos;
        {
            std::lock_guard lock(s.mutex);
            if (!s.TakeStep(lane, holds, target, pos)) continue;
        }
        // 4. Play until the window's time reaches the target, then pause. A
        // window at or past it already waits where it is.
        const auto interrupted = [&] { return lane.held || lane.holds != holds || lane.seekTo >= 0; };
        bool aborted = false;
        if (pos < target) {
            if (paced && stepHolds == holds &&
                (kestrel::ClockWaitUntil(s, lane.waker, stepEnd, stop, interrupted) || stop.stop_requested())) {
                if (stop.stop_requested()) break;
                continue;
            }
            if (!onWindow(
                    [&resumedAt](kestrel::SyncWindow& w) {
                        w.SyncRun(true);
                        resumedAt = platform::clock::tickCount();
                    },
                    r))
                break;
            aborted = !r.acted;
            double rate = r.rate > 0 ? r.rate : 1.0;
            // A resume that came a little after its moment (the wake, the
            // call on the GUI thread) counts from the moment, so that those
            // few milliseconds do not add up round after round; one a frame
            // or more late starts afresh.
            const auto late = static_cast<std::int32_t>(resumedAt - stepEnd);
            stepBase = paced && stepHolds == holds && late >= 0 && late < kestrel::kSyncFrameMs ? stepEnd : resumedAt;
            stepFrom = pos;
            stepRate = rate;
            paced = false;
            pos = r.pos;
            while (!aborted && pos >= 0 && pos < target) {
                {
                    std::lock_guard lock(s.mutex);
                    lane.pos = pos;
                }
                // The next look when the target is due, at most 200 ms on.
                const double due = double(target - pos) / rate;
                const auto wait = static_cast<std::uint32_t>(
                    std::clamp(due, double(kestrel::kSyncMinPollMs), double(kestrel::kSyncPollMs)));
                if (kestrel::ClockWait(s, lane.waker, wait, stop, interrupted) || stop.stop_requested()) {
                    aborted = true;
                    break;
                }
                // The look that finds the second reached pauses at once, in
                // the same call: on a busy GUI thread another call would let
                // the window play on for as long again.
                if (!onWindow(
                        [target](kestrel::SyncWindow& w) {
                            if (w.SyncTimeMs() >= target) w.SyncRun(false);
                        },
                        r))
                    break;
                aborted = !r.acted;
                pos = r.pos;
                rate = r.rate > 0 ? r.rate : rate;
                // A speed changed mid-step: the step's length is not known.
                if (rate != stepRate) stepFrom = -1;
            }
            if (stop.stop_requested()) break;
            if (!aborted && pos >= 0) {
                if (!onWindow([](kestrel::SyncWindow& w) { w.SyncRun(false); }, r)) break;
                aborted = !r.acted;
                pos = r.pos;
            }
        }
        const std::int64_t from = std::exchange(stepFrom, -1);
        std::lock_guard lock(s.mutex);
        lane.stepping = false;
        if (interrupted()) continue;
        if (aborted || pos < 0) {
            drop();
            continue;
        }
        if (from >= 0 && pos > from) {
            stepEnd = stepBase + static_cast<std::uint32_t>(double(pos - from) / stepRate);
            // The picture paused on has stood since it was shown, at most a
            // frame ago: a window whose time jumped on within the step (the
            // play-end button in file mode) is not held for the jump's length.
            const std::uint32_t latest = platform::clock::tickCount() +
                                         static_cast<std::uint32_t>(double(kestrel::kSyncFrameMs) / stepRate);
            if (static_cast<std::int32_t>(stepEnd - latest) > 0) stepEnd = latest;
            paced = true;
            stepHolds = holds;
        }
        s.Parked(lane, pos);
    }
    std::lock_guard lock(s.mutex);
    lane.stepping = false;
    drop();
}

// -------------------------------------------------------------- control thread

TThreadPlayControl::TThreadPlayControl(QObject* container, std::function<void(kestrel::SyncLanes&)> takingPart,
                                       std::shared_ptr<SyncShared> shared)
    : container_(container), takingPart_(std::move(takingPart)), shared_(std::move(shared)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TThreadPlayControl::~TThreadPlayControl() {
    StopThread();
    if (thread_.joinable()) thread_.join();
}

void TThreadPlayControl::HoldSync() {
    std::lock_guard lock(shared_->mutex);
    shared_->controlHeld = true;
    shared_->controlIdle = false;
    shared_->controlWaker.request_stop();
}

void TThreadPlayControl::ResumeSync() {
    std::lock_guard lock(shared_->mutex);
    shared_->controlIdle = false;
    if (!shared_->controlHeld) return;
    shared_->controlHeld = false;
    shared_->released.notify_all();
}

void TThreadPlayControl::StopThread() {
    HoldSync();
    thread_.request_stop();
}

bool TThreadPlayControl::Held() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->controlHeld;
}

std::uint64_t TThreadPlayControl::Rounds() const {
    std::lock_guard lock(shared_->mutex);
    return rounds_;
}

void TThreadPlayControl::Run(std::stop_token stop) {
    SyncShared& s = *shared_;
    QObject* gui = QCoreApplication::instance();
    kestrel::BarrierInfo info;
    bool waitedAgain = false;  // this round's bound was given once more
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(s.mutex);
            if (!s.released.wait(lock, stop, [&] { return !s.controlHeld; })) break;
        }
        // 1. The windows taking part: those whose thread is not held.
        std::vector<std::shared_ptr<SyncShared::Lane>>& lanes = lanes_;
        lanes.clear();
        bool gone = false;
        const bool called = kestrel::CallOnGui(
            gui,
            [&] {
                if (!container_) {
                    gone = true;
                    return;
                }
                takingPart_(lanes);
                // Windows are released on this thread only: none can be
                // released between this list and the hold, and the next
                // release finds the thread idle and wakes it.
                if (lanes.empty()) {
                    std::lock_guard lock(s.mutex);
                    if (!s.controlHeld) {
                        s.controlHeld = true;
                        s.controlIdle = true;
                    }
                }
            },
            stop);
        if (!called || gone) break;
        if (lanes.empty()) continue;
        // 2. Until every one stands at the barrier (at most the bound).
        std::uint64_t generation;
        std::uint32_t bound;
        {
            std::lock_guard lock(s.mutex);
            generation = s.generation;
            s.roundOpen = true;
            bound = SyncShared::RoundBound(lanes);
        }
        kestrel::ClockWait(s, s.controlWaker, bound, stop, [&] {
            if (s.controlHeld || s.generation != generation) return true;
            for (auto& l : lanes)
                if (!SyncShared::AtBarrier(*l)) return false;
            return true;
        });
        if (stop.stop_requested()) break;
        std::lock_guard lock(s.mutex);
        s.roundOpen = false;
        // A play from a time started meanwhile: its windows are on their way
        // to that time; the round starts again with a fresh bound.
        if (s.controlHeld || s.generation != generation) continue;
        // 3. One step more for every window at the barrier; the others join
        // at the next common second by a seek.
        if (!s.CloseRound(lanes, platform::clock::tickCount(), waitedAgain, info)) continue;
        ++rounds_;
        if (s.onBarrier) s.onBarrier(info);
    }
}
