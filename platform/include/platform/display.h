// Display devices, surfaces, clippers and overlays.
//
// The libraries draw decoded pictures into their callers' windows the way a
// video card's 2-D interface lets them: they make a device, a primary surface
// (the screen), a clipper bound to a window, off-screen surfaces in a YUV or
// the display's RGB format, and stretch parts of those onto the primary. Here
// the screen is made of the registered windows' framebuffers: a blit onto the
// primary lands in the clipper's window's framebuffer, clipped to its client
// area, and the toolkit paints that framebuffer (tests read it).
//
// One implementation serves users and tests; the display mode and the
// driver's abilities are configurable (setTestConfig), and a test can lose
// every surface at once.
//
// Colours. YUY2 (bytes Y0 U Y1 V) and UYVY (U Y0 V Y1) pixels are converted
// to RGB with the BT.601 studio-range integer formula, c = Y - 16,
// d = U - 128, e = V - 128:
//   R = clamp((298c + 409e + 128) >> 8)
//   G = clamp((298c - 100d - 208e + 128) >> 8)
//   B = clamp((298c + 516d + 128) >> 8)
// RGB surfaces hold 5-6-5 words (16 bits), B G R bytes (24 bits) or
// 0x00RRGGBB words (32 bits); 16-bit values widen by bit replication.
//
// Stretching is nearest-neighbour: destination pixel x of a w-wide
// destination takes source pixel left + (2x + 1) * sw / (2w) (likewise for
// rows), computed on the whole destination rectangle before clipping.
//
// Thread safety: every object may be used from any thread. A locked surface
// refuses blits and fills (busy) until it is unlocked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/window.h"

namespace platform::display {

using window::Handle;
using window::Rect;

enum class Result {
    ok,
    lost,         // the surface was lost; restore it
    busy,         // the surface is locked
    invalid,      // bad argument: unknown window, rectangle outside the surface, format mismatch
    unsupported,  // the device cannot do this (format, overlay, conversion)
    noClipper,    // a blit onto the primary needs a clipper bound to a window
};

enum class PixelFormat { palette8, rgb565, rgb24, rgb32, yuy2, uyvy };

int bytesPerPixel(PixelFormat format);
bool isYuv(PixelFormat format);

// FourCC codes as the driver lists them.
constexpr std::uint32_t fourCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}
inline constexpr std::uint32_t kFourCCYuy2 = fourCC('Y', 'U', 'Y', '2');
inline constexpr std::uint32_t kFourCCUyvy = fourCC('U', 'Y', 'V', 'Y');

// Bits of the driver's overlay capability word. A driver that can show
// overlays sets all three.
inline constexpr std::uint32_t kCapOverlay = 0x00000001;
inline constexpr std::uint32_t kCapOverlayColorKey = 0x00000100;
inline constexpr std::uint32_t kCapOverlayStretch = 0x00000200;

struct DisplayMode {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int bitsPerPixel = 0;  // 8, 16, 24 or 32
    PixelFormat format = PixelFormat::rgb32;
};

// What the display offers. The defaults are a 1024 x 768 screen at 32 bits
// per pixel with overlays and both YUV formats.
struct TestConfig {
    std::int32_t screenWidth = 1024;
    std::int32_t screenHeight = 768;
    int bitsPerPixel = 32;
    bool yuy2 = true;
    bool uyvy = true;
    bool overlay = true;
    bool createFails = false;  // Device::create gives nothing
};
// False (and nothing changes) for a depth other than 8, 16, 24 or 32 or a
// screen size that is not positive.
bool setTestConfig(const TestConfig& config);
TestConfig testConfig();
// Back to the defaults.
void resetTestConfig();
// The size of the real screen the windows are shown on (the Qt layer gives
// its primary screen's): the display's mode takes it instead of the test
// setting's, so the primary surface covers the whole screen. A size that is
// not positive forgets it (back to the test setting).
void setRealScreenSize(std::int32_t width, std::int32_t height);
// Marks every existing surface lost (as a mode change or a locked screen
// does); each must be restored before it can be used again. Returns how
// many it found (a test's witness that the loss reached them, whoever
// restores them next).
int loseAllSurfaces();

class Clipper;

// Where a locked surface's pixels are: rows of `pitch` bytes. The address
// stays the same for the surface's life, restores included, unless its
// pixels are moved to the caller's memory (useMemory).
struct Mapping {
    std::uint8_t* data = nullptr;
    std::int32_t pitch = 0;
};

class Surface {
public:
    enum class Kind { primary, offscreen, overlay };

    virtual ~Surface() = default;
    virtual Kind kind() const = 0;
    virtual PixelFormat format() const = 0;
    virtual std::int32_t width() const = 0;
    virtual std::int32_t height() const = 0;
    virtual std::int32_t pitch() const = 0;

    virtual bool isLost() const = 0;
    // Gives a lost surface back its memory (contents undefined; here kept).
    virtual Result restore() = 0;

    // Off-screen and overlay surfaces only.
    virtual Result lock(Mapping& out) = 0;
    virtual Result unlock() = 0;

    // Off-screen surfaces only: from now on the surface's pixels are the
    // caller's memory, rows of `pitch` bytes (at least the surface's width in
    // pixels), as a surface made over client memory; its own memory stays
    // as it was, and nullptr goes back to it. So a picture held in memory is
    // blitted where it lies, with no copy into the surface first. The caller
    // keeps the memory alive and unchanged by others while the surface uses it.
    // Busy while locked; invalid for a pitch that is too short.
    virtual Result useMemory(std::uint8_t* memory, std::int32_t pitch) = 0;

    // Fills a rectangle (nullptr: all) with a value in the surface's format:
    // for YUV formats the 32-bit word covers a pixel pair (little-endian),
    // for RGB formats its low bytes are one pixel.
    virtual Result fill(std::uint32_t value, const Rect* rect = nullptr) = 0;

    // Stretches the source rectangle of src (nullptr: all of it) into the
    // destination rectangle (nullptr: all of this surface; on the primary:
    // screen coordinates). Onto the primary it lands in the attached
    // clipper's window, converted to its framebuffer. Between surfaces the
    // formats must match, except that YUV and RGB sources convert to RGB.
    virtual Result blit(const Rect* dst, Surface& src, const Rect* srcRect) = 0;

    // Primary only.
    virtual Result setClipper(std::shared_ptr<Clipper> clipper) = 0;
    // The destination colour key, in the display's format; primary only.
    virtual Result setColorKey(std::uint32_t key) = 0;
    virtual std::optional<std::uint32_t> colorKey() const = 0;

    // Overlay only: shows the source rectangle (nullptr: all) over the screen
    // rectangle dst, seen where the screen's pixels equal destKey (a value in
    // the display's format; nullopt: everywhere). Only one overlay shows at a
    // time. The picture follows the overlay surface's changes.
    virtual Result showOverlay(const Rect* srcRect, const Rect& dst, std::optional<std::uint32_t> destKey) = 0;
    virtual Result hideOverlay() = 0;
};

// Clips blits onto the primary to a window's client area.
class Clipper {
public:
    // Binds the clipper to a window; an unknown window is refused (invalid).
    Result setWindow(Handle window);
    Handle window() const;

private:
    mutable std::mutex mutex_;
    Handle window_ = 0;
};

class Device {
public:
    // A device of its own for the caller; nullptr when the display cannot be
    // had.
    static std::unique_ptr<Device> create();

    // Normal cooperative level for a window (0: no window); an unknown
    // window is refused.
    Result setCooperativeLevel(Handle window);
    // The driver's overlay capability word (kCap...).
    std::uint32_t capabilities() const;
    std::vector<std::uint32_t> fourCCs() const;
    DisplayMode displayMode() const;
    // The screen's position of a window's client area, as far as the
    // libraries need it.
    std::optional<Rect> clientScreenRect(Handle window) const;

    std::shared_ptr<Surface> createPrimary();
    std::shared_ptr<Clipper> createClipper();
    // Off-screen surface in YUY2, UYVY or the display's RGB format; nullptr
    // when the driver lacks the format (or the size is not positive).
    std::shared_ptr<Surface> createOffscreen(std::int32_t width, std::int32_t height, PixelFormat format);
    // Overlay surface in YUY2 or UYVY; nullptr without overlay support.
    std::shared_ptr<Surface> createOverlay(std::int32_t width, std::int32_t height, PixelFormat format);

private:
    Device() = default;
};

// The conversion the blits use (see the top of this file): 0x00RRGGBB.
std::uint32_t yuvToRgb(std::uint8_t y, std::uint8_t u, std::uint8_t v);

}  // namespace platform::display
