// Live video in application windows: one video surface as large as the
// screen holds every running channel's picture; it is shown as an overlay
// (the application paints the colour key) or each channel's part is blitted
// to the screen. The DSPs write pictures into three banks of the preview
// memory; a copy thread draws each ready one into the surface, a refresh
// thread keeps the overlay shown and a watch thread follows window moves and
// restores lost surfaces.
//
// The surface is in "UYVY" (or "YUY2", the DSPs told the byte order). The
// layout gives each window a rectangle of the surface (scaled down as a whole
// when the windows are larger than the surface's 704 x lines picture area, or
// to CIF size when two to four large windows run); placement tells each DSP
// where in the preview memory's three banks to write, at window size or as a
// full picture the host scales by column and row tables. The copy thread (1
// ms) draws each ready picture into the locked surface with the host-drawn
// overlays (mosaic, video-lost picture, logo, time OSD) and frees the DSP's
// buffers. The preview only tries other DSPs' locks under its own mutex (a
// DSP being reset is left out) and keeps the DSPs whose channels a layout
// moves held until the layout is done, so a reset on another thread cannot
// free those channels under it.
#pragma once

#include "channel/channel_objects.h"
#include "channel/preview_memory.h"
#include "platform/display.h"
#include "platform/window.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace r44 {

class CDspManager;
class CDsp;

// Posted to the preview window when what it shows must be drawn again (the
// surface was made anew, or an off-screen preview's window moved): the
// system's paint message, so the application paints its colour key again.
inline constexpr std::uint32_t kRepaintMessage = 0x000F;

inline constexpr std::uint32_t kBlackUyvy = 0x10801080, kBlackYuy2 = 0x80108010;

enum class PreviewForm { Simple, Ex, Ex1 };

class PreviewSurfaces {
public:
    using Rect = platform::window::Rect;
    using Handle = platform::window::Handle;

    explicit PreviewSurfaces(CDspManager& manager);
    ~PreviewSurfaces();

    // The copy, refresh and watch threads (each may be left out by tests).
    struct Threads {
        bool copy = true, refresh = true, watch = true;
    };
    static void SetThreads(Threads threads);
    void StartThreads();
    // Stops the threads and releases every display object.
    void Shutdown();

    // 1 started (or running already), 0 failed (last error set).
    int StartPreview(int global, CPreviewChannel& channel, Handle window, const Rect& rect, bool overlay,
                     std::uint32_t format, int rate, PreviewForm form);
    int StopPreview(CPreviewChannel& channel);
    // Records a channel's own window and rectangle for UpdateOverlayExport.
    int StartEx1(int global, Handle window, const Rect& rect);
    void ForgetEx1(int global);
    // R44_UpdateOverlay: 1 done, 0 when a preview could not be placed.
    int UpdateOverlayExport();
    // Sends SET_PREVIEW_WINDOW where needed; 0 when a picture did not fit.
    int PlacePreviews();
    void UpdateOverlay();
    void SetColorKey(std::uint32_t key);
    int Release();
    int Restore();
    // After a reset replay restarted a DSP's previews.
    void AfterReplay();
    // R44_GetOriginalImageEx from a running full preview (1 taken, 0 not
    // available): the preview memory is read under the lock its black fill
    // is written under.
    int GrabFromPreview(CPreviewChannel& channel, std::uint8_t* buffer, bool videoLost, int osdCount);

    // One pass of each thread (tests run them by hand).
    void CopyPass();
    void RefreshPass();
    void WatchPass(std::stop_token stop = {});

    // For tests and the viewer.
    bool byteOrderYuy2() const { return yuy2_; }
    Rect layoutScreen();
    // True while a lost surface is being restored (the copy thread waits).
    bool surfaceBusy() const { return busy_; }
    CPreviewChannel::Area layoutSource();
    std::shared_ptr<platform::display::Surface> videoSurface();

private:
    struct Running {
        CDsp* dsp;
        int local;
        CPreviewChannel* preview;
    };
    // Calls `f` for each ready channel of each DSP that could be held
    // without waiting; with `keep` (a vector of the manager's holds), the
    // DSPs visited stay held in it for the caller.
    template <class F, class Keep = std::nullptr_t>
    void ForEachChannel(F&& f, Keep keep = nullptr);
    bool Setup(Handle window, bool overlay);
    bool CreateVideoSurface(bool overlay);
    bool LearnMapping(bool quiet = false);
    void ClearVideoSurface();
    void ShowOverlay();
    void BlitChannel(CPreviewChannel& channel);
    CPreviewChannel::Area SourceOf(const Rect& window, const Rect& unionRect, double sx, double sy) const;
    void Layout(CPreviewChannel& channel, const Rect& rect);

    CDspManager& m_;
    std::recursive_mutex mutex_;
    std::unique_ptr<platform::display::Device> device_;
    std::shared_ptr<platform::display::Surface> primary_, video_;
    std::shared_ptr<platform::display::Clipper> clipper_;
    platform::display::Mapping mapping_;
    std::atomic<bool> ready_{false}, busy_{false};
    bool yuy2_ = false;
    std::int32_t screenWidth_ = 0, screenHeight_ = 0;
    int bitsPerPixel_ = 32;
    Handle window_ = 0;
    bool haveWindow_ = false;
    bool overlay_ = false;
    std::uint32_t format_ = 0;
    int rate_ = 25;
    std::atomic<std::uint32_t> colourKey_{0xFF00FF};
    Rect layoutScreen_{};
    CPreviewChannel::Area layoutSource_{0, 0, -1, -1};
    platform::window::Point clientOrigin_{};
    bool simpleForm_ = false, exForm_ = false, ex1Form_ = false;
    struct Ex1Window {
        Handle window;
        Rect rect;
    };
    std::map<int, Ex1Window> ex1_;
    Handle master_ = 0;
    platform::window::Point masterOrigin_{};
    std::jthread copy_, refresh_, watch_;
};

}  // namespace r44
