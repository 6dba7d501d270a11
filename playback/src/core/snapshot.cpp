// Snapshots: the picture a port shows, or one its caller hands over, written
// as a BMP file.
#include <mutex>

#include "bmp.h"
#include "play_port.h"

namespace r26 {

namespace {

// Bits per pixel of the BMP written for a picture of the output format as
// it is (YUY2 pictures are converted to 24 bits first); 0 for others.
int bmpBitsOf(std::int32_t format) {
    switch (format) {
        case VIDEO_OUT_YUY2:
        case VIDEO_OUT_RGB24:
            return 24;
        case VIDEO_OUT_RGB32:
            return 32;
        case VIDEO_OUT_RGB565:
            return 16;
        default:
            return 0;
    }
}

std::int32_t bytesPerPixelOf(std::int32_t format) {
    switch (format) {
        case VIDEO_OUT_YUY2:
        case VIDEO_OUT_RGB565:
            return 2;
        case VIDEO_OUT_RGB24:
            return 3;
        case VIDEO_OUT_RGB32:
            return 4;
        default:
            return 0;
    }
}

// The path with the number before its extension: "C:\\snap\\a.bmp", 2 gives
// "C:\\snap\\a2.bmp"; a name without extension gets the number at its end.
std::string numberedPath(const std::string& path, std::int32_t number) {
    const std::size_t nameAt = path.find_last_of("\\/");
    const std::size_t dot = path.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (nameAt == std::string::npos || dot > nameAt);
    const std::size_t at = hasExtension ? dot : path.size();
    return path.substr(0, at) + std::to_string(number) + path.substr(at);
}

}  // namespace

std::vector<std::uint8_t> PlayPort::encodeBmp(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                              std::size_t pitch, std::int32_t format) const {
    const bmp::Picture picture{pixels, width, height, pitch};
    if (format != VIDEO_OUT_YUY2) return bmp::encode(picture, bmpBitsOf(format));
    std::vector<std::uint8_t> rgb = bmp::yuy2ToBgr24(picture);
    // Every half-size picture is written at the full size, a wider one
    // (704 columns) reduced to it like a narrower one is enlarged. NTSC
    // pictures go to 352 x 240, their own full size: 288 rows would stretch
    // them by a fifth.
    const std::int32_t fullHeight = palFlag_ ? kFullHeightPal : kFullHeightNtsc;
    const bool enlarge = halfSize_ && (width != kFullWidth || height != fullHeight);
    if (!enlarge) return bmp::encode({rgb.data(), width, height, static_cast<std::size_t>(width) * 3}, 24);
    rgb = bmp::enlargeBgr24(rgb, width, height, kFullWidth, fullHeight);
    return bmp::encode({rgb.data(), kFullWidth, fullHeight, static_cast<std::size_t>(kFullWidth) * 3}, 24);
}

bool PlayPort::snapShot(const std::string& path) {
    if (path.empty() || path.size() > kMaxPathLength) {
        setError(R26_ERR_PARA);
        return false;
    }
    snapPath_ = path;
    if (!playing_ || bmpBitsOf(outputFormat_) == 0) return false;
    std::vector<std::uint8_t> bytes;
    {
        // The play thread decodes into the picture under the port lock.
        std::lock_guard lock(portLock_);
        if (picture_.empty() || !pictureValid_) {
            setError(R26_ERR_NO_FRAME);
            return false;
        }
        const auto pitch = static_cast<std::size_t>(bytesPerPixel_) * static_cast<std::size_t>(width_);
        bytes = encodeBmp(picture_.data(), width_, height_, pitch, outputFormat_);
    }
    if (!bmp::writeFile(path, bytes)) {
        setError(R26_ERR_CREATE_BMP);
        return false;
    }
    return true;
}

bool PlayPort::snapFileEx(std::int32_t count, const std::string& path) {
    std::lock_guard lock(snapMutex_);
    if (count <= 0) {
        snapSeriesOn_ = false;
        return true;
    }
    // Room for the number the name gets.
    if (path.empty() || path.size() + 10 > kMaxPathLength) {
        setError(R26_ERR_PARA);
        return false;
    }
    snapSeriesPath_ = path;
    snapSeriesCount_ = count;
    snapSeriesDone_ = 0;
    snapSeriesOn_ = true;
    return true;
}

void PlayPort::writeSeriesPicture() {
    std::lock_guard lock(snapMutex_);
    if (!snapSeriesOn_ || picture_.empty()) return;
    const auto pitch = static_cast<std::size_t>(bytesPerPixel_) * static_cast<std::size_t>(width_);
    const std::string path = numberedPath(snapSeriesPath_, snapSeriesDone_ + 1);
    if (!bmp::writeFile(path, encodeBmp(picture_.data(), width_, height_, pitch, outputFormat_))) {
        // A series that cannot be written ends rather than failing on every picture.
        setError(R26_ERR_CREATE_BMP);
        snapSeriesOn_ = false;
        return;
    }
    if (++snapSeriesDone_ >= snapSeriesCount_) snapSeriesOn_ = false;
}

bool PlayPort::convertToBmp(const std::uint8_t* picture, std::uint32_t size, std::int32_t width,
                            std::int32_t height, std::int32_t format, const std::string& path) {
    // The size is not read: callers hand over what the display callback gave
    // them, width x height (pixels, not bytes). The picture is width x height
    // pixels of the format.
    (void)size;
    const std::int32_t bpp = bytesPerPixelOf(format);
    const bool goodPicture = width > 0 && height > 0 && bpp > 0;
    if (path.empty() || !picture || !goodPicture || format == VIDEO_OUT_RGB24) {
        setError(R26_ERR_PARA);
        return false;
    }
    const auto pitch = static_cast<std::size_t>(width) * static_cast<std::size_t>(bpp);
    if (!bmp::writeFile(path, encodeBmp(picture, width, height, pitch, format))) {
        setError(R26_ERR_CREATE_BMP);
        return false;
    }
    return true;
}

}  // namespace r26
