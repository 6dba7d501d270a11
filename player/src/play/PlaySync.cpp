#include "PlaySync.h"

#include <QCoreApplication>

#include "PlayContainer.h"
#include "PlayWindow.h"
#include "platform/clock.h"

namespace kestrel {

void SyncShared::Grant(const std::shared_ptr<Lane>& lane) {
    // Under mutex.
    if (lane->selfHeld) {
        lane->selfHeld = false;
        lane->held = false;
        released.notify_all();
    }
    lane->grant = true;
    lane->waker.request_stop();
}

bool SyncShared::Idle(const Lane& lane) {
    // Under mutex.
    return (!lane.held || lane.selfHeld) && !lane.grant && !lane.stepping && !lane.stepDone;
}

void SyncShared::SetStepDone(Lane& lane) {
    // Under mutex.
    lane.stepDone = true;
    controlWaker.request_stop();
}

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

TThreadPlayWindow::TThreadPlayWindow(TPlayWindow* window, std::shared_ptr<SyncShared> shared)
    : window_(window), shared_(std::move(shared)), lane_(std::make_shared<SyncShared::Lane>()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TThreadPlayWindow::~TThreadPlayWindow() {
    StopThread();
    if (thread_.joinable()) thread_.join();
}

void TThreadPlayWindow::HoldSync() {
    std::lock_guard lock(shared_->mutex);
    lane_->selfHeld = false;  // held by the window now
    if (lane_->held) return;
    // The control thread must not wait for a step that will not end.
    if (lane_->stepping) shared_->SetStepDone(*lane_);
    lane_->held = true;
    lane_->waker.request_stop();
}

void TThreadPlayWindow::ResumeSync() {
    std::lock_guard lock(shared_->mutex);
    if (!lane_->held) return;
    lane_->held = false;
    lane_->selfHeld = false;
    // A control thread that found no lanes takes this one in.
    if (shared_->controlIdle) {
        shared_->controlIdle = false;
        shared_->controlHeld = false;
    }
    shared_->released.notify_all();
}

void TThreadPlayWindow::StopThread() {
    HoldSync();
    thread_.request_stop();
}

bool TThreadPlayWindow::Held() const {
    std::lock_guard lock(shared_->mutex);
    return lane_->held && !lane_->selfHeld;
}

bool TThreadPlayWindow::Stepping() const {
    std::lock_guard lock(shared_->mutex);
    return lane_->stepping;
}

std::int64_t TThreadPlayWindow::PlayedMs() const {
    std::lock_guard lock(shared_->mutex);
    return lane_->playedMs;
}

void TThreadPlayWindow::Run(std::stop_token stop) {
    SyncShared& s = *shared_;
    SyncShared::Lane& lane = *lane_;
    QObject* gui = QCoreApplication::instance();
    // Runs on the GUI thread: the window's played time, -1 when it is gone.
    // A hold that came while the call was queued (the window stopped,
    // closed, stepped or changed speed) is the user's word: the step neither
    // plays nor pauses the window then, and it starts no step (-1). Holds
    // come from the GUI thread only, so the check stands until the call ends.
    auto played = [this, &s, &lane](bool play, bool pause) {
        std::int64_t ms = -1;
        if (TPlayWindow* w = window_.data()) {
            bool held;
            {
                std::lock_guard lock(s.mutex);
                held = lane.held;
            }
            if (held && play) return ms;
            if (play) w->Play(true, 0);
            if (pause && !held) w->Pause(true);
            ms = w->GetPlayedTime();
        }
        return ms;
    };
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(s.mutex);
            lane.stepping = false;
            if (!s.released.wait(lock, stop, [&] { return !lane.held; })) break;
        }
        // 1. One grant, at most 2000 ms; on time-out the thread holds itself.
        kestrel::ClockWait(s, lane.waker, kestrel::kSyncWaitMs, stop, [&] { return lane.grant || lane.held; });
        if (stop.stop_requested()) break;
        {
            std::lock_guard lock(s.mutex);
            if (lane.held) continue;
            if (!lane.grant) {
                lane.held = true;
                lane.selfHeld = true;
                continue;
            }
            lane.grant = false;
            lane.stepping = true;
        }
        // 2. Play on.
        std::int64_t ms = -1;
        if (!kestrel::CallOnGui(gui, [&] { ms = played(true, false); }, stop)) break;
        // The polls of the step keep to 200 ms from this first reading.
        std::uint32_t nextPoll = platform::clock::tickCount();
        {
            std::lock_guard lock(s.mutex);
            lane.playedMs = ms;
        }
        // 3. Until the played time reaches the next whole second.
        const std::int64_t second = ms / 1000;
        bool held = false;
        while (ms >= 0 && ms / 1000 == second) {
            // Every 200 ms on the step's own beat, however long the calls
            // to the GUI thread take; a poll that is already due runs at once
            // and the beat goes on from there.
            nextPoll += kestrel::kSyncPollMs;
            const std::uint32_t now = platform::clock::tickCount();
            if (static_cast<std::int32_t>(nextPoll - now) < 0) nextPoll = now;
            held = kestrel::ClockWaitUntil(s, lane.waker, nextPoll, stop, [&] { return lane.held; });
            if (held || stop.stop_requested()) break;
            if (!kestrel::CallOnGui(gui, [&] { ms = played(false, false); }, stop)) break;
            std::lock_guard lock(s.mutex);
            lane.playedMs = ms;
        }
        if (stop.stop_requested()) break;
        // A hold during the step has already marked it done; the user's own
        // action (stop, speed, single step) decides what the window does.
        if (held || ms < 0) continue;
        // 4. Pause and report.
        if (!kestrel::CallOnGui(gui, [&] { ms = played(false, true); }, stop)) break;
        std::lock_guard lock(s.mutex);
        lane.playedMs = ms;
        if (!lane.held) s.SetStepDone(lane);
    }
    std::lock_guard lock(s.mutex);
    lane.stepping = false;
    if (!lane.stepDone) s.SetStepDone(lane);
}

// -------------------------------------------------------------- control thread

TThreadPlayControl::TThreadPlayControl(TPlayContainer* container, std::shared_ptr<SyncShared> shared)
    : container_(container), shared_(std::move(shared)) {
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
                TPlayContainer* c = container_.data();
                if (!c) {
                    gone = true;
                    return;
                }
                for (int i = 0; i < c->Windows().Count(); ++i) {
                    TPlayWindow* w = c->Windows().GetWindow(i);
                    if (w && w->SyncThread() && !w->SyncHeld()) lanes.push_back(w->SyncThread()->Lane());
                }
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
        {
            // A window released after the last grants (it was held while they
            // were handed out: a file end, a seek, a speed change) takes its
            // step in this round, rather than wait 2000 ms for one while the
            // others wait as long for it.
            std::lock_guard lock(s.mutex);
            for (auto& l : lanes)
                if (SyncShared::Idle(*l)) s.Grant(l);
        }
        // 2. Until every one has done its step, at most 2000 ms; then one
        // step more for each.
        kestrel::ClockWait(s, s.controlWaker, kestrel::kSyncWaitMs, stop, [&] {
            if (s.controlHeld) return true;
            for (auto& l : lanes)
                if (!l->stepDone && !l->held) return false;
            return true;
        });
        if (stop.stop_requested()) break;
        std::lock_guard lock(s.mutex);
        if (s.controlHeld) continue;
        for (auto& l : lanes) {
            l->stepDone = false;
            if (!l->held || l->selfHeld) s.Grant(l);
        }
        ++rounds_;
    }
}
