// The video surface and the layout of every running preview in it and in
// the preview memory.
//
// Locks: `mutex_` keeps the display objects and the layout; whoever holds it
// only tries the DSPs' locks (a reset replay holds its DSP's exclusively and
// takes `mutex_` only after letting go), so the copy thread, the exports and
// a replay never wait on each other in a circle. A channel's own preview
// fields are under its previewMutex.
#include "manager/preview.h"

#include "manager/dsp_manager.h"
#include "common/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace r44 {

namespace clk = platform::clock;
namespace dd = platform::display;
namespace win = platform::window;

namespace {

// The thread switches StartThreads reads; SetThreads must set them before StartThreads runs to
// have any effect.
PreviewSurfaces::Threads gPreviewThreads;

// Passes the caller's kernel thread id to setpriority, so only the calling thread's nice value
// changes.
void Nice(int nice) { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice); }

bool Empty(const win::Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

win::Rect Offset(win::Rect r, win::Point p) {
    return {r.left + p.x, r.top + p.y, r.right + p.x, r.bottom + p.y};
}

// An empty first rectangle adds nothing, so a union started from {} is just b; b itself is not
// checked.
win::Rect Union(const win::Rect& a, const win::Rect& b) {
    if (Empty(a)) return b;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// The display's code for a failed lock, as the log names it.
struct LockFailure {
    std::uint32_t code;
    const char* name;
};
// Gives the code and name that LearnMapping logs for a failed lock; any result not listed falls to
// the last case.
LockFailure FailureOf(dd::Result r) {
    switch (r) {
    case dd::Result::busy: return {0x1AE, "DDERR_SURFACEBUSY "};
    case dd::Result::lost: return {0x1C2, "DDERR_SURFACELOST "};
    case dd::Result::invalid: return {0xF7910057, "DDERR_INVALIDPARAMS "};
    case dd::Result::unsupported: return {0x82, "DDERR_INVALIDOBJECT "};
    default: return {0x21C, "DDERR_WASSTILLDRAWING "};
    }
}

}  // namespace

namespace {

// A window rectangle a preview can be laid out in: not empty, and with
// coordinates no screen comes near, so that sizes, unions and areas of
// windows cannot overflow (the picture would be drawn past the surface).
bool UsableRect(const platform::window::Rect& r) {
    // 1 << 20 is 1048576; any coordinate farther from zero than that makes the rectangle unusable.
    constexpr std::int32_t kFar = 1 << 20;
    for (std::int32_t v : {r.left, r.top, r.right, r.bottom})
        if (v < -kFar || v > kFar) return false;
    return r.right > r.left && r.bottom > r.top;
}

}  // namespace

void PreviewSurfaces::SetThreads(Threads threads) { gPreviewThreads = threads; }

PreviewSurfaces::PreviewSurfaces(CDspManager& manager) : m_(manager) {}

PreviewSurfaces::~PreviewSurfaces() { Shutdown(); }

void PreviewSurfaces::StartThreads() {
    // The copy thread runs at nice -2 with a 1 ms pause. Refresh waits 33 ms when lines is 480 and
    // 40 ms otherwise. Watch waits 100 ms. Each loop runs until clk::sleepFor returns false.
    if (gPreviewThreads.copy)
        copy_ = std::jthread([this](std::stop_token stop) {
            Nice(-2);
            while (clk::sleepFor(1, stop)) CopyPass();
        });
    if (gPreviewThreads.refresh)
        refresh_ = std::jthread([this](std::stop_token stop) {
            Nice(2);
            while (clk::sleepFor(Library().lines == 480 ? 33 : 40, stop)) RefreshPass();
        });
    if (gPreviewThreads.watch)
        watch_ = std::jthread([this](std::stop_token stop) {
            Nice(2);
            while (clk::sleepFor(100, stop)) WatchPass(stop);
        });
}

void PreviewSurfaces::Shutdown() {
    // The threads are joined before mutex_ is taken: each pass takes mutex_, and no pass must run
    // on the display objects freed below.
    for (auto* t : {&copy_, &refresh_, &watch_}) {
        if (t->joinable()) {
            t->request_stop();
            t->join();
        }
    }
    std::lock_guard lock(mutex_);
    ready_ = false;
    if (video_ && overlay_) video_->hideOverlay();
    video_.reset();
    primary_.reset();
    clipper_.reset();
    device_.reset();
    haveWindow_ = false;
    ex1_.clear();
}

// Only tries each DSP's lock, so a DSP held for a reset replay is skipped. With Keep null, each
// DSP's hold ends with its iteration. Otherwise the holds of DSPs with a visited channel move into
// *keep, so those channels stay valid after the return.
template <class F, class Keep>
void PreviewSurfaces::ForEachChannel(F&& f, Keep keep) {
    for (int i = 0; i < m_.dspCount(); ++i) {
        CDspManager::Ref ref = m_.TryHoldDsp(i);
        CDsp* dsp = ref.dsp();
        if (!dsp || !dsp->started) continue;
        bool visited = false;
        for (int c = 0; c < dsp->channelCount; ++c) {
            CChannel* channel = dsp->channels[c].get();
            if (channel && channel->ready && channel->preview) {
                f(*dsp, *channel);
                visited = true;
            }
        }
        if constexpr (!std::is_null_pointer_v<Keep>)
            if (visited) keep->push_back(std::move(ref));
    }
}

// ---- display objects --------------------------------------------------------------

bool PreviewSurfaces::CreateVideoSurface(bool overlay) {
    // The old surface goes first and ready_ drops. UYVY is tried before YUY2, and yuy2_ records
    // which one was made, for the black fill and the placement word.
    video_.reset();
    ready_ = false;
    if (!device_) return false;
    for (auto format : {dd::PixelFormat::uyvy, dd::PixelFormat::yuy2}) {
        auto s = overlay ? device_->createOverlay(screenWidth_, screenHeight_, format)
                         : device_->createOffscreen(screenWidth_, screenHeight_, format);
        if (s) {
            video_ = std::move(s);
            yuy2_ = format == dd::PixelFormat::yuy2;
            return true;
        }
    }
    AppendLogLine("Create Surface fail.");
    return false;
}

// One lock and unlock just to learn the surface's address and pitch. quiet skips the log, for
// WatchPass's repeated tries.
bool PreviewSurfaces::LearnMapping(bool quiet) {
    dd::Mapping map;
    const dd::Result r = video_ ? video_->lock(map) : dd::Result::invalid;
    if (r != dd::Result::ok) {
        if (quiet) return false;
        const LockFailure f = FailureOf(r);
        AppendLogLine("m_pDDVideoSurface->Lock fail %08x", {static_cast<long long>(f.code)});
        AppendLogLine(f.name);
        return false;
    }
    video_->unlock();
    mapping_ = map;
    return true;
}

void PreviewSurfaces::ClearVideoSurface() {
    if (video_) video_->fill(yuy2_ ? kBlackYuy2 : kBlackUyvy);
}

// Any failure returns false with ready_ false and haveWindow_ unchanged. After a failure at first
// start haveWindow_ is still false, so the next StartPreview runs Setup again.
bool PreviewSurfaces::Setup(Handle window, bool overlay) {
    ready_ = false;
    video_.reset();
    primary_.reset();
    clipper_.reset();
    device_ = dd::Device::create();
    if (!device_ || device_->setCooperativeLevel(window) != dd::Result::ok) return false;
    device_->capabilities();
    primary_ = device_->createPrimary();
    if (!primary_) return false;
    const dd::DisplayMode mode = device_->displayMode();
    screenWidth_ = mode.width;
    screenHeight_ = mode.height;
    bitsPerPixel_ = mode.bitsPerPixel;
    if (!CreateVideoSurface(overlay)) return false;
    clipper_ = device_->createClipper();
    if (!clipper_) {
        AppendLogLine("CreateClipper fail.");
        return false;
    }
    if (clipper_->setWindow(window) != dd::Result::ok) {
        AppendLogLine("Clipper SetHWnd fail.");
        return false;
    }
    if (primary_->setClipper(clipper_) != dd::Result::ok) {
        AppendLogLine("SetClipper fail.");
        return false;
    }
    if (!LearnMapping()) return false;
    ClearVideoSurface();
    busy_ = false;
    window_ = window;
    haveWindow_ = true;
    overlay_ = overlay;
    ready_ = true;
    return true;
}

// Stored as given; ShowOverlay converts it to the primary surface's pixel form.
void PreviewSurfaces::SetColorKey(std::uint32_t key) { colourKey_ = key; }

// Refused (0) while any preview runs. The device stays, so Restore can make the surface again.
int PreviewSurfaces::Release() {
    std::lock_guard lock(mutex_);
    bool running = false;
    ForEachChannel([&](CDsp&, CChannel& c) { running = running || c.preview->previewOn; });
    if (running) return 0;
    ready_ = false;
    if (video_ && overlay_) video_->hideOverlay();
    video_.reset();
    return 1;
}

int PreviewSurfaces::Restore() {
    std::lock_guard lock(mutex_);
    bool running = false;
    ForEachChannel([&](CDsp&, CChannel& c) { running = running || c.preview->previewOn; });
    if (running) return 0;
    // Before the first preview start there is nothing to recreate: the
    // start sets the surface up (as a release then has nothing to release).
    if (!device_) return 1;
    if (!CreateVideoSurface(overlay_) || !LearnMapping()) {
        SetLastError(LASTERR_DIRECTDRAW);
        return 0;
    }
    ClearVideoSurface();
    busy_ = false;
    ready_ = true;
    return 1;
}

// ---- showing -----------------------------------------------------------------------

void PreviewSurfaces::ShowOverlay() {
    // StopPreview leaves an empty screen rectangle and a source right of -1, which hides the
    // overlay.
    if (!video_ || !overlay_) return;
    if (Empty(layoutScreen_) || layoutSource_.right < layoutSource_.left) {
        video_->hideOverlay();
        return;
    }
    const std::uint32_t key = colourKey_;
    // The key's low byte is red. At 16 bits it is packed 5-6-5: key 0x00FF00FF gives r = b = 0xFF,
    // g = 0, so 0xF800 | 0x1F = 0xF81F.
    const std::uint32_t r = key & 0xFF, g = key >> 8 & 0xFF, b = key >> 16 & 0xFF;
    const std::uint32_t primaryKey =
        bitsPerPixel_ == 16 ? (r >> 3) << 11 | (g >> 2) << 5 | b >> 3 : r << 16 | g << 8 | b;
    // Source right and bottom are inclusive, hence +1, capped at the screen size.
    win::Rect src{layoutSource_.left, layoutSource_.top, std::min(layoutSource_.right + 1, screenWidth_),
                  std::min(layoutSource_.bottom + 1, screenHeight_)};
    win::Rect dst = Offset(layoutScreen_, clientOrigin_);
    // What lies beyond the screen is cut from both rectangles in proportion.
    const double fx = static_cast<double>(src.width()) / std::max(dst.width(), 1);
    const double fy = static_cast<double>(src.height()) / std::max(dst.height(), 1);
    if (dst.left < 0) {
        src.left += static_cast<int>(std::lround(-dst.left * fx));
        dst.left = 0;
    }
    if (dst.top < 0) {
        src.top += static_cast<int>(std::lround(-dst.top * fy));
        dst.top = 0;
    }
    if (dst.right > screenWidth_) {
        src.right -= static_cast<int>(std::lround((dst.right - screenWidth_) * fx));
        dst.right = screenWidth_;
    }
    if (dst.bottom > screenHeight_) {
        src.bottom -= static_cast<int>(std::lround((dst.bottom - screenHeight_) * fy));
        dst.bottom = screenHeight_;
    }
    if (Empty(src) || Empty(dst)) {
        video_->hideOverlay();
        return;
    }
    video_->showOverlay(&src, dst, primaryKey);
}

void PreviewSurfaces::UpdateOverlay() {
    std::lock_guard lock(mutex_);
    if (!haveWindow_) return;
    // The client origin is refreshed first; each running channel's screen rectangle is its window
    // rectangle moved by that origin.
    if (auto client = win::clientScreenRect(window_)) clientOrigin_ = {client->left, client->top};
    ForEachChannel([&](CDsp&, CChannel& c) {
        CPreviewChannel& p = *c.preview;
        std::lock_guard channelLock(p.previewMutex);
        if (p.previewOn) p.screenRect = Offset(p.windowRect, clientOrigin_);
    });
    if (overlay_ && ready_) ShowOverlay();
}

void PreviewSurfaces::BlitChannel(CPreviewChannel& p) {
    // An overlay shows the surface itself, so only the offscreen mode blits.
    if (!primary_ || !video_ || overlay_) return;
    win::Rect dst, src;
    Handle own = 0;
    {
        std::lock_guard lock(p.previewMutex);
        dst = p.screenRect;
        src = {p.source.left, p.source.top, std::min(p.source.right + 1, screenWidth_),
               std::min(p.source.bottom + 1, screenHeight_)};
        own = p.ownWindow;
    }
    if (Empty(dst) || Empty(src)) return;
    // In the Ex1 form each channel clips to its own window before its blit.
    if (ex1Form_ && own) clipper_->setWindow(own);
    primary_->blit(&dst, *video_, &src);
}

// ---- layout -------------------------------------------------------------------------------

CPreviewChannel::Area PreviewSurfaces::SourceOf(const Rect& w, const Rect& u, double sx, double sy) const {
    // Maps a window into surface coordinates: its offset from the union's corner, divided by the
    // scale, with inclusive right and bottom capped at 704 columns and lines rows. For example,
    // with sx 2, left 400 and right 800 against a union left of 0 give 200 and 399.
    const int lines = Library().lines;
    CPreviewChannel::Area a;
    a.left = static_cast<int>(std::lround((w.left - u.left) / sx));
    a.top = static_cast<int>(std::lround((w.top - u.top) / sy));
    a.right = static_cast<int>(std::lround((w.right - u.left) / sx)) - 1;
    a.bottom = static_cast<int>(std::lround((w.bottom - u.top) / sy)) - 1;
    a.right = std::min(a.right, a.left + 703);
    a.bottom = std::min(a.bottom, a.top + lines - 1);
    return a;
}

void PreviewSurfaces::Layout(CPreviewChannel& channel, const Rect& rect) {
    const int lines = Library().lines;
    // A window is large when its area exceeds 352 x lines/2; with 576 lines that is 101376 pixels.
    const long long bigArea = 352LL * (lines / 2);
    // The other DSPs stay held until the layout is done with their channels:
    // a reset of one of them frees its channels once it gets the DSP.
    std::vector<CDspManager::Ref> holds;
    std::vector<CPreviewChannel*> others;
    ForEachChannel(
        [&](CDsp&, CChannel& c) {
            if (c.preview.get() != &channel && c.preview->previewOn) others.push_back(c.preview.get());
        },
        &holds);
    {
        std::lock_guard lock(channel.previewMutex);
        channel.windowRect = rect;
    }
    auto area = [](const Rect& r) { return static_cast<long long>(r.width()) * r.height(); };
    Rect u = rect;
    // Counts the large windows, this one included, and finds the largest. It is the only one kept
    // by address, since `windows` is not resized after it is filled.
    int large = area(rect) > bigArea ? 1 : 0;
    const Rect* largest = &rect;
    std::vector<Rect> windows;
    for (CPreviewChannel* o : others) {
        std::lock_guard lock(o->previewMutex);
        windows.push_back(o->windowRect);
    }
    for (const Rect& w : windows) {
        u = Union(u, w);
        if (area(w) > bigArea) ++large;
        if (area(w) > area(*largest)) largest = &w;
    }
    // With two to four large windows, scaling follows the largest window against 352 x lines/2.
    // Otherwise it follows the union against 704 x lines: a 1408-wide union gives sx 2. Scales
    // within 0.5% of 1, or below 1, become 1.
    const bool largestRule = !others.empty() && large >= 2 && large <= 4;
    double sx = 1, sy = 1;
    if (!others.empty()) {
        if (!largestRule) {
            sx = u.width() / 704.0;
            sy = u.height() / static_cast<double>(lines);
            if (std::abs(sx - 1) <= 0.005 || sx < 1) sx = 1;
            if (std::abs(sy - 1) <= 0.005 || sy < 1) sy = 1;
        } else {
            const double bx = largest->width() / 352.0, by = largest->height() / (lines / 2.0);
            if (bx > 1.005 || by > 1.005) {
                sx = bx;
                sy = by;
            }
        }
    }
    CPreviewChannel::Area own;
    // A lone preview starts at the surface origin, clipped to 704 x lines, and the surface is
    // cleared.
    if (others.empty()) {
        own = {0, 0, std::min(rect.width(), 704) - 1, std::min(rect.height(), lines) - 1};
        ClearVideoSurface();
    } else {
        for (CPreviewChannel* o : others) {
            Rect w;
            {
                std::lock_guard lock(o->previewMutex);
                w = o->windowRect;
            }
            const CPreviewChannel::Area moved = SourceOf(w, u, sx, sy);
            bool changed;
            {
                std::lock_guard lock(o->previewMutex);
                changed = !(moved == o->source);
            }
            // Another running preview whose source area moved is stopped and started again on its
            // new area.
            if (changed) {
                o->Stop();
                o->StartOnRect(moved);
            }
        }
        own = SourceOf(rect, u, sx, sy);
    }
    {
        std::lock_guard lock(channel.previewMutex);
        channel.source = own;
    }
    // The layout rectangles: the part of the surface shown and where.
    const bool few = large < 2;
    const int W = u.width(), H = u.height();
    Rect client{0, 0, W, H};
    if (auto c = win::clientRect(window_)) client = *c;
    Rect screen = u;
    int sw = 0, sh = 0;
    // The union fits: its own size is shown. It is both wider and taller: the whole 704 x lines
    // picture. It is only wider or only taller: the last two branches.
    if (W <= 704 && H <= lines) {
        sw = W - 1;
        sh = H - 1;
    } else if (W > 704 && H > lines) {
        sw = 703;
        sh = lines - 1;
    } else if (W > 704) {
        sw = 703;
        sh = lines - 1;
        if (few) {
            if (H < lines) {
                screen.bottom = std::min(u.bottom, client.bottom);
                sh = screen.bottom - screen.top - 1;
            } else {
                // For example, with 480 lines and W 1408, the bottom is u.top + 960, unless the
                // client area ends sooner.
                screen.bottom = std::min(u.top + lines * W / 704, client.bottom);
            }
        }
    } else {
        sh = lines - 1;
        sw = 703;
        if (few) {
            if (W == 704) {
                screen.right = std::min(u.left + H * 704 / lines, client.right);
            } else {
                screen.right = std::min(u.right, client.right);
                sw = screen.right - screen.left - 1;
            }
        }
    }
    layoutScreen_ = screen;
    layoutSource_ = {0, 0, sw, sh};
    // Under the largest rule the shown source is the box around every channel's source area.
    if (largestRule) {
        CPreviewChannel::Area all = own;
        for (CPreviewChannel* o : others) {
            std::lock_guard lock(o->previewMutex);
            all.left = std::min(all.left, o->source.left);
            all.top = std::min(all.top, o->source.top);
            all.right = std::max(all.right, o->source.right);
            all.bottom = std::max(all.bottom, o->source.bottom);
        }
        layoutSource_ = all;
    }
}

int PreviewSurfaces::StartPreview(int global, CPreviewChannel& channel, Handle window, const Rect& rect,
                                  bool overlay, std::uint32_t format, int rate, PreviewForm form) {
    // Returns 1 when the preview runs, or already ran and is placed; otherwise 0 with the reason
    // logged or set as the last error.
    std::lock_guard lock(mutex_);
    {
        std::lock_guard channelLock(channel.previewMutex);
        channel.previewRate = rate;
    }
    bool changed = false;
    // A released surface comes back only through R44_RestoreOverlay: until
    // then a start would show nothing, so it fails.
    if (haveWindow_ && device_ && !video_) {
        SetLastError(LASTERR_DIRECTDRAW);
        return 0;
    }
    // The first start, or one after a failed Setup, builds the display objects and records format
    // and rate.
    if (!haveWindow_ || !device_) {
        if (!Setup(window, overlay)) {
            SetLastError(LASTERR_DIRECTDRAW);
            return 0;
        }
        format_ = format;
        rate_ = rate;
        changed = true;
    } else if (window != window_) {
        if (clipper_->setWindow(window) != dd::Result::ok) {
            AppendLogLine("Clipper SetHWnd fail.");
            SetLastError(LASTERR_DIRECTDRAW);
            return 0;
        }
        window_ = window;
        changed = true;
    }
    // A change of overlay mode or pixel format rebuilds the surface and asks the window to
    // repaint.
    if (overlay != overlay_ || format != format_) {
        if (video_ && overlay_) video_->hideOverlay();
        overlay_ = overlay;
        format_ = format;
        if (!CreateVideoSurface(overlay) || !LearnMapping()) {
            SetLastError(LASTERR_DIRECTDRAW);
            return 0;
        }
        ClearVideoSurface();
        busy_ = false;
        ready_ = true;
        changed = true;
        win::postMessage(window_, kRepaintMessage, 0, 0);
    }
    rate_ = rate;
    if (form == PreviewForm::Simple)
        simpleForm_ = true;
    else
        exForm_ = true;
    if (changed) UpdateOverlay();
    // A running preview is neither laid out nor started again; only a Simple start re-sends its
    // unsent placement.
    if (channel.previewOn) {
        // Started again after its window could not be sent: send it now,
        // rather than report success for a preview that shows nothing.
        bool unsent;
        {
            std::lock_guard channelLock(channel.previewMutex);
            unsent = !channel.placement.placed && channel.placement.bytes != 0;
        }
        if (form != PreviewForm::Simple || !unsent || PlacePreviews()) return 1;
        std::lock_guard channelLock(channel.previewMutex);
        return channel.placement.placed ? 1 : 0;
    }
    // Only a new preview's rectangle is checked, before Layout uses it.
    if (!UsableRect(rect)) {
        AppendLogLine("Preview rectangle unusable, Channel=%d", {global + 1});
        return 0;
    }
    Layout(channel, rect);
    CPreviewChannel::Area area;
    {
        std::lock_guard channelLock(channel.previewMutex);
        area = channel.source;
        channel.screenRect = Offset(rect, clientOrigin_);
    }
    channel.StartOnRect(area);
    int placed = 1;
    // Only the Simple form places here; UpdateOverlayExport places the Ex forms.
    if (form == PreviewForm::Simple) placed = PlacePreviews();
    if (!overlay_ || form == PreviewForm::Simple) UpdateOverlay();
    // Fails only when this channel stayed unplaced, not when another channel did not fit.
    if (!placed) {
        std::lock_guard channelLock(channel.previewMutex);
        if (!channel.placement.placed) return 0;
    }
    return 1;
}

int PreviewSurfaces::StopPreview(CPreviewChannel& channel) {
    std::lock_guard lock(mutex_);
    channel.Stop();
    bool running = false;
    ForEachChannel([&](CDsp&, CChannel& c) { running = running || c.preview->previewOn; });
    if (!running) {
        // With no preview left the layout is cleared, which hides the overlay in ShowOverlay.
        layoutScreen_ = {};
        layoutSource_ = {0, 0, -1, -1};
    }
    UpdateOverlay();
    return 1;
}

int PreviewSurfaces::PlacePreviews() {
    std::lock_guard lock(mutex_);
    const int lines = Library().lines;
    const std::uint32_t bus = m_.previewBus();
    // Each bank's room: the third bank ends where the second preview area
    // begins, and none may run past the preview memory.
    const std::uint64_t memory = m_.previewSize();
    // Channels are packed back to back from offset 0, in DSP and channel order, into one bank's
    // room. That room is at most kPreviewBankRoom, and 0 when the memory does not exceed two
    // banks.
    const std::uint64_t room =
        std::min<std::uint64_t>(kPreviewBankRoom, memory > 2ULL * kPreviewBank ? memory - 2ULL * kPreviewBank : 0);
    std::uint32_t offset = 0;
    int all = 1;
    ForEachChannel([&](CDsp& dsp, CChannel& c) {
        CPreviewChannel& p = *c.preview;
        std::lock_guard channelLock(p.previewMutex);
        if (!p.previewOn || p.resetting) return;
        // The width is rounded up to a multiple of 8. A 500-wide source gives w = 504, which takes
        // pitch 704, or 352 when the channel is not full.
        const int w = (p.source.width() + 7) & ~7;
        const int h = p.source.height();
        std::uint32_t pitch = static_cast<std::uint32_t>(std::min(w, 768));
        if (w >= 353 && w <= 703) pitch = 704;
        // The DSP sends what the channel draws: a full picture when it
        // shows one or scales one down (its width, not the rounded one,
        // decided that), else one at window size.
        const bool full = p.fullPicture || p.scaled;
        int width, height;
        if (full) {
            width = 704;
            height = lines;
        } else {
            width = std::min(w, 352);
            height = std::min(h, lines / 2);
            if (w > 352) pitch = 352;
        }
        // Not full: the height is rounded up to 4, times pitch times 2. For example, h = 287 at
        // pitch 352 gives 288 x 352 x 2 = 202752. Full: lines x 1408 when d1PairFlag is set, else
        // lines x 1440.
        const std::uint32_t bytes = full ? static_cast<std::uint32_t>(lines) * (dsp.d1PairFlag ? 1408u : 1440u)
                                         : static_cast<std::uint32_t>((height + 3) & ~3) * pitch * 2;
        // A channel that does not fit is stopped if placed and loses its place. The offset does
        // not grow, so a smaller channel after it can still fit.
        if (offset + static_cast<std::uint64_t>(bytes) > room) {
            if (p.needsPlacement || p.placement.placed)
                AppendLogLine("Preview does not fit, Channel=%d", {p.globalChannel + 1});
            if (p.placement.placed) p.SendOwn(STOP_PREVIEW, static_cast<std::uint32_t>(p.localChannel));
            p.placement = {};
            p.needsPlacement = false;
            all = 0;
            return;
        }
        // The window is sent only when the offset or pitch changed, or the channel is unplaced or
        // marked for placement.
        if (offset != p.placement.offset || pitch != p.placement.pitchWord || p.needsPlacement || !p.placement.placed) {
            // Pictures announced for the old place are not drawn at the new
            // one: their banks go back to the DSP.
            if (p.placement.placed) p.ClearSlots();
            // The placement word is the pitch plus the full flag in bit 24 and the YUY2 flag in
            // bit 16.
            const bool fullFlag = w >= 704 && h >= lines - 1;
            p.placement = {true, offset, pitch, width, height, full, bytes};
            p.needsPlacement = false;
            while (clk::tickCount() - p.lastStop < 50 && p.lastStop != 0) clk::sleepFor(5);
            if (!p.resetting &&
                !p.SendOwn(SET_PREVIEW_WINDOW, bus + offset,
                           pitch + (static_cast<std::uint32_t>(fullFlag) << 24) + (static_cast<std::uint32_t>(yuy2_) << 16),
                           static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
                // The send failed (the link held past its wait, a full queue,
                // a failed write): no picture would come, so the channel is
                // not placed, keeps its room and is sent again by the next
                // placement or a start of it again.
                AppendLogLine("Preview placement not sent, Channel=%d", {p.globalChannel + 1});
                p.placement.placed = false;
                p.needsPlacement = true;
                all = 0;
            }
        }
        // Advanced even after a failed send, so the channel keeps its room.
        offset += bytes;
    });
    return all;
}

// ---- Ex1 windows -----------------------------------------------------------------------

int PreviewSurfaces::StartEx1(int global, Handle window, const Rect& rect) {
    // Only records the window. UpdateOverlayExport starts the preview, measuring each window from
    // the master: the recorded window whose client origin lies farthest left, or a new one once
    // the master is gone.
    if (!UsableRect(rect)) {
        AppendLogLine("Preview rectangle unusable, Channel=%d", {global + 1});
        return 0;
    }
    // A window the display does not know cannot take a clipper.
    auto client = win::clientScreenRect(window);
    if (!client) {
        SetLastError(LASTERR_DIRECTDRAW);
        return 0;
    }
    std::lock_guard lock(mutex_);
    ex1_[global] = {window, rect};
    const win::Point origin{client->left, client->top};
    if (master_ == 0 || !win::isWindow(master_) || origin.x < masterOrigin_.x) {
        master_ = window;
        masterOrigin_ = origin;
    }
    ex1Form_ = true;
    exForm_ = true;
    return 1;
}

void PreviewSurfaces::ForgetEx1(int global) {
    std::lock_guard lock(mutex_);
    // An unrecorded channel is a no-op.
    if (!ex1_.erase(global)) return;
    // The master stays while windows are recorded (the others' places are
    // measured from it); the next first window becomes the new one.
    if (ex1_.empty()) {
        master_ = 0;
        ex1Form_ = false;
    }
}

// Window places are computed under mutex_, then each preview is started after the lock is let go.
// The lookup holds each channel's DSP, and StartPreview takes mutex_ itself.
int PreviewSurfaces::UpdateOverlayExport() {
    std::vector<std::pair<int, Ex1Window>> moved;
    Handle master = 0;
    bool overlay = false;
    std::uint32_t format = 0;
    int rate = 25;
    {
        std::lock_guard lock(mutex_);
        if (ex1Form_ && master_) {
            master = master_;
            if (auto m = win::clientScreenRect(master_)) masterOrigin_ = {m->left, m->top};
            for (const auto& [g, w] : ex1_) {
                auto client = win::clientScreenRect(w.window);
                if (!client) continue;
                // The recorded rectangle stays as given: each call moves it
                // by its window's displacement from the master once.
                const win::Point d{client->left - masterOrigin_.x, client->top - masterOrigin_.y};
                moved.push_back({g, {w.window, Offset(w.rect, d)}});
            }
            overlay = overlay_;
            format = format_;
            rate = rate_;
        }
    }
    int started = 1;  // 0 once a recorded window's preview could not start
    for (const auto& [g, w] : moved) {
        CDspManager::Ref ref = m_.LookupChannelObject(g, ObjectKind::Preview);
        if (!ref) continue;
        auto* p = ref.as<CPreviewChannel>();
        bool moved;
        {
            std::lock_guard lock(p->previewMutex);
            p->ownWindow = w.window;
            moved = p->previewOn && !(p->windowRect == w.rect);
        }
        // A window that moved since its preview started starts it again on
        // its new place (a running preview is otherwise left as it is).
        if (moved) StopPreview(*p);
        // Every recorded channel is started with the master window. Any single failure turns the
        // result to 0, but the other channels are still started.
        started = StartPreview(g, *p, master, w.rect, overlay, format, rate, PreviewForm::Ex1) && started;
    }
    std::lock_guard lock(mutex_);
    bool running = false;
    ForEachChannel([&](CDsp&, CChannel& c) { running = running || c.preview->previewOn; });
    if (!running || !exForm_) return started;
    // Up to 0x300000 bytes of preview memory are filled with the kBlackUyvy word before the
    // previews are placed again.
    if (std::uint8_t* host = m_.previewHost()) {
        const std::size_t n = std::min<std::size_t>(0x300000, m_.previewSize()) / 4;
        for (std::size_t i = 0; i < n; ++i) std::memcpy(host + 4 * i, &kBlackUyvy, 4);
    }
    ClearVideoSurface();
    const int placed = PlacePreviews();
    UpdateOverlay();
    return placed && started;
}

int PreviewSurfaces::GrabFromPreview(CPreviewChannel& channel, std::uint8_t* buffer, bool videoLost, int osdCount) {
    std::lock_guard lock(mutex_);
    // Under mutex_, so the layout and placements do not change during the grab.
    return channel.GrabFromPreview(buffer, m_.previewHost(), m_.previewSize(), videoLost, osdCount);
}

// Runs after a replay; the preview.cpp header says the replay first lets go of its DSP's lock. It
// re-sends the replayed channels' places and refreshes the overlay.
void PreviewSurfaces::AfterReplay() {
    PlacePreviews();
    UpdateOverlay();
}

// ---- threads ----------------------------------------------------------------------------

void PreviewSurfaces::CopyPass() {
    // A cheap check without the lock, repeated under mutex_ because WatchPass or Release may
    // change the state in between.
    if (!ready_ || busy_) return;
    std::lock_guard lock(mutex_);
    if (!video_ || !ready_) return;
    dd::Mapping map;
    if (video_->lock(map) != dd::Result::ok) return;
    CPreviewChannel::DrawTarget target;
    target.memory = m_.previewHost();
    target.memoryBytes = m_.previewSize();
    target.surface = map.data;
    target.pitch = map.pitch;
    target.width = video_->width();
    target.height = video_->height();
    target.yuy2 = yuy2_;
    std::vector<CPreviewChannel*> drawn;
    std::vector<CDspManager::Ref> holds;
    // The holds of DSPs with a drawn channel are kept until the blits below, so those channel
    // objects cannot go in between. The slot number modulo 3 picks the bank.
    for (int i = 0; i < m_.dspCount(); ++i) {
        CDspManager::Ref ref = m_.TryHoldDsp(i);
        CDsp* dsp = ref.dsp();
        if (!dsp || !dsp->started) continue;
        bool any = false;
        for (int c = 0; c < dsp->channelCount; ++c) {
            CChannel* channel = dsp->channels[c].get();
            if (!channel || !channel->ready) continue;
            CPreviewChannel& p = *channel->preview;
            if (!p.previewOn || p.resetting) continue;
            std::uint32_t slot = 0;
            if (!p.ReadySlot(&slot)) continue;
            target.videoLost = channel->encoder && channel->encoder->videoLost != 0;
            const bool shown = p.DrawPicture(static_cast<int>(slot % 3), target);
            // The slot is released and taken even when drawing failed. Only a channel drawn with
            // its slot words released is blitted.
            const bool released = p.ReleaseSlotWords(slot);
            p.TakeSlot();
            if (shown && released) {
                drawn.push_back(&p);
                any = true;
            }
        }
        if (any) holds.push_back(std::move(ref));
    }
    // The surface must be unlocked before it is a blit source.
    video_->unlock();
    for (CPreviewChannel* p : drawn) BlitChannel(*p);
}

void PreviewSurfaces::RefreshPass() {
    std::lock_guard lock(mutex_);
    if (ready_ && !busy_ && overlay_) ShowOverlay();
}

void PreviewSurfaces::WatchPass(std::stop_token stop) {
    bool moved = false;
    {
        std::lock_guard lock(mutex_);
        if (!haveWindow_) return;
        if (auto client = win::clientScreenRect(window_)) {
            const win::Point origin{client->left, client->top};
            moved = !(origin == clientOrigin_);
        }
    }
    // The 200 ms pause happens without mutex_, so the other passes keep running while the window
    // settles.
    if (moved) {
        clk::sleepFor(200, stop);
        UpdateOverlay();
        std::lock_guard lock(mutex_);
        if (!overlay_) win::postMessage(window_, kRepaintMessage, 0, 0);
    }
    std::lock_guard lock(mutex_);
    if (!video_ || !primary_) return;
    const bool lost = video_->isLost() || primary_->isLost();
    bool ok = false;
    if (lost) {
        // busy_ stops CopyPass while the surfaces are restored. Up to 7 tries to learn the mapping
        // are made, 200 ms apart. On failure busy_ stays set and later passes retry quietly.
        busy_ = true;
        primary_->restore();
        if (video_->restore() == dd::Result::ok) {
            for (int attempt = 0; attempt < 7 && !ok; ++attempt) {
                ok = LearnMapping();
                if (!ok && !clk::sleepFor(200, stop)) break;
            }
        }
    } else if (busy_) {
        // Restored, but its locks failed: one quiet try a pass until its
        // address is learnt (else the copy thread would stop for good).
        ok = LearnMapping(true);
        if (!ok) return;
    } else {
        return;
    }
    if (ok) {
        busy_ = false;
        UpdateOverlay();
    } else {
        AppendLogLine("lock fail");
    }
}

PreviewSurfaces::Rect PreviewSurfaces::layoutScreen() {
    std::lock_guard lock(mutex_);
    return layoutScreen_;
}

CPreviewChannel::Area PreviewSurfaces::layoutSource() {
    std::lock_guard lock(mutex_);
    return layoutSource_;
}

// The copy of the shared pointer keeps the surface alive for the caller even if the preview code
// resets video_.
std::shared_ptr<dd::Surface> PreviewSurfaces::videoSurface() {
    std::lock_guard lock(mutex_);
    return video_;
}

}  // namespace r44
