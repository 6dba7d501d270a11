// What the encoder side keeps on a channel's preview: the logos and the
// mosaic in D1 pixels and the OSD switch, for the preview's drawing and the
// full-picture grab.
#include "channel/channel_objects.h"
#include "image/logo_cut.h"
#include "image/osd.h"

#include <algorithm>
#include <cstring>

namespace r44 {

// Clips the logo to the channel's picture, 704 by the frame's lines on a D1 pair and 352 by half
// of them otherwise. It then stores the cut part in slot index. It returns 0, changing nothing,
// for a bad size, null picture, index outside 0..3 or a cut that leaves nothing.
int CPreviewChannel::SetLogo(int x, int y, int width, int height, const std::uint8_t* picture, int index,
                             std::uint32_t colourKey, int translucent) {
    if (width <= 0 || height <= 0 || !picture || index < 0 || index > 3) return 0;
    const int lines = Library().lines;
    const int limitW = d1PairFlag ? 704 : 352, limitH = d1PairFlag ? lines : lines / 2;
    const LogoCut cut = CutLogo(x, y, width, height, limitW, limitH);
    if (cut.empty()) return 0;
    x = cut.x;
    y = cut.y;
    const int w = cut.width, h = cut.height;
    // Kept in D1 pixels: a CIF channel's logo counts twice.
    const int scale = d1PairFlag ? 1 : 2;
    std::lock_guard lock(overlayMutex);
    PreviewLogo& logo = logos[static_cast<std::size_t>(index)];
    // Packed as x in the low 16 bits and y in the high 16, scaled to D1. For a CIF logo cut at
    // 100, 50 this is 200 | 100 << 16.
    logo.position = static_cast<std::uint32_t>(x * scale) | static_cast<std::uint32_t>(y * scale) << 16;
    logo.size = static_cast<std::uint32_t>(w * scale) | static_cast<std::uint32_t>(h * scale) << 16;
    logo.colourKey = colourKey;
    logo.translucent = translucent;
    logo.width = w;
    logo.height = h;
    // A zeroed buffer of 3 bytes per pixel of the cut, which CopyCutLogo fills from the caller's
    // full-size picture.
    logo.picture.assign(3 * cut.pixels(), 0);
    CopyCutLogo(picture, width, height, cut, logo.picture.data());
    // Any prepared form belonged to the old picture, so it is dropped.
    logo.prepared.clear();
    return 1;
}

int CPreviewChannel::EnableLogo(int on, int index) {
    std::lock_guard lock(overlayMutex);
    logoOn = on != 0;
    // The on switch is one for all logos; an index outside 0..3 selects slot 0 or 3 instead of
    // failing.
    currentLogo = std::clamp(index, 0, 3);
    return 1;
}

int CPreviewChannel::SetMosaic(int on, int left, int top, int right, int bottom) {
    const int lines = Library().lines;
    // Input is in CIF pixels and is doubled to D1. Left 10 and right 60 give x 20 and width 100.
    int x = 2 * left, y = 2 * top, w = 2 * (right - left), h = 2 * (bottom - top);
    // An out-of-range position falls back to 0 rather than refusing the mosaic.
    if (x >= 704 || x < 0) x = 0;
    if (y >= lines || y < 0) y = 0;
    // An inverted rectangle gives size 0, and sizes are capped at 256.
    w = std::clamp(w, 0, 256);
    h = std::clamp(h, 0, 256);
    std::lock_guard lock(overlayMutex);
    mosaicState.on = on;
    mosaicState.position = static_cast<std::uint32_t>(x) | static_cast<std::uint32_t>(y) << 16;
    mosaicState.size = static_cast<std::uint32_t>(w) | static_cast<std::uint32_t>(h) << 16;
    return 1;
}

int CPreviewChannel::SetOsd(bool on) {
    osdOn = on;
    return 1;
}

}  // namespace r44

namespace r44 {

namespace {

// How many cells a time placeholder stands for (0: not a placeholder).
int PlaceholderCells(std::uint16_t code) {
    switch (code) {
    case 1: return 4;
    case 3:
    case 5:
    case 7:
    case 9:
    case 11:
    case 13:
    case 24: return 2;
    case 16:
    case 19: return 3;
    default: return 0;
    }
}

}  // namespace

// Builds CIF and D1 glyph lines from up to 8 caller lines, each laid out as x, y, codes, 0, and
// stores them with a grey text colour. It turns the OSD on. A null line among the first count
// returns 0 before anything changes.
int CPreviewChannel::SetOsdLines(std::uint32_t brightness, int size, int mode, int count,
                                 const std::uint16_t* const* lines, bool ntsc) {
    count = std::clamp(count, 0, 8);
    for (int l = 0; l < count; ++l)
        if (!lines || !lines[l]) return 0;
    const int frameLines = Library().lines;
    // Any size outside 0..4 becomes 2.
    if (size < 0 || size > 4) size = 2;
    {
        std::lock_guard lock(overlayMutex);
        osdSize = size;
    }
    // One line as the glyph builder takes it: x, y, codes, 0.
    std::array<std::array<std::uint16_t, kOsdLineCodes + 3>, 8> cif{}, d1{};
    std::array<const std::uint16_t*, 8> cifLines{}, d1Lines{};
    for (int l = 0; l < count; ++l) {
        const std::uint16_t* line = lines[l];
        // An x above 703 becomes 0; otherwise x is rounded down to a multiple of 8, so 37 becomes
        // 32.
        int x = line[0] > 703 ? 0 : line[0] & ~7;
        int y = line[1] >= frameLines ? 0 : line[1];
        int out = 0, cells = 0;
        for (int i = 0; i < kOsdLineCodes && line[2 + i] != 0; ++i) {
            const std::uint16_t code = line[2 + i];
            const int placeholder = PlaceholderCells(code);
            // Each cell is 16 pixels wide. A code with the top bit set takes two cells and a
            // placeholder takes its own count.
            const int n = placeholder ? placeholder : (code & 0x8000) ? 2 : 1;
            // Codes stop where the line would pass 704: from x 640, four cells fit exactly and a
            // fifth would reach 720.
            if (x + 16 * (cells + n) > 704) break;
            // A placeholder expands into that many consecutive codes (code, code + 1, ...), but a
            // two-cell code takes one slot.
            if (out + (placeholder ? placeholder : 1) > kOsdLineCodes) break;
            if (placeholder)
                for (int k = 0; k < placeholder; ++k) cif[l][2 + out++] = static_cast<std::uint16_t>(code + k);
            else
                cif[l][2 + out++] = (code & 0x8000) ? code : static_cast<std::uint16_t>(code & 0xFF);
            cells += n;
        }
        cif[l][2 + out] = 0;
        // The fit check used x in D1 pixels. The stored x and y are kept inside the CIF picture
        // and then doubled for D1.
        if (x > 351) x = 336;
        if (y >= frameLines / 2) y = frameLines / 2 - 16;
        cif[l][0] = static_cast<std::uint16_t>(x);
        cif[l][1] = static_cast<std::uint16_t>(y);
        d1[l] = cif[l];
        d1[l][0] = static_cast<std::uint16_t>(2 * x);
        d1[l][1] = static_cast<std::uint16_t>(2 * y);
        cifLines[l] = cif[l].data();
        d1Lines[l] = d1[l].data();
    }
    std::uint8_t colour[3] = {};
    const std::uint32_t grey = brightness & 0xFF;
    ColorRefToYCbCr(grey | grey << 8 | grey << 16, colour);
    std::lock_guard lock(overlayMutex);
    // Cleared first so that records past count from an earlier call do not stay.
    osdCif = {};
    osdD1 = {};
    BuildOsdLines(cifLines.data(), osdCif.data(), 0, count);
    BuildOsdLines(d1Lines.data(), osdD1.data(), 2, count);
    for (auto* set : {&osdCif, &osdD1})
        for (int l = 0; l < count; ++l) {
            OsdLineRecord& r = (*set)[static_cast<std::size_t>(l)];
            std::copy(colour, colour + 3, r.textColour);
            r.backgroundMode = static_cast<std::uint8_t>(mode);
        }
    osdLineCount = count;
    osdNtsc = ntsc;
    osdOn = true;
    return 1;
}

}  // namespace r44
