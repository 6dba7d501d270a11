// What the main form asks of the live-preview grid, its picture settings and
// its two open/close workers: TPreviewGridLink over the grid, or a test's
// recording double.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/window.h"
#include "preview_set.h"

namespace control {

inline bool operator==(const TColorValues& a, const TColorValues& b) {
    return a.Bright == b.Bright && a.Contrast == b.Contrast && a.Saturation == b.Saturation && a.Hue == b.Hue;
}

class TPreviewLink {
public:
    virtual ~TPreviewLink() = default;

    // The grid.
    virtual void PlaceChannelWindows(int channelCount, const std::vector<platform::window::Rect>& rects,
                                     int iconCount) = 0;
    virtual void BindChannelWindows() = 0;
    virtual void ShowStatusIcons() = 0;
    virtual void HideStatusIcons() = 0;
    virtual void ShowSelectionFrame(int window, bool visible) = 0;
    virtual int Selected() const = 0;
    virtual bool AudioOn() const = 0;
    virtual void SetAudioOn(bool on) = 0;
    virtual void ChannelSoundOn(int window) = 0;
    virtual void ChannelSoundOff(int window) = 0;
    virtual bool Opened(int window) const = 0;
    virtual bool Playing(int window) const = 0;
    // -1 when it closed, 0 when the window was not open.
    virtual int ClosePreviewChannel(int window) = 0;
    // One colour datagram to the window's server; nothing for a window of no group.
    virtual void SendColorAdjust(int window, const TColorValues& values) = 0;

    // The picture settings of the 49 windows (registry value `Preview`).
    virtual TColorValues Color(int window) const = 0;
    virtual void SetColor(int window, const TColorValues& values) = 0;
    // Every record to its defaults; with storeAndReload also written to the
    // registry and read back.
    virtual void ResetPreviewInfos(bool storeAndReload) = 0;
    virtual void SavePreviewSet() = 0;

    // The workers: requests while either is busy are dropped.
    virtual void RequestOpenAll(int channel, bool flag) = 0;
    virtual void RequestCloseAll(int channel, bool flag, bool postAfter, int group) = 0;
    // Ends the rights checks under way (tear-down, before the connections go).
    virtual void CancelClientChecks() = 0;
};

}  // namespace control
