/*
 * Emulates a display device in memory: primary, offscreen and overlay surfaces hold packed RGB,
 * palette or YUV pixels, and blits stretch and convert them between surfaces or into window
 * framebuffers. One global State, behind its mutex, holds the test configuration that decides
 * which depths, formats and overlays the Device offers, the real screen size, weak links to the
 * surfaces created, and the overlay on show. A blit onto a primary goes through the primary's
 * clipper to that window's framebuffer as 0x00RRGGBB, while blits between surfaces keep YUV
 * samples unless the target is RGB. A completed fill or blit onto an overlay, its unlock, and each
 * show or hide recompose the overlay onto the overlay planes of the windows it covers.
 */
#include "platform/display.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "yuv_rows.h"

namespace platform::display {
namespace {

class SurfaceImpl;

// Lock order: State::mutex, then a surface's mutex, then a framebuffer's.
struct State {
    // Guards every field below, including reads of config by testConfig and displayMode.
    std::mutex mutex;
    // Set only through setTestConfig, which admits depths 8, 16, 24 and 32 and positive screen
    // sizes.
    TestConfig config;
    // The real screen's size once a window system has told it; 0 x 0 while
    // only virtual windows exist.
    std::int32_t realWidth = 0;
    std::int32_t realHeight = 0;
    // Weak, so tracking keeps no surface alive; track drops the expired entries each time a
    // surface is made, and loseAllSurfaces reaches only live ones.
    std::vector<std::weak_ptr<SurfaceImpl>> surfaces;

    // The overlay on show.
    std::weak_ptr<SurfaceImpl> overlay;
    // In the overlay surface's pixels, checked by showOverlay to lie inside it.
    Rect overlaySrc;
    // In screen coordinates, as it is intersected with each window's client rectangle on the
    // screen; it may reach past any window.
    Rect overlayDst;
    // Empty when the overlay is shown without a destination key.
    std::optional<std::uint32_t> overlayKey;
    // Kept from the last composition so the next one can clear the planes of windows the overlay
    // has left.
    std::vector<Handle> overlayWindows;  // windows the overlay lies on
};

State& state() {
    static State s;
    return s;
}

// Any depth other than 8, 16 or 24 gives rgb32.
PixelFormat formatOfDepth(int bits) {
    switch (bits) {
    case 8: return PixelFormat::palette8;
    case 16: return PixelFormat::rgb565;
    case 24: return PixelFormat::rgb24;
    default: return PixelFormat::rgb32;
    }
}

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// One pixel as read from a surface: Y, U, V or R, G, B.
struct Sample {
    // Tells whether a, b, c are Y, U, V or R, G, B, so toRgb converts YUV only.
    bool yuv;
    std::uint8_t a, b, c;
};

// YUY2 stores a pair as Y0 U Y1 V and UYVY as U Y0 V Y1, so pixel x reads the pair at byte (x &
// ~1) * 2 with its own Y and the pair's shared chroma: x = 5 in YUY2 reads the pair at byte 8 and
// Y from p[2].
Sample readPixel(const std::uint8_t* row, std::int32_t x, PixelFormat format) {
    const auto ux = static_cast<std::size_t>(x);
    switch (format) {
    case PixelFormat::yuy2: {
        const std::uint8_t* p = row + (ux & ~std::size_t{1}) * 2;
        return {true, p[(ux & 1) * 2], p[1], p[3]};
    }
    case PixelFormat::uyvy: {
        const std::uint8_t* p = row + (ux & ~std::size_t{1}) * 2;
        return {true, p[1 + (ux & 1) * 2], p[0], p[2]};
    }
    case PixelFormat::rgb565: {
        // Little-endian 16-bit word; each field is widened by repeating its top bits, so 5-bit 31
        // becomes 255 and 16 becomes 132.
        const unsigned w = row[ux * 2] | row[ux * 2 + 1] << 8;
        const unsigned r = w >> 11, g = (w >> 5) & 63, b = w & 31;
        return {false, static_cast<std::uint8_t>(r << 3 | r >> 2), static_cast<std::uint8_t>(g << 2 | g >> 4),
                static_cast<std::uint8_t>(b << 3 | b >> 2)};
    }
    // Bytes are stored B, G, R; rgb32 has a fourth byte that is ignored.
    case PixelFormat::rgb24: return {false, row[ux * 3 + 2], row[ux * 3 + 1], row[ux * 3]};
    case PixelFormat::rgb32: return {false, row[ux * 4 + 2], row[ux * 4 + 1], row[ux * 4]};
    case PixelFormat::palette8: break;
    }
    // A palette index is returned as a grey of the same value in all three channels.
    return {false, row[ux], row[ux], row[ux]};
}

std::uint32_t toRgb(const Sample& s) {
    if (s.yuv) return yuvToRgb(s.a, s.b, s.c);
    return static_cast<std::uint32_t>(s.a) << 16 | static_cast<std::uint32_t>(s.b) << 8 | s.c;
}

// Writes one pixel; chroma of a YUV pair is written with its even pixel (or
// with the odd one when it starts the row).
void writePixel(std::uint8_t* row, std::int32_t x, PixelFormat format, const Sample& s, bool withChroma) {
    const auto ux = static_cast<std::size_t>(x);
    switch (format) {
    case PixelFormat::yuy2:
    case PixelFormat::uyvy: {
        std::uint8_t* p = row + (ux & ~std::size_t{1}) * 2;
        const bool yuy2 = format == PixelFormat::yuy2;
        p[(yuy2 ? 0 : 1) + (ux & 1) * 2] = s.a;
        if (withChroma) {
            p[yuy2 ? 1 : 0] = s.b;
            p[yuy2 ? 3 : 2] = s.c;
        }
        return;
    }
    default: break;
    }
    const std::uint32_t rgb = toRgb(s);
    const auto r = static_cast<std::uint8_t>(rgb >> 16), g = static_cast<std::uint8_t>(rgb >> 8),
               b = static_cast<std::uint8_t>(rgb);
    switch (format) {
    case PixelFormat::rgb565: {
        // Drops the low bits of each channel, so 255, 255, 255 packs to 0xFFFF.
        const unsigned w = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        row[ux * 2] = static_cast<std::uint8_t>(w);
        row[ux * 2 + 1] = static_cast<std::uint8_t>(w >> 8);
        return;
    }
    case PixelFormat::rgb24:
        row[ux * 3] = b, row[ux * 3 + 1] = g, row[ux * 3 + 2] = r;
        return;
    case PixelFormat::rgb32:
        // The fourth byte is always written as 0.
        row[ux * 4] = b, row[ux * 4 + 1] = g, row[ux * 4 + 2] = r, row[ux * 4 + 3] = 0;
        return;
    default: return;
    }
}

// Empty or inverted rectangles fail, which also guards callers against zero-length stretches.
bool validRect(const Rect& r) { return r.left < r.right && r.top < r.bottom; }

bool inside(const Rect& r, std::int32_t width, std::int32_t height) {
    return validRect(r) && r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height;
}

// The result may be empty or inverted; callers test it with validRect before use.
Rect intersect(const Rect& a, const Rect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// Source coordinates of destination coordinates from .. from + count - 1 of
// a stretch of srcLen onto dstLen: srcStart + (2i + 1) * srcLen / (2 * dstLen),
// stepped from one to the next without dividing.
void stretchMap(std::vector<std::int32_t>& map, std::int32_t srcStart, std::int32_t srcLen, std::int32_t dstLen,
                std::int32_t from, std::int32_t count) {
    // Worked example, 4 source pixels onto 2 from 0: den 4, num 4, step 2 remainder 0, giving 1
    // and 3. Onto 4 from 2: den 8, step 0 remainder 4, start 0 remainder 2, giving 0, 0, 1, 1.
    // Each value stays below srcStart + srcLen since (2i + 1) * srcLen < 2 * dstLen * srcLen for i
    // < dstLen.
    const std::int64_t den = 2 * static_cast<std::int64_t>(dstLen);
    const std::int64_t num = (2 * static_cast<std::int64_t>(from) + 1) * srcLen;
    const std::int64_t stepQuotient = 2 * static_cast<std::int64_t>(srcLen) / den;
    const std::int64_t stepRemainder = 2 * static_cast<std::int64_t>(srcLen) % den;
    std::int64_t quotient = num / den, remainder = num % den;
    // Reused vectors are only resized, so no allocation once they have reached count.
    map.resize(static_cast<std::size_t>(count));
    for (auto& m : map) {
        m = srcStart + static_cast<std::int32_t>(quotient);
        quotient += stepQuotient;
        remainder += stepRemainder;
        if (remainder >= den) {
            remainder -= den;
            ++quotient;
        }
    }
}

// Converts n pixels of a surface row, from column x0 on, to 0x00RRGGBB.
void rowToRgb(const std::uint8_t* row, std::int32_t x0, std::int32_t n, PixelFormat format, std::uint32_t* out) {
    std::int32_t x = x0;
    const std::int32_t end = x0 + n;
    // Example: x0 = 3, n = 6 converts pixel 3 alone, pixels 4 to 7 as two pairs through the row
    // converter, and pixel 8 in the per-pixel loop at the end.
    if (isYuv(format)) {
        // A pair split at either end takes the per-pixel way.
        if ((x & 1) != 0 && x < end) *out++ = toRgb(readPixel(row, x++, format));
        const auto pairs = static_cast<std::size_t>((end - x) / 2);
        // The converter takes the pair's byte start, the output, the pair count and whether the
        // layout is UYVY.
        rows::fastest()(row + static_cast<std::size_t>(x) * 2, out, pairs, format == PixelFormat::uyvy);
        out += 2 * pairs;
        x += static_cast<std::int32_t>(2 * pairs);
    } else if (format == PixelFormat::rgb32) {
        // The display's own words, without their top byte.
        std::memcpy(out, row + static_cast<std::size_t>(x) * 4, static_cast<std::size_t>(n) * 4);
        for (std::int32_t i = 0; i < n; ++i) out[i] &= 0x00FFFFFFu;
        return;
    }
    // Finishes an odd last YUV pixel and does all of rgb565, rgb24 and palette8 one pixel at a
    // time.
    for (; x < end; ++x) *out++ = toRgb(readPixel(row, x, format));
}

// out[i] = from[i * step] for i < n; the step known at compile time where it
// is the common one, so that the loop becomes vector shuffles.
template <std::size_t kStep>
void pickEvery(const std::uint32_t* from, std::uint32_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = from[i * kStep];
}

// The same with the step known only at run time.
void pickEvery(const std::uint32_t* from, std::uint32_t* out, std::size_t n, std::size_t step) {
    for (std::size_t i = 0; i < n; ++i) out[i] = from[i * step];
}

// Buffers a thread keeps for its blits, so that a blit allocates nothing
// once they have grown to its sizes.
struct BlitScratch {
    std::vector<std::int32_t> xs, ys;
    std::vector<std::uint32_t> row;
};

BlitScratch& blitScratch() {
    thread_local BlitScratch scratch;
    return scratch;
}

// This thread's buffers, with the source columns and rows of the clipped
// part of a stretch of srcRect onto dstFull.
BlitScratch& stretchMaps(const Rect& srcRect, const Rect& dstFull, const Rect& clip) {
    BlitScratch& s = blitScratch();
    stretchMap(s.xs, srcRect.left, srcRect.width(), dstFull.width(), clip.left - dstFull.left, clip.width());
    stretchMap(s.ys, srcRect.top, srcRect.height(), dstFull.height(), clip.top - dstFull.top, clip.height());
    return s;
}

// The framebuffer's (mask, value) that matches a key in the display format.
std::pair<std::uint32_t, std::uint32_t> keyMatch(std::uint32_t key, PixelFormat format) {
    switch (format) {
    case PixelFormat::rgb565: {
        const std::uint32_t r = key >> 11 & 31, g = key >> 5 & 63, b = key & 31;
        return {0xF8FCF8, r << 19 | g << 10 | b << 3};
    }
    case PixelFormat::rgb24:
    case PixelFormat::rgb32: return {0xFFFFFF, key & 0xFFFFFF};
    default: return {0, 1};  // never matches: no keying on a palette display
    }
}

// Reads the source rectangle of a surface's memory stretched onto the
// destination rectangle dstFull and hands each pixel inside clip to
// put(row, column, sample).
template <class Put>
void stretch(const std::uint8_t* memory, std::int32_t pitch, PixelFormat format, const Rect& srcRect,
             const Rect& dstFull, const Rect& clip, Put&& put) {
    BlitScratch& s = stretchMaps(srcRect, dstFull, clip);
    for (std::int32_t y = clip.top; y < clip.bottom; ++y) {
        const std::uint8_t* row =
            memory + static_cast<std::size_t>(s.ys[static_cast<std::size_t>(y - clip.top)]) * static_cast<std::size_t>(pitch);
        for (std::int32_t x = clip.left; x < clip.right; ++x)
            put(y, x, readPixel(row, s.xs[static_cast<std::size_t>(x - clip.left)], format));
    }
}

// Converts the source rectangle of a surface's memory, stretched onto the
// destination rectangle dstFull, to 0x00RRGGBB inside clip; rowOut(y) gives
// where row y of the clip goes. Each source row is converted once, however
// many rows it fills, straight into place when the width is kept.
template <class RowOut>
void stretchToRgb(const std::uint8_t* memory, std::int32_t pitch, PixelFormat format, const Rect& srcRect,
                  const Rect& dstFull, const Rect& clip, RowOut&& rowOut) {
    BlitScratch& s = stretchMaps(srcRect, dstFull, clip);
    const auto width = static_cast<std::size_t>(clip.width());
    // The source columns the clip takes are converted as one span, unless
    // the stretch shrinks so far that converting only those taken is cheaper.
    const std::int32_t first = s.xs.front(), span = s.xs.back() - first + 1;
    // With equal widths the source columns are consecutive, so span equals the clip width and a
    // row converts straight into out.
    const bool direct = dstFull.width() == srcRect.width();
    // Example: 1000 source columns onto 100 spans about 990, over 4 * 100, so only the 100 columns
    // taken are read one by one.
    const bool sparse = static_cast<std::size_t>(span) > 4 * width;
    if (!direct && !sparse) s.row.resize(static_cast<std::size_t>(span));
    // A shrink by a whole factor (a D1 picture in a CIF cell: 2) takes every
    // step-th converted pixel: a strided copy rather than a lookup per pixel.
    const std::int32_t step = width > 1 ? s.xs[1] - s.xs[0] : 0;
    // For a whole factor k the columns are first + k * i, so 704 onto 352 gives columns 1, 3, 5
    // and so on, and every second pixel of the span is picked. A single-column clip has step 0 and
    // never counts as whole.
    const bool whole = !direct && !sparse && step > 1 && srcRect.width() == step * dstFull.width();
    const std::uint32_t* previous = nullptr;
    std::int32_t previousRow = -1;
    for (std::int32_t y = clip.top; y < clip.bottom; ++y) {
        const std::int32_t sy = s.ys[static_cast<std::size_t>(y - clip.top)];
        std::uint32_t* out = rowOut(y);
        if (sy == previousRow) {
            std::copy_n(previous, width, out);
            continue;
        }
        const std::uint8_t* row = memory + static_cast<std::size_t>(sy) * static_cast<std::size_t>(pitch);
        if (direct) {
            rowToRgb(row, first, span, format, out);
        } else if (sparse) {
            for (std::size_t i = 0; i < width; ++i) out[i] = toRgb(readPixel(row, s.xs[i], format));
        } else {
            rowToRgb(row, first, span, format, s.row.data());
            if (whole && step == 2) {
                pickEvery<2>(s.row.data(), out, width);
            } else if (whole) {
                pickEvery(s.row.data(), out, width, static_cast<std::size_t>(step));
            } else {
                // Any other stretch looks each column up in the converted span.
                for (std::size_t i = 0; i < width; ++i) out[i] = s.row[static_cast<std::size_t>(s.xs[i] - first)];
            }
        }
        previous = out;
        previousRow = sy;
    }
}

void composeOverlay();

// A primary owns no pixels: it cannot be locked, filled or used as a blit source, and blits onto
// it go to its clipper's window. Offscreen surfaces may run on a caller's memory; overlays
// recompose after each change.
class SurfaceImpl final : public Surface, public std::enable_shared_from_this<SurfaceImpl> {
public:
    SurfaceImpl(Kind kind, PixelFormat format, std::int32_t width, std::int32_t height)
        : kind_(kind), format_(format), width_(width), height_(height) {
        // YUV widths round up to whole pairs: width 5 is 6 pixels, 12 bytes.
        const std::int32_t units = isYuv(format) ? (width + 1) / 2 * 2 : width;
        if (kind == Kind::primary) {
            // Only reported; a primary allocates no memory.
            pitch_ = units * std::max(bytesPerPixel(format), 1);
        } else {
            // Rows are 64-byte aligned, so a caller must honour the pitch.
            pitch_ = (units * bytesPerPixel(format) + 63) / 64 * 64;
            memory_.assign(static_cast<std::size_t>(pitch_) * static_cast<std::size_t>(height), 0);
        }
        // Kept so useMemory(nullptr) can return to the own buffer and its pitch.
        ownPitch_ = pitch_;
        data_ = memory_.data();
    }

    Kind kind() const override { return kind_; }
    PixelFormat format() const override { return format_; }
    std::int32_t width() const override { return width_; }
    std::int32_t height() const override { return height_; }
    std::int32_t pitch() const override {
        std::lock_guard lock(mutex_);
        return pitch_;
    }

    bool isLost() const override {
        std::lock_guard lock(mutex_);
        return lost_;
    }

    // Only marks the surface: its pixels stay, and restore clears the flag without touching them.
    void lose() {
        std::lock_guard lock(mutex_);
        lost_ = true;
    }

    Result restore() override {
        std::lock_guard lock(mutex_);
        lost_ = false;
        return Result::ok;
    }

    // One holder at a time and no waiting: a second lock gets busy until unlock.
    Result lock(Mapping& out) override {
        if (kind_ == Kind::primary) return Result::unsupported;
        std::lock_guard lock(mutex_);
        if (lost_) return Result::lost;
        if (locked_) return Result::busy;
        locked_ = true;
        out = {data_, pitch_};
        return Result::ok;
    }

    // Only offscreen surfaces; the surface keeps just the pointer, which must hold height rows of
    // pitch bytes. A null memory returns to the own buffer, and the swap is refused while locked.
    Result useMemory(std::uint8_t* memory, std::int32_t pitch) override {
        if (kind_ != Kind::offscreen) return Result::unsupported;
        const std::int32_t units = isYuv(format_) ? (width_ + 1) / 2 * 2 : width_;
        // Example: YUY2 width 5 needs a pitch of at least 12.
        if (memory && pitch < units * bytesPerPixel(format_)) return Result::invalid;
        std::lock_guard lock(mutex_);
        if (locked_) return Result::busy;
        data_ = memory ? memory : memory_.data();
        pitch_ = memory ? pitch : ownPitch_;
        return Result::ok;
    }

    Result unlock() override {
        {
            std::lock_guard lock(mutex_);
            if (!locked_) return Result::invalid;
            locked_ = false;
        }
        // Called after the surface mutex is released: composeOverlay takes State::mutex and then
        // this one, and holding this one first would break the lock order.
        if (kind_ == Kind::overlay) composeOverlay();
        return Result::ok;
    }

    Result fill(std::uint32_t value, const Rect* rect) override;
    Result blit(const Rect* dst, Surface& src, const Rect* srcRect) override;

    Result setClipper(std::shared_ptr<Clipper> clipper) override {
        if (kind_ != Kind::primary) return Result::unsupported;
        std::lock_guard lock(mutex_);
        clipper_ = std::move(clipper);
        return Result::ok;
    }

    Result setColorKey(std::uint32_t key) override {
        if (kind_ != Kind::primary) return Result::unsupported;
        std::lock_guard lock(mutex_);
        colorKey_ = key;
        return Result::ok;
    }

    std::optional<std::uint32_t> colorKey() const override {
        std::lock_guard lock(mutex_);
        return colorKey_;
    }

    Result showOverlay(const Rect* srcRect, const Rect& dst, std::optional<std::uint32_t> destKey) override;
    Result hideOverlay() override;

    // For the overlay composition.
    friend void composeOverlay();

private:
    // Draws into the clipper window's framebuffer, clipping dst to it.
    Result blitToWindow(const Rect& dst, const SurfaceImpl& src, const Rect& srcRect);
    // Needs dst fully inside this surface; nothing is clipped.
    Result blitToSurface(const Rect& dst, const SurfaceImpl& src, const Rect& srcRect);

    const Kind kind_;
    const PixelFormat format_;
    const std::int32_t width_;
    const std::int32_t height_;
    // Changes only through useMemory, so readers take it under mutex_.
    std::int32_t pitch_ = 0;  // of the pixels in use
    std::int32_t ownPitch_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> memory_;
    std::uint8_t* data_ = nullptr;  // the pixels: memory_, or the caller's (useMemory)
    bool lost_ = false;
    // While set, fill, blits, useMemory and overlay composition leave the pixels alone.
    bool locked_ = false;
    std::shared_ptr<Clipper> clipper_;
    std::optional<std::uint32_t> colorKey_;
};

// The value's bytes are written lowest first: for RGB formats the first bytesPerPixel of them, and
// for YUV the word covers a pair, even pixels taking bytes 0 and 1 and odd pixels bytes 2 and 3. A
// rectangle starting on an odd column thus keeps the other half's chroma.
Result SurfaceImpl::fill(std::uint32_t value, const Rect* rect) {
    if (kind_ == Kind::primary) return Result::unsupported;
    const Rect r = rect ? *rect : Rect{0, 0, width_, height_};
    // No clipping: a rectangle reaching outside the surface is refused.
    if (!inside(r, width_, height_)) return Result::invalid;
    {
        std::lock_guard lock(mutex_);
        if (lost_) return Result::lost;
        if (locked_) return Result::busy;
        const int bpp = bytesPerPixel(format_);
        std::uint8_t bytes[4];
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        for (std::int32_t y = r.top; y < r.bottom; ++y) {
            std::uint8_t* row = data_ + static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch_);
            for (std::int32_t x = r.left; x < r.right; ++x) {
                if (isYuv(format_)) {
                    // The word covers the pair; each pixel takes its half.
                    std::uint8_t* p = row + static_cast<std::size_t>(x) * 2;
                    const int half = (x & 1) * 2;
                    p[0] = bytes[half];
                    p[1] = bytes[half + 1];
                } else {
                    std::copy_n(bytes, bpp, row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bpp));
                }
            }
        }
    }
    // After the lock is released, for the lock order.
    if (kind_ == Kind::overlay) composeOverlay();
    return Result::ok;
}

// The source must be a non-primary surface of this module, with srcRect inside it. dst is only
// checked for being non-empty here, as a window target clips it while a surface target refuses it
// outside.
Result SurfaceImpl::blit(const Rect* dst, Surface& srcBase, const Rect* srcRect) {
    auto* src = dynamic_cast<SurfaceImpl*>(&srcBase);
    if (!src || src->kind_ == Kind::primary) return Result::unsupported;
    const Rect s = srcRect ? *srcRect : Rect{0, 0, src->width_, src->height_};
    if (!inside(s, src->width_, src->height_)) return Result::invalid;
    const Rect d = dst ? *dst : Rect{0, 0, width_, height_};
    if (!validRect(d)) return Result::invalid;
    Result r = kind_ == Kind::primary ? blitToWindow(d, *src, s) : blitToSurface(d, *src, s);
    if (r == Result::ok && kind_ == Kind::overlay) composeOverlay();
    return r;
}

// dst is in screen coordinates and framebuffer rows are p.width pixels from the client's top left
// corner. The clipper is copied under this surface's mutex, which is released before the window is
// queried. The source mutex is held while drawing so it cannot be locked or repointed mid-read.
Result SurfaceImpl::blitToWindow(const Rect& dst, const SurfaceImpl& src, const Rect& srcRect) {
    std::shared_ptr<Clipper> clipper;
    {
        std::lock_guard lock(mutex_);
        if (lost_) return Result::lost;
        clipper = clipper_;
    }
    // A clipper without a window counts as none.
    if (!clipper || clipper->window() == 0) return Result::noClipper;
    const Handle w = clipper->window();
    auto client = window::clientScreenRect(w);
    if (!client) return Result::invalid;
    auto fb = window::framebuffer(w);
    std::lock_guard lock(src.mutex_);
    if (src.lost_) return Result::lost;
    if (src.locked_) return Result::busy;
    // A window without a framebuffer takes the blit as done.
    if (!fb) return Result::ok;  // nothing to draw into
    fb->modify([&](window::Framebuffer::Pixels& p) {
        // The framebuffer may lag a resize of the window: clip to both.
        Rect area = intersect(*client, {client->left, client->top, client->left + p.width, client->top + p.height});
        const Rect clip = intersect(dst, area);
        if (!validRect(clip)) return;
        stretchToRgb(src.data_, src.pitch_, src.format_, srcRect, dst, clip, [&](std::int32_t y) {
            return p.data + static_cast<std::size_t>(y - client->top) * static_cast<std::size_t>(p.width) +
                   static_cast<std::size_t>(clip.left - client->left);
        });
    });
    return Result::ok;
}

Result SurfaceImpl::blitToSurface(const Rect& dst, const SurfaceImpl& src, const Rect& srcRect) {
    // Allowed: same format, YUV onto RGB (converted per sample), and either YUV packing onto the
    // other. Different RGB formats, or RGB onto YUV, are refused.
    if (!inside(dst, width_, height_)) return Result::invalid;
    const bool convert = isYuv(src.format_) ? !isYuv(format_) : false;
    if (src.format_ != format_ && !convert && !(isYuv(src.format_) && isYuv(format_))) return Result::unsupported;
    // std::lock takes both mutexes without deadlock whatever order two threads ask; a self-blit
    // locks once, as std::mutex is not recursive.
    std::unique_lock<std::mutex> a(mutex_, std::defer_lock), b;
    if (&src == this) {
        a.lock();
    } else {
        b = std::unique_lock<std::mutex>(src.mutex_, std::defer_lock);
        std::lock(a, b);
    }
    if (lost_ || src.lost_) return Result::lost;
    if (locked_ || src.locked_) return Result::busy;
    // A blit within one surface reads a copy, so overlapping areas come out
    // as if read before written.
    std::vector<std::uint8_t> copy;
    if (&src == this) copy.assign(data_, data_ + static_cast<std::size_t>(pitch_) * static_cast<std::size_t>(height_));
    const std::uint8_t* from = &src == this ? copy.data() : src.data_;
    stretch(from, src.pitch_, src.format_, srcRect, dst, dst, [&](std::int32_t y, std::int32_t x, const Sample& px) {
        std::uint8_t* row = data_ + static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch_);
        // Chroma of a target pair comes from its even pixel, or from an odd pixel starting dst:
        // with dst.left = 3, pixel 3 writes chroma into pair 2-3, pixel 4 into pair 4-5, and pixel
        // 5 writes only its Y.
        writePixel(row, x, format_, px, (x & 1) == 0 || x == dst.left);
    });
    return Result::ok;
}

// Only one overlay is shown at a time: showing another replaces it in State, and the next
// composition clears the windows the old one covered.
Result SurfaceImpl::showOverlay(const Rect* srcRect, const Rect& dst, std::optional<std::uint32_t> destKey) {
    if (kind_ != Kind::overlay) return Result::unsupported;
    const Rect s = srcRect ? *srcRect : Rect{0, 0, width_, height_};
    if (!inside(s, width_, height_) || !validRect(dst)) return Result::invalid;
    if (isLost()) return Result::lost;
    {
        auto& st = state();
        std::lock_guard lock(st.mutex);
        // The overlay is kept alive by its owner; a released one vanishes.
        st.overlay = weak_from_this();
        st.overlaySrc = s;
        st.overlayDst = dst;
        st.overlayKey = destKey;
    }
    composeOverlay();
    return Result::ok;
}

// Hides only if this surface is the one on show, but recomposes either way.
Result SurfaceImpl::hideOverlay() {
    if (kind_ != Kind::overlay) return Result::unsupported;
    {
        auto& st = state();
        std::lock_guard lock(st.mutex);
        if (st.overlay.lock().get() == this) st.overlay.reset();
    }
    composeOverlay();
    return Result::ok;
}

// Lays the overlay on show onto the overlay planes of the windows it covers
// and takes it off those it no longer covers.
void composeOverlay() {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    auto overlay = st.overlay.lock();
    std::vector<Handle> covered;
    if (overlay) {
        // The key is matched in the configured display depth, not in the overlay's own format.
        const auto match = st.overlayKey ? std::optional(keyMatch(*st.overlayKey, formatOfDepth(st.config.bitsPerPixel)))
                                         : std::nullopt;
        std::lock_guard surfaceLock(overlay->mutex_);
        // Its holder is writing the pictures: its unlock lays them on anew.
        if (overlay->locked_) return;
        for (Handle h : window::windows()) {
            auto client = window::clientScreenRect(h);
            auto fb = window::framebuffer(h);
            if (!client || !fb || overlay->lost_) continue;
            const Rect over = intersect(*client, st.overlayDst);
            if (!validRect(over)) continue;
            covered.push_back(h);
            fb->setOverlayKey(match);
            fb->modify([&](window::Framebuffer::Pixels& p) {
                std::fill_n(p.overlay, static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), 0u);
                const Rect clip = intersect(over, {client->left, client->top, client->left + p.width, client->top + p.height});
                if (!validRect(clip)) return;
                auto rowAt = [&](std::int32_t y) {
                    return p.overlay + static_cast<std::size_t>(y - client->top) * static_cast<std::size_t>(p.width) +
                           static_cast<std::size_t>(clip.left - client->left);
                };
                stretchToRgb(overlay->data_, overlay->pitch_, overlay->format_, st.overlaySrc, st.overlayDst,
                             clip, rowAt);
                // Overlay pixels are marked as present.
                for (std::int32_t y = clip.top; y < clip.bottom; ++y) {
                    std::uint32_t* row = rowAt(y);
                    // Zeroed pixels keep a top byte of 0, so the plane tells overlay pixels from
                    // empty ones.
                    for (std::int32_t x = 0; x < clip.width(); ++x) row[x] |= 0xFF000000u;
                }
            });
        }
    }
    for (Handle h : st.overlayWindows) {
        if (std::find(covered.begin(), covered.end(), h) != covered.end()) continue;
        if (auto fb = window::framebuffer(h)) {
            fb->modify([](window::Framebuffer::Pixels& p) {
                std::fill_n(p.overlay, static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), 0u);
            });
        }
    }
    st.overlayWindows = std::move(covered);
}

}  // namespace

// YUV formats store 4 bytes per pair, 2 per pixel; a value outside the enumeration gives 0.
int bytesPerPixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::palette8: return 1;
    case PixelFormat::rgb565: return 2;
    case PixelFormat::rgb24: return 3;
    case PixelFormat::rgb32: return 4;
    case PixelFormat::yuy2:
    case PixelFormat::uyvy: return 2;
    }
    return 0;
}

bool isYuv(PixelFormat format) { return format == PixelFormat::yuy2 || format == PixelFormat::uyvy; }

std::uint32_t yuvToRgb(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // Studio-range BT.601 in 8-bit fixed point: Y 235 with U and V at 128 gives c = 219 and (298 *
    // 219 + 128) >> 8 = 255 in each channel, white; Y 16 gives 0, black. Out-of-range sums are
    // clamped.
    const int c = y - 16, d = u - 128, e = v - 128;
    const std::uint32_t r = clamp8((298 * c + 409 * e + 128) >> 8);
    const std::uint32_t g = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
    const std::uint32_t b = clamp8((298 * c + 516 * d + 128) >> 8);
    return r << 16 | g << 8 | b;
}

// An invalid config is refused and the previous one stays; resetTestConfig applies a default
// TestConfig through the same checks.
bool setTestConfig(const TestConfig& config) {
    const int bits = config.bitsPerPixel;
    if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || config.screenWidth <= 0 || config.screenHeight <= 0)
        return false;
    auto& st = state();
    std::lock_guard lock(st.mutex);
    st.config = config;
    return true;
}

TestConfig testConfig() {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    return st.config;
}

void resetTestConfig() { setTestConfig({}); }

// Any non-positive side resets both to 0, so displayMode falls back to the configured size.
void setRealScreenSize(std::int32_t width, std::int32_t height) {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    const bool valid = width > 0 && height > 0;
    st.realWidth = valid ? width : 0;
    st.realHeight = valid ? height : 0;
}

// Holds State::mutex while each surface takes its own, in the lock order; only surfaces still
// alive are counted.
int loseAllSurfaces() {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    int lost = 0;
    for (auto& weak : st.surfaces)
        if (auto s = weak.lock()) {
            s->lose();
            ++lost;
        }
    return lost;
}

// Only a live window handle is kept; a clipper whose window is 0 makes blits onto its primary
// return noClipper.
Result Clipper::setWindow(Handle window) {
    if (!window::isWindow(window)) return Result::invalid;
    std::lock_guard lock(mutex_);
    window_ = window;
    return Result::ok;
}

Handle Clipper::window() const {
    std::lock_guard lock(mutex_);
    return window_;
}

namespace {

// Expired links are pruned on each creation, so the list grows only with surfaces alive.
std::shared_ptr<Surface> track(std::shared_ptr<SurfaceImpl> surface) {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    std::erase_if(st.surfaces, [](const auto& weak) { return weak.expired(); });
    st.surfaces.push_back(surface);
    return surface;
}

// Larger surfaces than this are refused, as a card's memory would.
constexpr std::int64_t kMaxSurfacePixels = 8192LL * 8192LL;

// The product is taken in 64 bits: 8192 x 8192 passes, 8193 x 8192 is refused, and no product of
// two 32-bit sides overflows.
bool sizeOk(std::int32_t width, std::int32_t height) {
    return width > 0 && height > 0 && static_cast<std::int64_t>(width) * height <= kMaxSurfacePixels;
}

bool yuvOffered(PixelFormat format, const TestConfig& config) {
    return (format == PixelFormat::yuy2 && config.yuy2) || (format == PixelFormat::uyvy && config.uyvy);
}

}  // namespace

std::unique_ptr<Device> Device::create() {
    if (testConfig().createFails) return nullptr;
    return std::unique_ptr<Device>(new Device());
}

// Accepts 0 or a live window and stores nothing.
Result Device::setCooperativeLevel(Handle window) {
    return window == 0 || window::isWindow(window) ? Result::ok : Result::invalid;
}

std::uint32_t Device::capabilities() const {
    return testConfig().overlay ? kCapOverlay | kCapOverlayColorKey | kCapOverlayStretch : 0;
}

std::vector<std::uint32_t> Device::fourCCs() const {
    const TestConfig c = testConfig();
    std::vector<std::uint32_t> out;
    if (c.yuy2) out.push_back(kFourCCYuy2);
    if (c.uyvy) out.push_back(kFourCCUyvy);
    return out;
}

// A real screen size, once set, wins over the configured one; depth and format always come from
// the config.
DisplayMode Device::displayMode() const {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    const TestConfig& c = st.config;
    const bool real = st.realWidth > 0;
    return {real ? st.realWidth : c.screenWidth, real ? st.realHeight : c.screenHeight, c.bitsPerPixel,
            formatOfDepth(c.bitsPerPixel)};
}

std::optional<Rect> Device::clientScreenRect(Handle window) const { return window::clientScreenRect(window); }

// Takes the display's size and format at creation and is not limited by sizeOk.
std::shared_ptr<Surface> Device::createPrimary() {
    const DisplayMode m = displayMode();
    return track(std::make_shared<SurfaceImpl>(Surface::Kind::primary, m.format, m.width, m.height));
}

std::shared_ptr<Clipper> Device::createClipper() { return std::make_shared<Clipper>(); }

// RGB surfaces only in the display's own format, never palette8; YUV only in a packing the config
// offers.
std::shared_ptr<Surface> Device::createOffscreen(std::int32_t width, std::int32_t height, PixelFormat format) {
    const TestConfig c = testConfig();
    const bool offered = isYuv(format) ? yuvOffered(format, c)
                                       : format == formatOfDepth(c.bitsPerPixel) && format != PixelFormat::palette8;
    if (!offered || !sizeOk(width, height)) return nullptr;
    return track(std::make_shared<SurfaceImpl>(Surface::Kind::offscreen, format, width, height));
}

// Only when the config offers overlays, and only in an offered YUV packing.
std::shared_ptr<Surface> Device::createOverlay(std::int32_t width, std::int32_t height, PixelFormat format) {
    const TestConfig c = testConfig();
    if (!c.overlay || !isYuv(format) || !yuvOffered(format, c) || !sizeOk(width, height)) return nullptr;
    return track(std::make_shared<SurfaceImpl>(Surface::Kind::overlay, format, width, height));
}

}  // namespace platform::display
