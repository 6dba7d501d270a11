// Logos and the mosaic of the encoder channel: the logo's planes built and
// handed to the DSP piece by piece through its upload window, each piece
// acknowledged over the "R44Message" event; the mosaic rectangle clamped to
// the picture.
#include "encode/encode_settings.h"
#include "image/logo_cut.h"

#include "common/log.h"
#include "image/picture.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace r44 {

namespace {

// The colour key (red in bits 0-7) as the DSP's Y, U, V bytes; each term is
// truncated on its own and the sums wrap as bytes.
std::uint32_t KeyToYuv(std::uint32_t key) {
    // Example: white 0xFFFFFF gives Y 235, U 128, V 128 (0xEB8080); pure red 0x0000FF gives Y 81,
    // U 90, V 240.
    const int r = static_cast<int>(key & 0xFF), g = static_cast<int>(key >> 8 & 0xFF),
              b = static_cast<int>(key >> 16 & 0xFF);
    const int y = 16 + 65 * r / 255 + 129 * g / 255 + 25 * b / 255;
    const int u = 128 + 112 * b / 255 - 38 * r / 255 - 74 * g / 255;
    const int v = 128 + 112 * r / 255 - 94 * g / 255 - 18 * b / 255;
    return static_cast<std::uint32_t>(y & 0xFF) << 16 | static_cast<std::uint32_t>(u & 0xFF) << 8 |
           static_cast<std::uint32_t>(v & 0xFF);
}

}  // namespace

// Only stores the values; the next SetLogo converts the key and sends both. Any translucent value
// other than 0 or 1 becomes 1.
int CEncodeChannel::SetLogoDisplayMode(std::uint32_t colourKey, int translucent) {
    logoColourKey = colourKey;
    logoTranslucent = translucent == 0 || translucent == 1 ? translucent : 1;
    return 1;
}

// The picture a logo lies in: D1 on a D1 DSP, and on the large boards with
// a full-width format.
static void LogoLimits(const CEncodeChannel& e, int* width, int* height) {
    *width = e.pictureWidth;
    *height = e.pictureHeight;
    const int format = e.pictureFormat;
    if (e.OnD1Dsp() || (e.LargeBoard() && (format == 3 || format == 4))) {
        *width = 704;
        *height = Library().lines;
    }
}

// Only the right and bottom edges are compared. Example on a 704-wide picture: x 600 with width
// 120 reaches 720 and gives 1.
int LogoOutsidePicture(const CEncodeChannel& e, int x, int y, int width, int height) {
    int w = 0, h = 0;
    LogoLimits(e, &w, &h);
    return x + width > w || y + height > h;
}

// Holds the DSP lock for the whole upload. The rectangle is cut to the picture first, and the logo
// record and mask set from the cut stay even when a later step returns 0.
int CEncodeChannel::SetLogo(int x, int y, int width, int height, const std::uint8_t* picture, int index,
                            int planeMode) {
    if (width <= 0 || height <= 0 || !picture || index < 0 || index > 3) return 0;
    std::unique_lock lock = setup.dspLock ? std::unique_lock(*setup.dspLock) : std::unique_lock<std::mutex>();
    int limitW = 0, limitH = 0;
    LogoLimits(*this, &limitW, &limitH);
    const LogoCut cut = CutLogo(x, y, width, height, limitW, limitH);
    if (cut.empty()) {
        AppendLogLine("SetLogo Error, Channel=%d", {localChannel + 1});
        return 0;
    }
    x = cut.x;
    y = cut.y;
    const int w = cut.width, h = cut.height;
    const std::size_t n = cut.pixels();
    logo = Logo{x, y, w, h, static_cast<int>(3 * n), planeMode & 7, index};
    UpdateLogoMask();

    std::vector<std::uint8_t> planes[3];
    try {
        auto& slot = logoSlots[static_cast<std::size_t>(index)];
        slot.assign(kLogoSlotBytes, 0);
        CopyCutLogo(picture, width, height, cut, slot.data());
        // Plane 0 is the cut logo packed to 4:2:2, at 2 bytes a pixel. Planes 1 and 2 are built
        // only when bit 1 or 2 of planeMode is set. They are the 6n-byte buffer that DoubleLogo444
        // fills and the 4:2:2 packing of its 2w x 2h output. Example: a 64 x 32 cut gives 4096,
        // 12288 and 16384 bytes.
        planes[0].resize(2 * n);
        PackLogo444To422(slot.data(), w, h, planes[0].data());
        if (planeMode & 6) {
            planes[1].resize(6 * n);
            std::vector<std::uint8_t> doubled(12 * n);
            DoubleLogo444(slot.data(), planes[1].data(), doubled.data(), w, h);
            planes[2].resize(8 * n);
            PackLogo444To422(doubled.data(), 2 * w, 2 * h, planes[2].data());
        }
    } catch (const std::bad_alloc&) {
        AppendLogLine("SetLogo Error, Channel=%d", {localChannel + 1});
        return 0;
    }

    const std::uint32_t key = KeyToYuv(logoColourKey);
    // On a D1 DSP the position and size are sent doubled: x 10, y 20 go as 20 | 40 << 16.
    const int scale = OnD1Dsp() ? 2 : 1;
    const int slotEvent = setup.eventSlot;
    for (int i = 0; i < 3; ++i) {
        if (!(planeMode >> i & 1) || planes[i].empty()) continue;
        const auto size = static_cast<std::uint32_t>(planes[i].size());
        const std::uint32_t position = static_cast<std::uint32_t>(x * scale) | static_cast<std::uint32_t>(y * scale) << 16;
        const std::uint32_t extent = static_cast<std::uint32_t>(w * scale) | static_cast<std::uint32_t>(h * scale) << 16;
        // The fourth word holds the index over the 24-bit YUV key. The fifth holds the
        // translucency, the plane number in bits 8-15 and only the low 16 bits of the size. The
        // DSP must answer on the slot event before any bytes go.
        bool ok = Send(SET_LOGO, position, extent, static_cast<std::uint32_t>(index) << 24 | key,
                       static_cast<std::uint32_t>(logoTranslucent) + (static_cast<std::uint32_t>(i) << 8) +
                           ((size & 0xFFFF) << 16)) == 1 &&
                  DspWaitEvent(device, slotEvent) == LINK_OK;
        // Each piece is written to the upload window, signalled, and acknowledged on the same
        // event before the next; the last piece takes the remainder. The first failure ends the
        // loop, and later planes are not sent.
        for (std::uint32_t at = 0; ok && at < size; at += kUploadPiece) {
            const std::uint32_t piece = std::min(kUploadPiece, size - at);
            ok = R44Drv_WriteBytes(device, piece, kUploadWindow, planes[i].data() + at) == LINK_OK &&
                 DspSignalEvent(device, slotEvent) == LINK_OK && DspWaitEvent(device, slotEvent) == LINK_OK;
        }
        if (!ok) {
            AppendLogLine("SetLogo Error, Channel=%d", {localChannel + 1});
            return 0;
        }
    }
    return 1;
}

// The local mask is updated before the message; the Send result is not checked and 1 is always
// returned.
int CEncodeChannel::EnableLogo(int on, int index) {
    logoEnabled = on != 0;
    UpdateLogoMask();
    Send(ENABLE_LOGO, static_cast<std::uint32_t>(on), static_cast<std::uint32_t>(index));
    return 1;
}

void CEncodeChannel::UpdateLogoMask() {
    if (stream) stream->ring.SetLogoMask(logoEnabled, logo.x, logo.y, logo.width, logo.height);
}

int MosaicOutsidePicture(const CEncodeChannel& e, int right, int bottom) {
    const int w = e.OnD1Dsp() ? 704 : e.pictureWidth.load();
    const int h = e.OnD1Dsp() ? Library().lines.load() : e.pictureHeight.load();
    return right > w || bottom > h;
}

int CEncodeChannel::SetMosaic(int on, int left, int top, int right, int bottom) {
    mosaicGiven = Mosaic{on, left, top, right, bottom};
    int width = pictureWidth, height = pictureHeight;
    if (OnD1Dsp()) {
        const int lines = Library().lines;
        width = 704;
        height = lines;
        // On a D1 DSP the coordinates are doubled, and bit 30 set in left or top puts that edge at
        // 0.
        left = (left & 0x40000000) ? 0 : 2 * left;
        top = (top & 0x40000000) ? 0 : 2 * top;
        right *= 2;
        bottom *= 2;
        if (left > 702 && left != 704) left = 0;
        if (top > lines) top = 0;
    }
    if (left < 0 || left > width) left = 0;
    if (top < 0 || top > height) top = 0;
    // left is aligned down to 8, and a width or height outside 1..128 becomes 128. Both are
    // clipped to the picture, and the width is rounded down to 8. Example on 352 x 288: (13, 10,
    // 100, 400) becomes (8, 10, 96, 138).
    left &= ~7;
    if (right - left < 1 || right - left > 128) right = left + 128;
    if (bottom - top < 1 || bottom - top > 128) bottom = top + 128;
    right = std::min(right, width);
    bottom = std::min(bottom, height);
    right = left + ((right - left) & ~7);
    mosaic = Mosaic{on, left, top, right, bottom};
    if (stream) stream->ring.SetMosaicMask(on != 0, left, top, right, bottom);
    Send(SET_MOSAIC, static_cast<std::uint32_t>(on),
         static_cast<std::uint32_t>(left) | static_cast<std::uint32_t>(top) << 16,
         static_cast<std::uint32_t>(right) | static_cast<std::uint32_t>(bottom) << 16);
    return 1;
}

}  // namespace r44
