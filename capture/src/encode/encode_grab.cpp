// Still pictures out of the DSP's grab area: one grab per DSP at a time, the
// picture-ready event reset before the request so that a late answer to an
// earlier grab is never taken for this one, the planar picture packed, the
// overlays drawn in and, on request, unpacked again.
#include "encode/encode_settings.h"

#include "image/builtin_pictures.h"
#include "common/log.h"
#include "image/osd.h"
#include "image/picture.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace r44 {

namespace {

// Dark: at five points (lines 144, 288 and 432 of a PAL frame's 1,408-byte
// packed lines) the luma is at most 96 and both chroma values 80..176.
bool PictureIsDark(const PictureDescriptor& p) {
    static constexpr int kPoints[5][2] = {{144, 176}, {144, 528}, {288, 352}, {432, 176}, {432, 528}};
    for (const auto& point : kPoints) {
        if (point[0] >= p.height || point[1] + 2 >= p.pitch) return false;
        const std::uint8_t* at = p.pixels + static_cast<std::size_t>(point[0]) * static_cast<std::size_t>(p.pitch) +
                                 static_cast<std::size_t>(point[1]);
        const int u = at[0], y = at[1], v = at[2];
        if (y > 96 || u < 80 || u > 176 || v < 80 || v > 176) return false;
    }
    return true;
}

std::atomic<bool> gGrabBusy[kDspTable];

// The busy flag of a DSP for the time of one grab.
class GrabTurn {
public:
    explicit GrabTurn(int dsp) : flag_(dsp >= 0 && dsp < kDspTable ? &gGrabBusy[dsp] : nullptr) {
        held_ = flag_ && !flag_->exchange(true);
    }
    ~GrabTurn() {
        if (held_) *flag_ = false;
    }
    explicit operator bool() const { return held_; }
    GrabTurn(const GrabTurn&) = delete;
    GrabTurn& operator=(const GrabTurn&) = delete;

private:
    std::atomic<bool>* flag_;
    bool held_ = false;
};

}  // namespace

int CEncodeChannel::GetPicture(std::uint8_t* buffer, int* size, int layout, CPreviewChannel* preview) {
    if (!buffer || !size) return 0;
    *size = 0;
    GrabTurn turn(device ? device->dspIndex : -1);
    if (!turn) return 0;
    std::unique_lock lock = setup.dspLock ? std::unique_lock(*setup.dspLock) : std::unique_lock<std::mutex>();
    ResetPictureReady();
    Send(GET_PICTURE);
    if (!WaitPictureReady(100)) {
        AppendLogLine("wait tmmanSendMsg GET_PICTURE timeout, channel=%d", {localChannel + 1});
        return 0;
    }
    const int lines = Library().lines;
    const std::uint8_t* area = setup.pictureArea;
    int width = 0, height = 0;
    switch (pictureFormat.load()) {
    case 0:
        width = 352;
        height = lines / 2;
        PackPlanar422Strided(area, buffer, width, height, 352, 2 * width);
        break;
    case 2:
        width = 704;
        height = lines / 2;
        PackPlanar422Field(area, buffer, width, lines, 704, 2 * width);
        break;
    case 3:
    case 4:
        width = 704;
        height = lines;
        PackPlanar422Strided(area, buffer, width, height, 704, 2 * width);
        break;
    default: return 1;
    }
    PictureDescriptor picture;
    picture.kind = 1;
    picture.width = width;
    picture.height = height;
    picture.pixels = buffer;
    picture.pitch = 2 * width;
    if (timeOsd && preview) preview->DrawTimeOsd(picture, osdLineCount);
    if (layout == 0) UnpackUyvyInPlace(buffer, width, height);
    *size = 2 * width * height;
    return 1;
}

int CEncodeChannel::GetPictureEx(std::uint8_t* buffer, int* size, int layout, CPreviewChannel* preview) {
    if (!buffer || !size) return 0;
    *size = 0;
    GrabTurn turn(device ? device->dspIndex : -1);
    if (!turn) return 0;
    std::unique_lock lock = setup.dspLock ? std::unique_lock(*setup.dspLock) : std::unique_lock<std::mutex>();
    ResetPictureReady();
    Send(GET_PICTURE_EX);
    if (!preview) return 1;
    if (!WaitPictureReady(200)) {
        AppendLogLine("wait tmmanSendMsg GET_PICTURE timeout, channel=%d", {localChannel + 1});
        return 0;
    }
    if (OnD1Dsp()) return 1;
    const int lines = Library().lines;
    // The DSP's frame is 720 wide: its middle 704 columns are the picture.
    const std::uint8_t* y = setup.pictureArea;
    const std::uint8_t* u = y + 720 * static_cast<std::size_t>(lines);
    const std::uint8_t* v = u + 360 * static_cast<std::size_t>(lines);
    for (int r = 0; r < lines; ++r) {
        std::uint8_t* out = buffer + static_cast<std::size_t>(r) * 1408;
        const std::uint8_t* yr = y + static_cast<std::size_t>(r) * 720 + 8;
        const std::uint8_t* ur = u + static_cast<std::size_t>(r) * 360 + 4;
        const std::uint8_t* vr = v + static_cast<std::size_t>(r) * 360 + 4;
        for (int p = 0; p < 352; ++p) {
            out[4 * p] = ur[p];
            out[4 * p + 1] = yr[2 * p];
            out[4 * p + 2] = vr[p];
            out[4 * p + 3] = yr[2 * p + 1];
        }
    }
    PictureDescriptor picture;
    picture.kind = 1;
    picture.width = 704;
    picture.height = lines;
    picture.pixels = buffer;
    picture.pitch = 1408;
    // The video-lost picture goes over a dark picture of a channel whose
    // input is lost, between the mosaic and the logo.
    const std::vector<std::uint8_t>* lost = nullptr;
    if (Library().videoLostDrawing && videoLost != 0) {
        const auto& prepared = PreparedVideoLostPicture(static_cast<int>(Library().videoLostMode.load()));
        if (!prepared.empty()) lost = &prepared;
    }
    preview->DrawOverlays(picture, lost ? lost->data() : nullptr);
    if (timeOsd && preview) preview->DrawTimeOsd(picture, osdLineCount);
    if (layout == 0) UnpackUyvyInPlace(buffer, 704, lines);
    *size = 1408 * lines;
    return 1;
}

// The preview's mosaic and its current logo over a 704 x lines packed
// picture (the logo prepared for drawing on first use).
void CPreviewChannel::DrawOverlays(const PictureDescriptor& picture, const std::uint8_t* videoLost) {
    std::lock_guard lock(overlayMutex);
    if (mosaicState.on) DrawMosaicOnPicture(mosaicState.position, mosaicState.size, 16 | 16 << 16, picture);
    if (videoLost && PictureIsDark(picture)) {
        const int y = Library().lines == 480 ? kVideoLostYNtsc : kVideoLostYPal;
        DrawLogoOnPicture(static_cast<std::uint32_t>(kVideoLostX) | static_cast<std::uint32_t>(y) << 16,
                          static_cast<std::uint32_t>(kVideoLostWidth) | static_cast<std::uint32_t>(kVideoLostHeight) << 16,
                          0, videoLost, picture, true);
    }
    if (!logoOn) return;
    PreviewLogo& logo = logos[static_cast<std::size_t>(currentLogo)];
    if (logo.picture.empty()) return;
    const int w = static_cast<int>(logo.size & 0xFFFF), h = static_cast<int>(logo.size >> 16);
    if (logo.prepared.empty()) {
        const std::size_t n = static_cast<std::size_t>(logo.width) * static_cast<std::size_t>(logo.height);
        std::vector<std::uint8_t> planes = logo.picture;
        if (w != logo.width) {
            // Kept in D1 pixels: a CIF logo is drawn at twice its size.
            std::vector<std::uint8_t> work(6 * n);
            planes.assign(12 * n, 0);
            DoubleLogo444(logo.picture.data(), work.data(), planes.data(), logo.width, logo.height);
        }
        const std::size_t m = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        logo.prepared.assign(4 * m, 0);
        PrepareKeyedLogo(planes.data(), planes.data() + m, planes.data() + 2 * m, logo.colourKey, w, h, true,
                         logo.prepared.data());
    }
    DrawLogoOnPicture(logo.position, logo.size, static_cast<std::uint32_t>(logo.translucent), logo.prepared.data(),
                      picture, true);
}

}  // namespace r44
