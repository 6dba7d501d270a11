// Still pictures on the utility port: one key frame of a file, decoded and
// drawn into a window without playing, with every object made for it
// released afterwards.
#include <cstring>
#include <optional>

#include "play_port.h"

namespace r26 {

namespace {

// Key frame payloads larger than this are not shown.
constexpr std::uint32_t kStillMaxPayload = 102400;

}  // namespace

// Each failure returns false before the window or the regions are touched, so a file that cannot
// be opened or whose head cannot be read changes nothing here.
bool PlayPort::openStill(FileReader& f, const std::string& path, R26_HWND window) {
    if (path.empty() || !f.open(path) || !readHead(f)) return false;
    displayWindow_ = window;
    {
        std::lock_guard displayLock(displayMutex_);
        resetRegions();  // the whole picture
        regions_[0].window = window;
        regions_[0].enabled = true;
    }
    return true;
}

bool PlayPort::showStillPack(const FileReader& f, std::uint64_t offset) {
    std::uint8_t head[kVideoHeadWithTimeLength + 4];
    // A pack is accepted only if minRead_ bytes of head can be read at the offset and they start
    // with the video tag; an offset that lands elsewhere gives false.
    if (f.readAt(offset, head, minRead_) < minRead_ || readLe32(head) != kVideoTag) return false;
    const std::uint32_t length = readLe32(head + pack::Length);
    // Empty payloads and those over kStillMaxPayload are refused before the buffer is allocated,
    // so a corrupt length cannot ask for a huge vector.
    if (length == 0 || length > kStillMaxPayload) return false;
    std::vector<std::uint8_t> payload(length);
    if (f.readAt(offset + headLen_, payload.data(), length) < length) return false;
    // The display and play objects are made only once the whole payload has been read.
    if (!makeDisplay() || !setUpPlay()) return false;
    DecodeFrame(decoder_, payload.data(), length, picture_.data(), 0);
    pictureValid_ = true;
    ++pictureSerial_;
    drawPicture(true);
    return true;
}

bool PlayPort::showKeyFrame(const std::string& path, std::uint32_t ms, R26_HWND window, KeyFramePos* out) {
    FileReader f;
    bool shown = false;
    if (openStill(f, path, window)) {
        // Milliseconds become a frame count at 40 ms (PAL) or 33 ms a frame: 1,000 ms gives frame
        // 25 for PAL and 30 for NTSC.
        const std::uint32_t target = ms / (palFlag_ ? 40 : 33);
        std::optional<std::uint32_t> firstNum;
        std::optional<StartKey> before, chosen;
        std::uint64_t pos = dataOffset_;
        std::uint8_t buf[kVideoHeadWithTimeLength + 4];
        // Every pass moves on, so the walk ends at the file's end.
        while (!chosen && f.readAt(pos, buf, minRead_) == minRead_) {
            const std::uint32_t tag = readLe32(buf);
            if (tag == kVideoTag) {
                const std::uint32_t frameNum = readLe32(buf + pack::FrameNum);
                if (!firstNum) firstNum = frameNum;
                // The packs that pass this test (first payload byte with kKeyFrameBit clear) are
                // the key frames here; all others only move pos on.
                if (!(buf[headLen_] & kKeyFrameBit)) {
                    // Frames counted from the file's first one.
                    const StartKey key{pos, frameNum - *firstNum};
                    if (key.frameNum >= target) {
                        // The walk ends at the first key frame at or past the target, but the
                        // previous key frame is taken when it is strictly nearer. With target 25,
                        // keys at 24 and 28 give 24 (1 < 3), keys at 20 and 28 give 28; ties go to
                        // the later one.
                        const bool earlierNearer = before && target - before->frameNum < key.frameNum - target;
                        chosen = earlierNearer ? before : key;
                    }
                    before = key;
                }
                pos += headLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::Length));
            } else if (tag == kSoundTag) {
                pos += soundHeadLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::SoundLength));
            } else {
                // An unknown tag means the walk has lost its step: resync searches onward from the
                // next byte, and the walk stops if it finds nothing.
                const auto next = resync(f, pos + 1, nullptr);
                if (!next) break;
                pos = *next;
            }
        }
        // When the file ends before any key frame reaches the target, chosen stays empty and
        // nothing is shown, even if earlier key frames exist.
        if (chosen && showStillPack(f, chosen->offset)) {
            if (out) {
                // FilePos keeps only the low 32 bits of the offset.
                out->FilePos = static_cast<std::uint32_t>(chosen->offset);
                out->FrameNum = chosen->frameNum;
                out->FrameTime = chosen->frameNum * (palFlag_ ? 40 : 33);
            }
            shown = true;
        }
    }
    // Runs whether or not a picture was shown, so the objects made for the still are released on
    // every path.
    releaseAll();
    return shown;
}

bool PlayPort::showKeyFrameEx(const std::string& path, std::uint64_t offset, R26_HWND window) {
    FileReader f;
    // The offset must be the start of a video pack; showStillPack checks the tag but not the
    // key-frame bit.
    const bool shown = openStill(f, path, window) && showStillPack(f, offset);
    releaseAll();
    return shown;
}

}  // namespace r26
