/*
 * Runs the grid's open-all and close-all workers. Each worker's thread sleeps on a condition
 * variable until FlagAndResume sets resumed_, then calls the subclass's RunOnce. RunOnce walks
 * channels from 0 up, clears each channel's flag, and opens or closes that window on the
 * user-interface thread through OnUi. It pauses kPaceMs after each channel it acted on. A request
 * is refused while either worker's Busy is set, and Stop ends the thread, joins it and logs.
 */
#include "workers.h"

#include "debug_log.h"
#include "library_hold.h"
#include "platform/clock.h"
#include "preview.h"

namespace control {

TGridWorker::TGridWorker(const char* destroyLog) : destroyLog_(destroyLog) {}

TGridWorker::~TGridWorker() {
    // exchange empties grid_ as it reads it, so the grid is told to forget this worker at most
    // once.
    if (TPreview* grid = grid_.exchange(nullptr)) grid->ForgetWorker(this);
}

void TGridWorker::Start() {
    // Called from the derived constructor's body, so RunOnce already dispatches to the finished
    // subclass when the thread starts.
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void TGridWorker::SetGrid(TPreview* grid) { grid_ = grid; }

void TGridWorker::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    thread_.join();
    // The log follows the join, and a second Stop returns early because the thread is no longer
    // joinable.
    WriteDebugLog(destroyLog_);
}

bool TGridWorker::FlagAndResume(int channel, bool flag) {
    // Busy is set at the start of RunOnce, so a request made during either worker's run is
    // refused, not queued.
    if (Busy || (Other && Other->Busy)) return false;
    TPreview* grid = grid_.load();
    if (flag) {
        if (channel >= 0) {
            if (channel < kMaxChannels) Flags[static_cast<std::size_t>(channel)] = 1;
        } else {
            // A negative channel flags every window below the grid's count: with 16 channels,
            // flags 0 to 15. With no grid nothing is flagged, but the worker is still resumed.
            const int count = grid ? std::min(grid->ChannelCount(), kMaxChannels) : 0;
            for (int i = 0; i < count; ++i) Flags[static_cast<std::size_t>(i)] = 1;
        }
    }
    std::lock_guard lock(mutex_);
    resumed_ = true;
    wake_.notify_all();
    return true;
}

bool TGridWorker::OnUi(std::stop_token stop, const std::function<void(TPreview&)>& f) {
    TPreview* grid = grid_.load();
    if (!grid || stop.stop_requested()) return false;
    return grid->RunOnUi(stop, [grid, &f] { f(*grid); });
}

void TGridWorker::loop(std::stop_token stop) {
    LibraryHold hold;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // A resume that came during the last run is not lost.
            if (!wake_.wait(lock, stop, [&] { return resumed_; })) return;
            resumed_ = false;
        }
        if (stop.stop_requested()) return;
        RunOnce(stop);
        if (stop.stop_requested()) return;
    }
}

TThreadOpenAll::TThreadOpenAll() : TGridWorker("ThreadOpenAll.Destroy.") {
    WriteDebugLog("ThreadOpenAll.Create.");
    Start();
}

TThreadOpenAll::~TThreadOpenAll() { Stop(); }

bool TThreadOpenAll::RequestOpenAll(int channel, bool flag) { return FlagAndResume(channel, flag); }

void TThreadOpenAll::RunOnce(std::stop_token stop) {
    Busy = true;
    if (!OnUi(stop, [](TPreview& g) { g.SetFormEnabled(false); })) return;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (stop.stop_requested()) return;
        bool inRange = false, acted = false;
        if (!OnUi(stop, [&](TPreview& g) {
                inRange = i < g.ChannelCount();
                // exchange(0) tests and clears the flag in one step. A channel flagged again after
                // this point waits for the next run.
                if (!inRange || !Flags[static_cast<std::size_t>(i)].exchange(0)) return;
                acted = true;
                if (!g.Channel(i).Opened) g.OpenPreviewChannel(i);
            }))
            return;
        // The first channel at or past the grid's count ends the walk.
        if (!inRange) break;
        // The pause follows only channels that were acted on; sleepFor returns false when a stop
        // cuts it short.
        if (acted && !platform::clock::sleepFor(kPaceMs, stop)) return;
    }
    if (stop.stop_requested()) return;
    OnUi(stop, [](TPreview& g) { g.SetFormEnabled(true); });
    Busy = false;
}

TThreadCloseAll::TThreadCloseAll() : TGridWorker("TThreadCloseAll.Destroy()") {
    WriteDebugLog("TThreadCloseAll.Create()");
    Start();
}

TThreadCloseAll::~TThreadCloseAll() { Stop(); }

bool TThreadCloseAll::RequestCloseAll(int channel, bool flag, bool postAfter, int group) {
    if (Busy || (Other && Other->Busy)) return false;
    PostAfter = postAfter;
    Group = group;
    return FlagAndResume(channel, flag);
}

void TThreadCloseAll::RunOnce(std::stop_token stop) {
    Busy = true;
    // A reconfiguration follows: it binds the windows to new channels, so
    // no stream may stay open behind a maximised window.
    const bool reconfigure = PostAfter;
    if (!OnUi(stop, [reconfigure](TPreview& g) {
            g.SetFormEnabled(false);
            if (reconfigure) g.EndMaximised();
        }))
        return;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (stop.stop_requested()) return;
        bool inRange = false, acted = false;
        if (!OnUi(stop, [&](TPreview& g) {
                inRange = i < g.ChannelCount();
                if (!inRange || !Flags[static_cast<std::size_t>(i)].exchange(0)) return;
                acted = true;
                if (g.Channel(i).Opened || g.Channel(i).Playing)
                    g.ClosePreviewChannel(i);
                else
                    g.DropPendingGrant(i);  // a rights check still on its way
            }))
            return;
        if (!inRange) break;
        if (acted && !platform::clock::sleepFor(kPaceMs, stop)) return;
    }
    if (stop.stop_requested()) return;
    if (PostAfter) {
        // Example: group 2 posts WM_RECONFIGURE with 1 and 3, and a negative group posts 0 and 0.
        Busy = false;
        const int group = Group;
        OnUi(stop, [group](TPreview& g) {
            if (group >= 0)
                g.PostToForm(WM_RECONFIGURE, 1, static_cast<std::uint32_t>(group + 1));
            else
                g.PostToForm(WM_RECONFIGURE, 0, 0);
        });
    }
    OnUi(stop, [](TPreview& g) { g.SetFormEnabled(true); });
    Busy = false;
}

}  // namespace control
