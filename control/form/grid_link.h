// TPreviewGridLink: the form's TPreviewLink over the live-preview grid, its
// picture settings and its two workers.
#pragma once

#include "preview.h"
#include "preview_link.h"
#include "workers.h"

namespace control {

// Forwards each TPreviewLink call to one of three places. Channel windows, sound, selection frames
// and status icons go to the grid. Colour values and their storage go to the preview set. Open-all
// and close-all requests go to the two worker objects. The link owns only the grid; the set and
// the workers are held by reference and must outlive it.
class TPreviewGridLink final : public TPreviewLink {
public:
    // Takes the grid (deleted with the link); the rest stays the form's.
    TPreviewGridLink(TPreview* grid, TPreviewSet& set, TThreadOpenAll& openAll, TThreadCloseAll& closeAll)
        : grid_(grid), set_(set), openAll_(openAll), closeAll_(closeAll) {}
    // Deleting the grid here means a grid passed in must not be deleted elsewhere or handed to a
    // second link.
    ~TPreviewGridLink() override { delete grid_; }

    TPreview& Grid() { return *grid_; }

    void PlaceChannelWindows(int count, const std::vector<platform::window::Rect>& rects, int icons) override {
        grid_->PlaceChannelWindows(count, rects, icons);
    }
    void BindChannelWindows() override { grid_->BindChannelWindows(); }
    void ShowStatusIcons() override { grid_->ShowStatusIcons(); }
    void HideStatusIcons() override { grid_->HideStatusIcons(); }
    void ShowSelectionFrame(int window, bool visible) override { grid_->ShowSelectionFrame(window, visible); }
    int Selected() const override { return grid_->Selected; }
    bool AudioOn() const override { return grid_->AudioOn; }
    void SetAudioOn(bool on) override { grid_->AudioOn = on; }
    void ChannelSoundOn(int window) override { grid_->ChannelSoundOn(window); }
    void ChannelSoundOff(int window) override { grid_->ChannelSoundOff(window); }
    // Out-of-range windows answer false without touching the grid; for example, window -1 or
    // kMaxChannels never reaches Channel().
    bool Opened(int window) const override { return valid(window) && grid_->Channel(window).Opened.load(); }
    bool Playing(int window) const override { return valid(window) && grid_->Channel(window).Playing.load(); }
    int ClosePreviewChannel(int window) override { return grid_->ClosePreviewChannel(window); }
    void SendColorAdjust(int window, const TColorValues& values) override { grid_->SendColorAdjust(window, values); }
    // Colours are read from and written to the preview set, not the grid; sending them to a live
    // channel is the separate SendColorAdjust step.
    TColorValues Color(int window) const override { return set_.Colors(window); }
    void SetColor(int window, const TColorValues& values) override { set_.SetColors(window, values); }
    // All entries are reset first; only with storeAndReload is the reset set then saved and loaded
    // again.
    void ResetPreviewInfos(bool storeAndReload) override {
        set_.ResetAll();
        if (!storeAndReload) return;
        set_.Save();
        set_.Load();
    }
    void SavePreviewSet() override { set_.Save(); }
    void RequestOpenAll(int channel, bool flag) override { openAll_.RequestOpenAll(channel, flag); }
    void RequestCloseAll(int channel, bool flag, bool postAfter, int group) override {
        closeAll_.RequestCloseAll(channel, flag, postAfter, group);
    }
    void CancelClientChecks() override { grid_->CancelClientChecks(); }

private:
    static bool valid(int window) { return window >= 0 && window < kMaxChannels; }
    TPreview* grid_;
    TPreviewSet& set_;
    TThreadOpenAll& openAll_;
    TThreadCloseAll& closeAll_;
};

}  // namespace control
