// Showing a port's pictures in its windows: the display set-up, the draw
// with its regions and edges, the levels expansion and the colour
// adjustment of YUY2 pictures, and refreshes.
#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/log.h"
#include "play_port.h"

namespace r26 {

namespace pd = platform::display;

namespace {

struct Levels {
    std::array<std::uint8_t, 256> y{}, c{};
    Levels() {
        for (int v = 0; v < 256; ++v) {
            y[static_cast<std::size_t>(v)] =
                static_cast<std::uint8_t>(v <= 16 ? 0 : v <= 235 ? (v - 16) * 255 / 219 : 255);
            c[static_cast<std::size_t>(v)] =
                static_cast<std::uint8_t>(v <= 16 ? 0 : v <= 240 ? 127 * (v - 128) / 112 + 128 : 255);
        }
    }
};

const Levels& levels() {
    static const Levels table;
    return table;
}

std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// The screen-sized overlay surface, shared by every port of the process.
std::mutex overlayMutex;
std::shared_ptr<pd::Surface> sharedOverlay;

// YUY2 black for a pair of pixels: the bytes Y0 U Y1 V = 0x10 0x80 0x10 0x80,
// as a little-endian word 0x80108010. The word 0x10801080 would put 0x80 in
// the luma bytes and 0x10 in the chroma: a bright green, not black.
constexpr std::uint32_t kYuy2Black = 0x80108010;

// The colour key 0x00BBGGRR as a 5-6-5 pixel.
std::uint32_t keyTo565(std::uint32_t key) {
    const std::uint32_t r = (key >> 3) & 0x1F, g = (key >> 10) & 0x3F, b = (key >> 19) & 0x1F;
    return r << 11 | g << 5 | b;
}

// The low byte of a stored adjustment value, as a signed byte.
int lowByte(std::int32_t v) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xFF)); }

}  // namespace

bool PlayPort::makeDisplay() {
    std::lock_guard lock(displayMutex_);
    if (displayReady_) return true;
    ddraw_ = pd::Device::create();
    if (!ddraw_ || ddraw_->setCooperativeLevel(0) != pd::Result::ok) {
        releaseDisplay();
        return false;
    }
    primary_ = ddraw_->createPrimary();
    const std::uint32_t overlayCaps = pd::kCapOverlay | pd::kCapOverlayColorKey | pd::kCapOverlayStretch;
    if ((ddraw_->capabilities() & overlayCaps) != overlayCaps) {
        platform::log::appendLine("c:\\declog.txt", "disable overlay!");
        overlay_ = false;
    }
    const auto codes = ddraw_->fourCCs();
    const bool yuy2 = std::find(codes.begin(), codes.end(), pd::kFourCCYuy2) != codes.end();
    const pd::DisplayMode mode = ddraw_->displayMode();
    clipper_ = ddraw_->createClipper();
    if (!primary_ || !clipper_ || clipper_->setWindow(displayWindow_) != pd::Result::ok ||
        primary_->setClipper(clipper_) != pd::Result::ok) {
        releaseDisplay();
        return false;
    }
    if (overlay_) {
        std::lock_guard overlayLock(overlayMutex);
        if (!sharedOverlay) sharedOverlay = ddraw_->createOverlay(mode.width, mode.height, pd::PixelFormat::yuy2);
        if (!sharedOverlay) overlay_ = false;
    }
    const bool useYuy2 = overlay_ || yuy2;
    pictureSurface_ = ddraw_->createOffscreen(width_, height_, useYuy2 ? pd::PixelFormat::yuy2 : mode.format);
    if (!pictureSurface_) {
        releaseDisplay();
        return false;
    }
    pd::Mapping map;
    if (pictureSurface_->lock(map) != pd::Result::ok) {
        releaseDisplay();
        return false;
    }
    surfacePitch_ = map.pitch;
    pictureSurface_->unlock();
    if (useYuy2) {
        bytesPerPixel_ = 2;
        outputFormat_ = VIDEO_OUT_YUY2;
    } else if (mode.bitsPerPixel == 16) {
        bytesPerPixel_ = 2;
        outputFormat_ = VIDEO_OUT_RGB565;
    } else if (mode.bitsPerPixel == 24) {
        bytesPerPixel_ = 3;
        outputFormat_ = VIDEO_OUT_RGB24;
    } else if (mode.bitsPerPixel == 32) {
        bytesPerPixel_ = 4;
        outputFormat_ = VIDEO_OUT_RGB32;
    } else {
        releaseDisplay();
        return false;
    }
    if (overlay_) showOverlay(kYuy2Black);
    displayReady_ = true;
    return true;
}

// Shows the shared overlay over the whole screen wherever the primary holds
// the port's colour key, filled with `fill` until pictures come.
void PlayPort::showOverlay(std::uint32_t fill) {
    std::lock_guard overlayLock(overlayMutex);
    if (!sharedOverlay || !primary_) return;
    const std::uint32_t key = keyTo565(colorKey_);
    primary_->setColorKey(key);
    sharedOverlay->fill(fill);
    const pd::DisplayMode mode = ddraw_->displayMode();
    sharedOverlay->showOverlay(nullptr, pd::Rect{0, 0, mode.width, mode.height}, key);
}

void PlayPort::releaseDisplay() {
    std::lock_guard lock(displayMutex_);
    pictureSurface_.reset();
    clipper_.reset();
    primary_.reset();
    ddraw_.reset();
    displayReady_ = false;
    drawnSerial_.reset();
}

namespace {

// The four stored adjustment values, each its low byte as a signed byte.
struct Adjustment {
    int brightness, contrast, saturation, hue;
    bool none() const { return brightness == 0 && contrast == 0 && saturation == 0 && hue == 0; }
};

std::uint8_t adjustedLuma(std::uint8_t v, const Adjustment& a) {
    int y = levels().y[v];
    if (a.contrast != 0) y = std::min(255, y + y / a.contrast);
    if (a.brightness != 0) y = clampByte(y + a.brightness);
    return static_cast<std::uint8_t>(y);
}

std::uint8_t adjustedChroma(std::uint8_t v, bool isU, const Adjustment& a) {
    int ch = levels().c[v];
    if (a.contrast != 0) {
        const int d = ch - 128;
        ch = clampByte(128 + d + d / a.contrast);
    }
    if (a.saturation != 0) {
        const int d = ch - 128;
        ch = clampByte(128 + d + d / a.saturation);
    }
    if (a.hue > 0 && !isU) ch = clampByte(ch + 2 * a.hue);
    if (a.hue < 0 && isU) ch = clampByte(ch - 2 * a.hue);
    return static_cast<std::uint8_t>(ch);
}

// What each sample value becomes: a picture's samples are looked up.
struct AdjustTables {
    std::array<std::uint8_t, 256> y, u, v;
    explicit AdjustTables(const Adjustment& a) {
        for (int i = 0; i < 256; ++i) {
            const auto s = static_cast<std::uint8_t>(i);
            y[s] = adjustedLuma(s, a);
            u[s] = adjustedChroma(s, true, a);
            v[s] = adjustedChroma(s, false, a);
        }
    }
};

#if defined(__SSE2__)
// The levels expansion alone, eight pixels at a time; returns how many pixels
// it did. Each 16-bit lane holds a pixel's Y (low byte) and its U or V (high
// byte). The divisions by 219 and 112 are multiplications by reciprocals that
// give the exact quotient for every sample value.
std::size_t expandLevelsSse2(std::uint8_t* yuy2, std::size_t pixels) {
    const __m128i lowByte = _mm_set1_epi16(0xFF), sixteen = _mm_set1_epi16(16), mid = _mm_set1_epi16(128);
    const __m128i lumaScale = _mm_set1_epi16(static_cast<short>(38155));    // 2x * this >> 16 = x * 255 / 219
    const __m128i chromaScale = _mm_set1_epi16(static_cast<short>(37157));  // 2x * this >> 16 = x * 127 / 112
    std::size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        auto* p = reinterpret_cast<__m128i*>(yuy2 + 2 * i);
        const __m128i w = _mm_loadu_si128(p);
        // Y: (Y - 16) * 255 / 219 from 0, at most 255.
        const __m128i x = _mm_subs_epu16(_mm_and_si128(w, lowByte), sixteen);
        const __m128i y = _mm_min_epi16(_mm_mulhi_epu16(_mm_slli_epi16(x, 1), lumaScale), lowByte);
        // C: 128 + 127 * (C - 128) / 112 rounded toward zero, at most 255; 0 up to 16.
        const __m128i c = _mm_srli_epi16(w, 8);
        const __m128i d = _mm_sub_epi16(c, mid);
        const __m128i negative = _mm_cmplt_epi16(d, _mm_setzero_si128());
        const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(d, negative), negative);
        const __m128i q = _mm_mulhi_epu16(_mm_slli_epi16(magnitude, 1), chromaScale);
        const __m128i ch = _mm_add_epi16(mid, _mm_sub_epi16(_mm_xor_si128(q, negative), negative));
        const __m128i chroma = _mm_and_si128(_mm_min_epi16(ch, lowByte), _mm_cmpgt_epi16(c, sixteen));
        _mm_storeu_si128(p, _mm_or_si128(y, _mm_slli_epi16(chroma, 8)));
    }
    return i;
}
#endif

}  // namespace

void expandLevelsAndAdjust(std::uint8_t* yuy2, std::size_t pairs2, const std::int32_t adjust[4]) {
    const Adjustment a{lowByte(adjust[0]), lowByte(adjust[1]), lowByte(adjust[2]), lowByte(adjust[3])};
    std::size_t done = 0;
#if defined(__SSE2__)
    if (a.none()) done = expandLevelsSse2(yuy2, pairs2);
#endif
    // Tables pay for themselves when there are more pixels than entries.
    if (pairs2 - done < 3 * 256) {
        for (std::size_t j = done; j < pairs2; ++j) {
            std::uint8_t* p = yuy2 + 2 * j;
            p[0] = adjustedLuma(p[0], a);
            p[1] = adjustedChroma(p[1], (j & 1) == 0, a);
        }
        return;
    }
    const AdjustTables t(a);
    for (std::size_t j = done; j < pairs2; ++j) {
        std::uint8_t* p = yuy2 + 2 * j;
        p[0] = t.y[p[0]];
        p[1] = (j & 1) == 0 ? t.u[p[1]] : t.v[p[1]];
    }
}

void PlayPort::expandAndAdjust() {
    expandLevelsAndAdjust(picture_.data(), static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_),
                          colorAdjust_[0]);
}

bool PlayPort::drawPicture(bool newPicture) {
    std::lock_guard lock(displayMutex_);
    if (!ddraw_ || !pictureSurface_ || picture_.empty()) return true;
    const std::uint64_t serial = pictureSerial_.load();
    // A paused port refreshes its picture every few milliseconds; where the
    // windows still show it, that would draw the same pixels again.
    if (!newPicture && !overlay_ && stillOnScreen(serial)) return true;
    drawnSerial_.reset();
    if (pictureSurface_->isLost()) pictureSurface_->restore();

    if (outputFormat_ == VIDEO_OUT_YUY2 && newPicture) expandAndAdjust();
    // The picture surface shows the picture where it lies for the blits
    // below, and its own memory again after them: copying the picture in
    // first cost each frame a pass over its bytes, and 49 live windows kept
    // a second copy of every picture in the caches.
    const auto rowBytes = static_cast<std::int32_t>(bytesPerPixel_ * width_);
    if (pictureSurface_->useMemory(picture_.data(), rowBytes) != pd::Result::ok) return false;
    struct OwnMemoryAfter {
        pd::Surface& surface;
        ~OwnMemoryAfter() { surface.useMemory(nullptr, 0); }
    } ownMemoryAfter{*pictureSurface_};
    if (primary_->isLost()) primary_->restore();

    if (overlay_) {
        // Region 0 only: the picture's top-left 352 x 288 onto the overlay
        // at the window's place, and that place copied onto the primary.
        auto rect = ddraw_->clientScreenRect(regions_[0].window);
        if (!rect || clipper_->setWindow(regions_[0].window) != pd::Result::ok) return false;
        primary_->setClipper(clipper_);
        rect->left &= ~1;
        const pd::Rect src{0, 0, std::min(width_, 352), std::min(height_, 288)};
        std::lock_guard overlayLock(overlayMutex);
        if (!sharedOverlay || sharedOverlay->blit(&*rect, *pictureSurface_, &src) != pd::Result::ok) return false;
        return primary_->blit(&*rect, *sharedOverlay, &*rect) == pd::Result::ok;
    }
    bool result = false;
    bool complete = true;
    for (int i = 0; i < 4; ++i) {
        DrawnRegion& drawn = drawn_[i];
        drawn = {};
        const DisplayRegion& r = regions_[i];
        if (!r.enabled || !r.window) continue;
        pd::Rect rect, src;
        if (!regionTarget(i, rect, src)) {
            complete = false;
            continue;
        }
        if (ddraw_->setCooperativeLevel(r.window) != pd::Result::ok) {
            return false;
        }
        if (clipper_->setWindow(r.window) != pd::Result::ok) {
            setError(R26_ERR_SET_CLIPPER);
            return false;
        }
        primary_->setClipper(clipper_);
        const auto fb = platform::window::framebuffer(r.window);
        const std::uint64_t before = fb ? fb->changes() : 0;
        result = primary_->blit(&rect, *pictureSurface_, &src) == pd::Result::ok;
        // Only a draw that was the window's one change meanwhile is known to
        // be what the window holds.
        const std::uint64_t after = fb ? fb->changes() : 0;
        if (result && fb && after == before + 1) {
            drawn = {r.window, rect, src, after, true};
            // An earlier region in the same window was drawn before this one.
            for (int j = 0; j < i; ++j)
                if (drawn_[j].drawn && drawn_[j].window == r.window) drawn_[j].changes = after;
        } else {
            complete = false;
        }
    }
    if (complete && result) drawnSerial_ = serial;
    return result;
}

// Where region i's picture goes on the screen and which part of the picture
// it shows; false when its window has no place on the screen.
bool PlayPort::regionTarget(int i, pd::Rect& dst, pd::Rect& src) {
    const DisplayRegion& r = regions_[i];
    auto rect = ddraw_->clientScreenRect(r.window);
    if (!rect) return false;
    rect->left &= ~1;
    if (i == 0 && edgeSet_) {
        rect->left += edge_[0];
        rect->top += edge_[1];
        rect->right -= edge_[2];
        rect->bottom -= edge_[3];
    }
    dst = *rect;
    src = {std::clamp(r.left, 0, width_), std::clamp(r.top, 0, height_), std::clamp(r.right, 0, width_),
           std::clamp(r.bottom, 0, height_)};
    return true;
}

// Whether the windows still hold the last complete draw of this picture.
bool PlayPort::stillOnScreen(std::uint64_t serial) {
    if (drawnSerial_ != serial || pictureSurface_->isLost() || primary_->isLost()) return false;
    for (int i = 0; i < 4; ++i) {
        const DisplayRegion& r = regions_[i];
        const DrawnRegion& drawn = drawn_[i];
        if (!r.enabled || !r.window) {
            if (drawn.drawn) return false;
            continue;
        }
        pd::Rect dst, src;
        if (!drawn.drawn || drawn.window != r.window || !regionTarget(i, dst, src)) return false;
        if (dst != drawn.dst || src != drawn.src) return false;
        const auto fb = platform::window::framebuffer(r.window);
        if (!fb || fb->changes() != drawn.changes) return false;
    }
    return true;
}

bool PlayPort::setDisplayRegion(std::uint32_t region, const std::int32_t* rect, R26_HWND window, bool enable) {
    if (region > 3) {
        setError(R26_ERR_PARA);
        return false;
    }
    std::lock_guard lock(displayMutex_);
    DisplayRegion& r = regions_[region];
    if (rect) {
        r.left = rect[0];
        r.top = rect[1];
        r.right = rect[2];
        r.bottom = rect[3];
    } else {
        r.left = 0;
        r.top = 0;
        r.right = width_;
        r.bottom = height_;
    }
    r.window = window;
    r.enabled = enable;
    return true;
}

void PlayPort::setWindowEdge(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    std::lock_guard lock(displayMutex_);
    edgeSet_ = true;
    edge_[0] = left;
    edge_[1] = top;
    edge_[2] = right;
    edge_[3] = bottom;
}

void PlayPort::setOverlayMode(bool on, std::uint32_t key) {
    overlay_ = on;
    colorKey_ = key;
}

bool PlayPort::setVideoColor(std::int32_t brightness, std::int32_t contrast, std::int32_t saturation,
                             std::int32_t hue, std::uint32_t region) {
    if (region > 3) return false;
    std::lock_guard lock(displayMutex_);
    auto ratio = [](std::int32_t v) { return v == 64 ? 0 : 64 / (v - 64); };
    colorAdjust_[region][0] = 2 * brightness - 128;
    colorAdjust_[region][1] = ratio(contrast);
    colorAdjust_[region][2] = ratio(saturation);
    colorAdjust_[region][3] = hue - 64;
    return true;
}

bool PlayPort::videoColor(std::int32_t* values, std::uint32_t region) const {
    if (region > 3) return false;
    const std::int32_t* a = colorAdjust_[region];
    auto back = [](std::int32_t v) { return v == 0 ? 64 : 64 / v + 64; };
    values[0] = a[0] / 2 + 64;
    values[1] = back(a[1]);
    values[2] = back(a[2]);
    values[3] = a[3] + 64;
    return true;
}

bool PlayPort::refresh(bool realtime) {
    if (!playing_) return false;
    if (realtime) realtimeRefresh_ = true;
    else refreshPasses_ = 3;
    std::lock_guard lock(portLock_);
    // With a decode callback the picture goes to it, and nothing is drawn.
    return showPicture(false);
}

void PlayPort::updateDisplayRect(const std::int32_t rect[4]) {
    // Its own lock, not the API lock: a callback may call it.
    std::lock_guard lock(displayRectMutex_);
    std::copy(rect, rect + 4, displayRect_);
}

}  // namespace r26
