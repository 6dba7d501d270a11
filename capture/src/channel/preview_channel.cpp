// A channel's preview: its rectangle of the video surface, what its DSP
// delivers for it (a picture at window size, or a full picture the host
// scales down by column and row tables), the slot queue between the DSP's
// messages and the copy thread, and the drawing of one picture into the
// surface. Also the video input settings, which go to the DSP that
// digitises the channel.
#include "image/builtin_pictures.h"
#include "channel/channel_objects.h"
#include "common/log.h"
#include "image/osd.h"
#include "channel/preview_memory.h"

#include <algorithm>
#include <cstring>

namespace r44 {

namespace clk = platform::clock;

CPreviewChannel::~CPreviewChannel() {
    StopAudio();
    Stop();
}

// ---- video input ----------------------------------------------------------------

int CPreviewChannel::SendInput(std::uint32_t command, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                               std::uint32_t a4) {
    // The second DSP of a D1 pair digitises nothing: its first DSP does, on
    // its channels 2 and 3.
    const bool partner = d1PairFlag == 2 && inputDevice && inputDevice != device;
    // On the second DSP of a D1 pair the message goes to the first DSP, and the channel moves up
    // by 2. For example, local channel 1 becomes channel 3 there. On any other DSP the message
    // goes to this channel's own device and number.
    R44DrvDevice* target = partner ? inputDevice : device;
    const std::uint32_t channel = static_cast<std::uint32_t>(localChannel + (partner ? 2 : 0));
    // The channel number sits in the top byte of the command word. For example, command 0x11 for
    // channel 2 is sent as 0x02000011.
    const std::uint32_t message[5] = {command | channel << 24, a1, a2, a3, a4};
    // Returns 1 only when a target device exists and DspSendMsg reports LINK_OK. With no device it
    // returns 0 and sends nothing.
    return target && DspSendMsg(target, message) == LINK_OK ? 1 : 0;
}

// Unlike SendInput, this never redirects to the partner DSP. It always addresses this channel's
// own device and local channel.
int CPreviewChannel::SendOwn(std::uint32_t command, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                             std::uint32_t a4) {
    const std::uint32_t message[5] = {command | static_cast<std::uint32_t>(localChannel) << 24, a1, a2, a3, a4};
    return device && DspSendMsg(device, message) == LINK_OK ? 1 : 0;
}

// The settings are stored before sending, so they are kept even when the send fails. The method
// returns 1 either way. Negative values reach the DSP as their unsigned two's-complement bit
// patterns.
int CPreviewChannel::SetVideoPara(int b, int c, int s, int h) {
    brightness = b;
    contrast = c;
    saturation = s;
    hue = h;
    SendInput(SET_VIDEO_PARA, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c),
              static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(h));
    return 1;
}

int CPreviewChannel::SetVideoClip(int value, int mode) {
    // Out-of-range input is not rejected: a clip value outside 0..20 becomes 15 and a mode outside
    // 0..3 becomes 4. For example, SetVideoClip(25, 1) sends 15 and 1.
    if (value < 0 || value > 20) value = 15;
    if (mode < 0 || mode > 3) mode = 4;
    clipValue = value;
    clipMode = mode;
    SendInput(SET_VIDEO_CLIP, static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(mode));
    return 1;
}

int CPreviewChannel::SetVideoSharp(int on) {
    // Only 1 switches sharpening on. Any other value, such as 2 or -1, is stored and sent as 0.
    on = on == 1 ? 1 : 0;
    sharpness = on;
    SendInput(SET_VIDEO_SHARP, static_cast<std::uint32_t>(on));
    return 1;
}

int CPreviewChannel::SetNightFilter(int on) {
    on = on == 1 ? 1 : 0;
    nightFilter = on;
    // The filter runs on the DSP that encodes the channel.
    SendOwn(SET_NIGHT_FILTER, static_cast<std::uint32_t>(on));
    return 1;
}

// ---- preview on a rectangle -----------------------------------------------------------

int CPreviewChannel::StartOnRect(Area area) {
    // previewMutex is the lock that Stop, GrabFromPreview and DrawPicture also take. Starting a
    // preview that is already on returns 0 and keeps the first rectangle.
    std::lock_guard lock(previewMutex);
    if (previewOn) return 0;
    const int lines = Library().lines;
    needsPlacement = true;
    // The rectangle is inclusive and is clamped to at most 704 columns and `lines` rows from its
    // top-left corner. For example, left 100 with right 900 becomes right 803.
    area.right = std::min(area.right, area.left + 703);
    area.bottom = std::min(area.bottom, area.top + lines - 1);
    source = area;
    const int width = area.width(), height = area.height();
    // The DSP delivers a full picture as-is only when the rectangle is exactly 704 by `lines`.
    fullPicture = width == 704 && height == lines;
    scaled = false;
    columns.clear();
    chromaColumns.clear();
    rows.clear();
    // Host scaling is chosen when the rectangle exceeds a quarter picture in both dimensions, or
    // in area. With 576 lines, 400x300 is scaled. 352x288 is not, because its area 101,376 equals
    // the limit, so the DSP delivers it at window size.
    if (!fullPicture && ((width > 352 && height > lines / 2) || width * height > 352 * lines / 2)) {
        scaled = true;
        // The target width is rounded down to a multiple of 4, and the height is rounded up to
        // even but capped at `lines`. For example, 403x301 gives 400x302.
        targetWidth = width & ~3;
        targetHeight = std::min((height + 1) & ~1, lines);
        const int b = targetWidth, half = b / 2;
        // Entry i-1 is the rounded last source column of the i-th of b equal spans, so each table
        // ends on the last column, chroma pair or row. With b = 400, columns[0] = 904/400 - 1 = 1
        // and columns[399] = 703.
        for (int i = 1; i <= b; ++i) columns.push_back((704 * i + b / 2) / b - 1);
        for (int i = 1; i <= half; ++i) chromaColumns.push_back((352 * i + half / 2) / half - 1);
        for (int i = 1; i <= targetHeight; ++i) rows.push_back((lines * i + targetHeight / 2) / targetHeight - 1);
    }
    // The work buffer is sized for a whole packed picture: 704 pixels at 2 bytes gives 1408 bytes
    // per row.
    if (fullPicture || scaled) work.resize(static_cast<std::size_t>(1408) * static_cast<std::size_t>(lines));
    framesSinceStart = 0;
    // A value-initialised placement has placed false. While that holds, DrawPicture and
    // GrabFromPreview draw nothing.
    placement = {};
    ClearSlots();
    previewOn = true;
    return 1;
}

void CPreviewChannel::Stop() {
    std::lock_guard lock(previewMutex);
    if (!previewOn) return;
    previewOn = false;
    lastStop = clk::tickCount();
    // The DSP is told to stop with the channel both in the command's top byte and as the argument.
    SendOwn(STOP_PREVIEW, static_cast<std::uint32_t>(localChannel));
    ClearSlots();
    framesSinceStart = 0;
    placement = {};
}

// ---- slot queue -------------------------------------------------------------------------

void CPreviewChannel::FrameReady(std::uint32_t slot) {
    // Both counters are updated even when the picture is dropped below. GrabFromPreview uses
    // lastPreviewSlot to pick its bank and needs previewFrames to be nonzero.
    lastPreviewSlot = slot;
    ++previewFrames;
    {
        std::lock_guard lock(slotMutex_);
        // The queue is an 8-entry ring. A picture is queued only into an entry whose state is -1,
        // and TakeSlot and ClearSlots reset entries to their default value. When the reader is a
        // full lap behind, the write entry still holds an undrawn picture, so nothing is
        // overwritten.
        SlotEntry& e = slots_[slotWrite_ % 8];
        if (e.state == -1) {
            e = {1, slot};
            slotWrite_ = (slotWrite_ + 1) % 8;
            return;
        }
    }
    // Full: the picture is dropped and its buffers given back to the DSP.
    ReleaseSlotWords(slot);
}

// Only peeks at the read entry. The read index moves only in TakeSlot, so the slot stays queued
// until the reader takes it.
bool CPreviewChannel::ReadySlot(std::uint32_t* slot) {
    std::lock_guard lock(slotMutex_);
    const SlotEntry& e = slots_[slotRead_ % 8];
    if (e.state != 1) return false;
    *slot = e.value;
    return true;
}

void CPreviewChannel::TakeSlot() {
    std::lock_guard lock(slotMutex_);
    // The entry is cleared and the read index advanced without checking the state, so TakeSlot
    // should follow a successful ReadySlot.
    slots_[slotRead_ % 8] = {};
    slotRead_ = (slotRead_ + 1) % 8;
}

void CPreviewChannel::ClearSlots() {
    {
        std::lock_guard lock(slotMutex_);
        slots_.fill({});
        slotWrite_ = slotRead_ = 0;
    }
    // Pictures announced and not drawn hold their banks: the DSP writes no
    // bank whose word is not cleared, so they are given back (every word up
    // to the newest picture announced), else the preview stays dark.
    if (const std::uint32_t newest = lastPreviewSlot; newest != 0) ReleaseSlotWords(newest);
}

bool CPreviewChannel::ReleaseSlotWords(std::uint32_t slot) {
    // Each channel has three words, 12 bytes apart, starting at kPreviewSlotWords. For example,
    // local channel 2 starts 24 bytes in.
    const std::uint32_t address = kPreviewSlotWords + 12 * static_cast<std::uint32_t>(localChannel);
    std::uint32_t words[3] = {};
    // Returns false with no device or when the read fails. The results of the writes are not
    // checked.
    if (!device || R44Drv_ReadMem(device, 3, address, words) != LINK_OK) return false;
    const std::uint32_t zero = 0;
    for (std::uint32_t i = 0; i < 3; ++i)
        if (words[i] != 0 && words[i] <= slot) R44Drv_WriteMem(device, 1, address + 4 * i, &zero);
    return true;
}

// ---- drawing -----------------------------------------------------------------------------

void CPreviewChannel::DrawTimeOsd(const PictureDescriptor& picture, int count) {
    // Nothing is drawn for a count of zero or less, and at most 8 lines are drawn.
    if (count <= 0) return;
    const bool ntsc = Library().videoStandard == kNtsc;
    // A picture counts as D1 when it is wider than 352 or taller than one field (240 or 288 rows).
    // This picks the OSD table, and the format index is 0 for CIF PAL, 1 for CIF NTSC, 2 for D1
    // PAL and 3 for D1 NTSC.
    const bool d1 = picture.width > 352 || picture.height > (ntsc ? 240 : 288);
    std::lock_guard lock(overlayMutex);
    DrawOsdOnPicture(d1 ? osdD1.data() : osdCif.data(), picture, std::min(count, 8), (d1 ? 2 : 0) + (ntsc ? 1 : 0),
                     Library().timeOfDay());
}

namespace {

// Describes a packed 4:2:2 picture at 2 bytes per pixel with no row padding: the pitch is twice
// the width.
PictureDescriptor Packed(std::uint8_t* pixels, int width, int height) {
    PictureDescriptor p;
    p.kind = 1;
    p.width = width;
    p.height = height;
    p.pixels = pixels;
    p.pitch = 2 * width;
    return p;
}

// Swaps the bytes of each pair: UYVY <-> YUY2.
void SwapPairs(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
    // With an odd byte count, the last byte of `to` is not written.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const std::uint8_t a = from[i], b = from[i + 1];
        to[i] = b;
        to[i + 1] = a;
    }
}

// One scaled buffer per drawing thread. It is reused from call to call and is outside
// previewMutex's data.
thread_local std::vector<std::uint8_t> tScaled;

}  // namespace

// The vertical filter used for the 704x`lines` UYVY picture depends on the library's
// d1VerticalFilter setting. Overlays are drawn after the conversion, with the video-lost picture
// only when that drawing is on and the prepared picture for the current mode is not empty.
void CPreviewChannel::ConvertFull(const std::uint8_t* from, std::uint8_t* out, bool videoLost) {
    const int lines = Library().lines;
    if (Library().d1VerticalFilter == 1)
        ConvertD1ToUyvyInterpolated(out, from, lines);
    else
        ConvertD1ToUyvyBlended(out, from, lines);
    const std::vector<std::uint8_t>* lost = nullptr;
    if (Library().videoLostDrawing && videoLost) {
        const auto& prepared = PreparedVideoLostPicture(static_cast<int>(Library().videoLostMode.load()));
        if (!prepared.empty()) lost = &prepared;
    }
    DrawOverlays(Packed(out, 704, lines), lost ? lost->data() : nullptr);
}

int CPreviewChannel::GrabFromPreview(std::uint8_t* buffer, const std::uint8_t* memory, std::size_t memoryBytes,
                                     bool videoLost, int osdCount) {
    // Grabs the newest full preview picture into the caller's buffer as UYVY with the time OSD
    // drawn on it, and returns 1 on success.
    std::lock_guard lock(previewMutex);
    const int lines = Library().lines;
    // Returns 0 on a D1 pair and while preview is off, resetting or unplaced. It also returns 0
    // for a window-size placement, for a rectangle under a quarter picture, and before any picture
    // has been announced.
    if (d1PairFlag || !previewOn || resetting || !placement.placed || !placement.full || source.width() < 352 ||
        source.height() < lines / 2 || previewFrames == 0)
        return 0;
    // The bank is the newest announced slot modulo 3. For example, slot 7 reads from bank 1, at
    // 0x195000 plus placement.offset.
    const std::size_t start = static_cast<std::size_t>(lastPreviewSlot % 3) * kPreviewBank + placement.offset;
    if (!memory || start + placement.bytes > memoryBytes) return 0;
    ConvertFull(memory + start, buffer, videoLost);
    DrawTimeOsd(Packed(buffer, 704, lines), osdCount);
    return 1;
}

bool CPreviewChannel::DrawPicture(int bank, const DrawTarget& t) {
    std::lock_guard lock(previewMutex);
    if (!previewOn || resetting || !placement.placed) return false;
    // The first two calls after a start or stop draw nothing and return false. framesSinceStart
    // counts them, and the third call draws.
    if (framesSinceStart < 2) {
        ++framesSinceStart;
        return false;
    }
    const int lines = Library().lines;
    const std::size_t start = static_cast<std::size_t>(bank) * kPreviewBank + placement.offset;
    // Only what lies inside the preview memory is read.
    if (!t.memory || !t.surface || start + placement.bytes > t.memoryBytes) return false;
    const std::uint8_t* from = t.memory + start;
    // A D1 pair DSP delivers planar 4:2:2 or already-packed rows. Other DSPs deliver planar
    // pictures that the host converts.
    const bool d1Dsp = d1PairFlag != 0;
    const int osdCount = osdOn ? osdLineCount : 0;
    PictureDescriptor picture;
    if (placement.full) {
        // Resized here as well, because StartOnRect allocates the full-size buffer only for full
        // or scaled rectangles.
        work.resize(static_cast<std::size_t>(1408) * static_cast<std::size_t>(lines));
        picture = Packed(work.data(), 704, lines);
        if (d1Dsp)
            ConvertPlanar422ToUyvy(work.data(), from, 704, lines);
        else
            ConvertFull(from, work.data(), t.videoLost);
        // The time OSD is drawn on the full-size picture, so on a scaled preview it is reduced
        // together with the picture.
        DrawTimeOsd(picture, osdCount);
        if (scaled && targetWidth > 0 && !rows.empty()) {
            // Reduced by the tables: columns for luma, chroma columns for
            // the pairs' U and V, rows.
            const int pairs = targetWidth / 2;
            // Each scaled row holds targetWidth pixels at 2 bytes. `rows` has targetHeight
            // entries.
            tScaled.resize(static_cast<std::size_t>(targetWidth) * 2 * rows.size());
            for (std::size_t r = 0; r < rows.size(); ++r) {
                const std::uint8_t* in = work.data() + static_cast<std::size_t>(rows[r]) * 1408;
                std::uint8_t* out = tScaled.data() + r * static_cast<std::size_t>(targetWidth) * 2;
                for (int k = 0; k < pairs; ++k) {
                    const int c = chromaColumns[static_cast<std::size_t>(k)];
                    const int y0 = columns[static_cast<std::size_t>(2 * k)], y1 = columns[static_cast<std::size_t>(2 * k + 1)];
                    // In UYVY, pair c holds U at byte 4c and V at byte 4c+2, and pixel y has its
                    // luma at byte 2y+1. For targetWidth 400 and k = 0, this takes chroma pair 1
                    // and luma columns 1 and 3.
                    out[4 * k] = in[4 * c];
                    out[4 * k + 1] = in[2 * y0 + 1];
                    out[4 * k + 2] = in[4 * c + 2];
                    out[4 * k + 3] = in[2 * y1 + 1];
                }
            }
            picture = Packed(tScaled.data(), targetWidth, static_cast<int>(rows.size()));
        }
    } else {
        // The DSP's window picture is used at an even width, and its pitch comes from the low 16
        // bits of pitchWord, counted in pixels.
        const int w = placement.width & ~1, h = placement.height;
        const int pitch = static_cast<int>(placement.pitchWord & 0xFFFF);
        work.resize(static_cast<std::size_t>(w) * 2 * static_cast<std::size_t>(h));
        picture = Packed(work.data(), w, h);
        if (d1Dsp) {
            // Packed as delivered, in the surface's byte order.
            for (int r = 0; r < h; ++r) {
                // Source rows are pitch pixels of 2 bytes apart. Destination rows are packed at w
                // pixels.
                const std::uint8_t* in = from + static_cast<std::size_t>(r) * static_cast<std::size_t>(pitch) * 2;
                std::uint8_t* out = work.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(w) * 2;
                if (t.yuy2)
                    SwapPairs(out, in, static_cast<std::size_t>(w) * 2);
                else
                    std::memcpy(out, in, static_cast<std::size_t>(w) * 2);
            }
        } else {
            // The Y plane is followed by U and then V, and each plane spans its height rounded up
            // to a multiple of 4, with chroma rows half the pitch. For example, h = 143 and pitch
            // 176 put U at 25,344 bytes and V at 38,016.
            const std::size_t rowsRounded = static_cast<std::size_t>((h + 3) & ~3);
            const std::uint8_t* y = from;
            const std::uint8_t* u = y + static_cast<std::size_t>(pitch) * rowsRounded;
            const std::uint8_t* v = u + static_cast<std::size_t>(pitch / 2) * rowsRounded;
            for (int r = 0; r < h; ++r)
                ActiveImageKernels().rowToUyvy(y + static_cast<std::size_t>(r) * pitch,
                                               u + static_cast<std::size_t>(r) * (pitch / 2),
                                               v + static_cast<std::size_t>(r) * (pitch / 2), nullptr, nullptr, nullptr,
                                               work.data() + static_cast<std::size_t>(r) * w * 2, w);
        }
        DrawTimeOsd(picture, osdCount);
    }
    // Into the surface at the channel's rectangle (x even), inside both.
    const int dx = source.left & ~1, dy = source.top;
    // A rectangle whose corner lies outside the surface draws nothing. It still returns true, as a
    // drawn picture does.
    if (dx < 0 || dy < 0 || dx >= t.width || dy >= t.height) return true;
    // The copy width is limited by the picture, the rest of the surface and the rectangle, then
    // rounded down to even. For example, dx 600 on a 720-wide surface copies 120 pixels.
    const int cw = std::min({picture.width, t.width - dx, source.right + 1 - dx}) & ~1;
    const int ch = std::min({picture.height, t.height - dy, source.height()});
    if (cw <= 0 || ch <= 0) return true;
    for (int r = 0; r < ch; ++r) {
        const std::uint8_t* in = picture.pixels + static_cast<std::size_t>(r) * static_cast<std::size_t>(picture.pitch);
        // t.pitch is in bytes, and the x offset is 2 bytes per pixel.
        std::uint8_t* out = t.surface + static_cast<std::size_t>(dy + r) * static_cast<std::size_t>(t.pitch) +
                            static_cast<std::size_t>(dx) * 2;
        if (t.yuy2)
            SwapPairs(out, in, static_cast<std::size_t>(cw) * 2);
        else
            std::memcpy(out, in, static_cast<std::size_t>(cw) * 2);
    }
    return true;
}

}  // namespace r44
