#include "PlaySync.h"

#include <QCoreApplication>

#include "PlayContainer.h"
#include "PlayWindow.h"
#include "platform/clock.h"

namespace kestrel {

void SyncShared::Grant(const std::shared_ptr<Lane>& lane) {
    // Under mutex.
    lane->grant = true;
    lane->waker.request_stop();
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
        bool finished = false;
    };
    if (!context) return false;
    auto call = std::make_shared<Call>();
    // The queued call owns what it needs; a waiter that stops does not leave
    // it with a dangling function.
    auto work = std::make_shared<std::function<void()>>(fn);
    const bool queued = QMetaObject::invokeMethod(
        context,
        [call, work] {
            (*work)();
            std::lock_guard lock(call->mutex);
            call->finished = true;
            call->done.notify_all();
        },
        Qt::QueuedConnection);
    if (!queued) return false;
    std::unique_lock lock(call->mutex);
    return call->done.wait(lock, stop, [&] { return call->finished; });
}

bool ClockWait(SyncShared& shared, std::stop_source& waker, std::uint32_t ms, std::stop_token stop,
               const std::function<bool()>& pred) {
    const std::uint32_t start = platform::clock::tickCount();
    for (;;) {
        std::stop_source wake;
        {
            std::lock_guard lock(shared.mutex);
            if (pred()) return true;
            waker = wake;
        }
        const std::uint32_t elapsed = platform::clock::tickCount() - start;
        if (stop.stop_requested() || elapsed >= ms) {
            std::lock_guard lock(shared.mutex);
            return pred();
        }
        std::stop_callback onStop(stop, [wake]() mutable { wake.request_stop(); });
        platform::clock::sleepFor(ms - elapsed, wake.get_token());
    }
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
    shared_->released.notify_all();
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
    return lane_->playedMs;
}

void TThreadPlayWindow::Run(std::stop_token stop) {
    SyncShared& s = *shared_;
    SyncShared::Lane& lane = *lane_;
    QObject* gui = QCoreApplication::instance();
    // Runs on the GUI thread: the window's played time, -1 when it is gone.
    auto played = [this](bool play, bool pause) {
        std::int64_t ms = -1;
        if (TPlayWindow* w = window_.data()) {
            if (play) w->Play(true, 0);
            if (pause) w->Pause(true);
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
                continue;
            }
            lane.grant = false;
            lane.stepping = true;
        }
        // 2. Play on.
        std::int64_t ms = -1;
        if (!kestrel::CallOnGui(gui, [&] { ms = played(true, false); }, stop)) break;
        {
            std::lock_guard lock(s.mutex);
            lane.playedMs = ms;
        }
        // 3. Until the played time reaches the next whole second.
        const std::int64_t second = ms / 1000;
        bool held = false;
        while (ms >= 0 && ms / 1000 == second) {
            held = kestrel::ClockWait(s, lane.waker, kestrel::kSyncPollMs, stop, [&] { return lane.held; });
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
    shared_->controlWaker.request_stop();
}

void TThreadPlayControl::ResumeSync() {
    std::lock_guard lock(shared_->mutex);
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
        std::vector<std::shared_ptr<SyncShared::Lane>> lanes;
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
            },
            stop);
        if (!called || gone) break;
        if (lanes.empty()) {
            std::lock_guard lock(s.mutex);
            s.controlHeld = true;
            continue;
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
            if (!l->held) s.Grant(l);
        }
        ++rounds_;
    }
}
