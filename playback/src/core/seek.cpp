// Moving a playing file port: one frame back, to a time or frame, or to the
// file offset of a video pack. A picture decodes only from a key frame on,
// so every move finds the key frame at or before its target (in the index
// when it is ready, else by walking the file), empties the rings and decodes
// forward to the target, all under the port lock so that the play thread
// takes no frame meanwhile.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "bmp.h"
#include "platform/clock.h"
#include "play_port.h"

namespace r26 {

namespace {

// Seeks to fewer frames than this from the first decode forward from the
// start of the data without looking for a key frame.
constexpr std::uint32_t kShortSeekFrames = 100;
// Attempts of the frame pump in a decode forward before it gives up.
constexpr int kPumpAttempts = 1000;
constexpr std::uint32_t kFilePosReadBytes = 30;
// Without the index, a key frame further than this from the first frame is
// looked for near an estimate of its place rather than by a walk from the start.
constexpr std::uint32_t kShortWalkFrames = 1500;
// The estimate lands this many frames before its target at least, ...
constexpr std::uint32_t kEstimateMargin = 300;
// ... and the walk from there takes a key frame at most this far before it.
constexpr std::uint32_t kEstimateReach = 500;
constexpr std::uint32_t kEstimateFarFrames = 5000;
constexpr std::uint32_t kEstimateJumpFrames = 1000;
constexpr int kMaxBackOffs = 64;
// A still picture's walk that meets the end of the file decodes from a key
// frame at most this many frames before the picture.
constexpr std::uint32_t kSearchReach = 500;
// The still picture's walk passes unknown bytes in windows of this size.
constexpr std::uint32_t kSearchWindow = 10240;

}  // namespace

bool PlayPort::indexBlocksMoves() const { return indexEnabled_ && !indexReady(); }

std::optional<PlayPort::StartKey> PlayPort::startFromIndex(std::uint32_t target) const {
    std::lock_guard lock(indexMutex_);
    if (!indexReady_) return std::nullopt;
    std::optional<StartKey> found;
    // Entries follow the file; in a damaged file frame numbers may jump
    // back, so the whole index is looked at.
    for (std::uint32_t i = 0; i < indexCount_; ++i) {
        const KeyFrameIndexEntry& e = index_[i];
        if (e.FrameNum <= target && (!found || e.FrameNum >= found->frameNum)) found = StartKey{e.FilePos, e.FrameNum};
    }
    return found;
}

std::optional<PlayPort::StartKey> PlayPort::startByWalk(std::uint32_t target) const {
    std::optional<StartKey> found;
    std::uint64_t pos = dataOffset_;
    std::uint8_t buf[kVideoHeadWithTimeLength + 4];
    // Every pass moves on by at least a head, so the walk ends at the file's end.
    while (playFile_.readAt(pos, buf, minRead_) == minRead_) {
        const std::uint32_t tag = readLe32(buf);
        if (tag == kVideoTag) {
            const std::uint32_t frameNum = readLe32(buf + pack::FrameNum);
            if (frameNum > target && found) break;  // past the target
            if (!(buf[headLen_] & kKeyFrameBit) && frameNum <= target) found = StartKey{pos, frameNum};
            pos += headLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::Length));
        } else if (tag == kSoundTag) {
            pos += soundHeadLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::SoundLength));
        } else {
            return std::nullopt;  // unknown bytes
        }
    }
    return found;
}

std::optional<std::uint64_t> PlayPort::packAtOrAfter(std::uint64_t pos) const {
    const std::uint64_t end = dataOffset_ + dataLength_;
    while (pos < end) {
        const auto next = resync(playFile_, pos, nullptr);
        if (!next) return std::nullopt;
        std::uint8_t tag[4];
        if (playFile_.readAt(*next, tag, 4) == 4 && (readLe32(tag) == kVideoTag || readLe32(tag) == kSoundTag))
            return *next;
        pos = *next;  // a window without a tag: the next one
    }
    return std::nullopt;
}

std::optional<std::uint32_t> PlayPort::videoFrameAt(std::uint64_t pos) const {
    // The first video pack at or after pos, through sound packs.
    for (int i = 0; i < 16; ++i) {
        std::uint8_t buf[kVideoHeadWithTimeLength + 4];
        if (playFile_.readAt(pos, buf, minRead_) < minRead_) return std::nullopt;
        const std::uint32_t tag = readLe32(buf);
        if (tag == kVideoTag) return readLe32(buf + pack::FrameNum);
        if (tag != kSoundTag) return std::nullopt;
        pos += soundHeadLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::SoundLength));
    }
    return std::nullopt;
}

std::optional<PlayPort::StartKey> PlayPort::startByEstimate(std::uint32_t target) const {
    if (totalFrames_ == 0) return std::nullopt;
    const std::uint64_t bytesPerFrame = std::max<std::uint64_t>(1, dataLength_ / totalFrames_);
    std::uint64_t rel = static_cast<std::uint64_t>(target - firstFrameNum_) * bytesPerFrame;
    if (static_cast<std::uint64_t>(target) + kEstimateMargin >= lastFrameNum_) {
        const std::uint64_t back = 200 * bytesPerFrame;
        rel = dataLength_ > back ? dataLength_ - back : 0;
    }
    // Back off until the landing lies far enough before the target; the
    // back-offs are counted, as frame numbers in a damaged file need not grow.
    std::uint64_t pos = dataOffset_ + std::min(rel, dataLength_);
    for (int i = 0; pos > dataOffset_; ++i) {
        const auto at = packAtOrAfter(pos);
        const auto frame = at ? videoFrameAt(*at) : std::nullopt;
        if (frame && static_cast<std::uint64_t>(*frame) + kEstimateMargin <= target) {
            pos = *at;
            break;
        }
        const std::uint64_t step = kEstimateMargin * bytesPerFrame;
        pos = (i + 1 >= kMaxBackOffs || pos - dataOffset_ <= step) ? dataOffset_ : pos - step;
    }
    // Walk on from there; each pass moves forward, so the walk ends.
    std::optional<StartKey> candidate;
    std::uint8_t buf[kVideoHeadWithTimeLength + 4];
    while (playFile_.readAt(pos, buf, minRead_) == minRead_) {
        const std::uint32_t tag = readLe32(buf);
        if (tag == kSoundTag) {
            pos += soundHeadLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::SoundLength));
            continue;
        }
        if (tag != kVideoTag) {
            const auto next = packAtOrAfter(pos + 1);
            if (!next) break;
            pos = *next;
            continue;
        }
        const std::uint32_t frameNum = readLe32(buf + pack::FrameNum);
        if (frameNum > target) break;
        const std::uint64_t next = pos + headLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::Length));
        if (!(buf[headLen_] & kKeyFrameBit)) {
            if (target - frameNum > kEstimateFarFrames) {
                const auto jumped = packAtOrAfter(next + kEstimateJumpFrames * bytesPerFrame);
                if (!jumped) break;
                pos = *jumped;
                continue;
            }
            if (target - frameNum <= kEstimateReach) candidate = StartKey{pos, frameNum};
        }
        pos = next;
    }
    return candidate;
}

std::optional<PlayPort::StartKey> PlayPort::searchStart(std::uint32_t target) const {
    std::optional<StartKey> kept;
    std::uint64_t pos = dataOffset_;
    std::uint8_t buf[kVideoHeadWithTimeLength + 4];
    std::vector<std::uint8_t> window;
    // Every pass moves on by a head at least, so the walk ends.
    while (playFile_.readAt(pos, buf, minRead_) == minRead_) {
        const std::uint32_t tag = readLe32(buf);
        if (tag == kVideoTag) {
            const std::uint32_t frameNum = readLe32(buf + pack::FrameNum);
            if (frameNum > target && kept) return kept;
            if (!(buf[headLen_] & kKeyFrameBit) && frameNum <= target) kept = StartKey{pos, frameNum};
            pos += headLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::Length));
            continue;
        }
        if (tag == kSoundTag) {
            pos += soundHeadLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::SoundLength));
            continue;
        }
        // Unknown bytes: the next tag, window by window; windows overlap by
        // three bytes so that no tag is cut in two. A file that ends inside
        // unknown bytes has no picture to give.
        window.resize(kSearchWindow);
        std::optional<std::uint64_t> next;
        for (std::uint64_t from = pos + 1; !next;) {
            const std::size_t got = playFile_.readAt(from, window.data(), kSearchWindow);
            for (std::size_t i = 0; i + 4 <= got; ++i) {
                const std::uint32_t w = readLe32(window.data() + i);
                if (w == kVideoTag || w == kSoundTag) {
                    next = from + i;
                    break;
                }
            }
            if (next) break;
            if (got < kSearchWindow) return std::nullopt;
            from += kSearchWindow - 3;
        }
        pos = *next;
    }
    // The end of the file: a key frame kept far before the target is too far.
    if (kept && target - kept->frameNum <= kSearchReach) return kept;
    return std::nullopt;
}

bool PlayPort::decodeForward(const StartKey& start, std::uint32_t target) {
    if (!decoder_) return false;
    emptyRings();
    atEof_ = false;
    endReached_ = false;
    needKeyFrame_ = false;
    lastIncompletePending_ = 0xFFFFFFFF;
    fileReadPos_ = start.offset;
    int attempts = 0;
    while (true) {
        refill(false);
        if (!pumpFrame()) {
            if (atEof_ || ++attempts > kPumpAttempts) return false;
            refill(true);
            platform::clock::sleepFor(1);
            continue;
        }
        QueuedPack& slot = frameRing_[frameRead_.load() % kFrameRingSlots];
        const bool atTarget = slot.frameNum >= target;
        DecodeFrame(decoder_, slot.data + headLen_, slot.length, picture_.data(),
                    atTarget ? 0u : std::uint32_t{DECODE_FAST});
        pictureValid_ = true;
        ++pictureSerial_;
        curFrameNum_ = slot.frameNum;
        framesDecoded_.fetch_add(1);
        std::memset(slot.data == packBuffer_.data() ? packBuffer_.data() : const_cast<std::uint8_t*>(slot.data), 0,
                    headLen_);
        slot = {};
        frameRead_.fetch_add(1);
        sourceTail_.store(queuedFrames() ? frameRing_[frameRead_.load() % kFrameRingSlots].ringPos
                                         : sourceRead_.load());
        if (atTarget) break;
    }
    // Only shown: the display and snapshot callbacks and the snapshot
    // series follow the play thread's decodes, on the play thread, and never
    // run on the caller's thread while it holds the port lock.
    showPicture(true);
    return true;
}

bool PlayPort::stepBackLocked(std::uint32_t target) {
    std::optional<StartKey> start = startFromIndex(target);
    if (!start && !indexEnabled_) {
        if (target - firstFrameNum_ > kShortWalkFrames) start = startByEstimate(target);
        // The estimate may miss in a damaged or uneven file: then the walk.
        if (!start) start = startByWalk(target);
    }
    if (!start) return false;
    return decodeForward(*start, target);
}

bool PlayPort::oneByOneBack() {
    if (!playing_ || streamMode_ || !fileOpen_) return false;
    if (indexBlocksMoves()) return false;
    std::lock_guard lock(portLock_);
    const std::uint32_t cur = curFrameNum_.load();
    if (cur <= firstFrameNum_) {
        curFrameNum_ = firstFrameNum_.load();
        return false;
    }
    // A step back pauses play, and play stays paused when no key frame
    // could be found for it.
    paused_ = true;
    if (!stepBackLocked(cur - 1)) return false;
    afterStepBack_ = true;
    return true;
}

bool PlayPort::seekFrames(std::uint64_t frames) {
    if (!playing_ || streamMode_ || !fileOpen_) return false;
    if (frames > totalFrames_) {
        setError(R26_ERR_PARA);
        return false;
    }
    if (indexBlocksMoves()) return false;
    std::lock_guard lock(portLock_);
    // The play thread settles the frame range with its first frame.
    if (noFrameRange_) return false;
    const bool wasPaused = paused_.load();
    paused_ = true;
    const auto target = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(firstFrameNum_ + frames, std::max(lastFrameNum_, firstFrameNum_)));
    bool moved;
    if (frames < kShortSeekFrames) {
        moved = decodeForward({dataOffset_, firstFrameNum_}, target);
    } else {
        moved = stepBackLocked(target);
    }
    if (moved) {
        rebase();
        afterStepBack_ = false;
        if (soundOn_) soundRestart_ = true;
    }
    paused_ = wasPaused;
    return moved;
}

bool PlayPort::setPlayTime(std::uint32_t ms) {
    return seekFrames(palFlag_ ? ms / 40 : static_cast<std::uint64_t>(ms) * 3 / 100);
}

bool PlayPort::setPlayPos(float pos) {
    if (!(pos >= 0.0f && pos <= 1.0f)) {
        setError(R26_ERR_PARA);
        return false;
    }
    if (!playing_ || streamMode_) return false;
    return seekFrames(static_cast<std::uint64_t>(static_cast<double>(pos) * totalFrames_));
}

bool PlayPort::setFilePos(std::uint64_t offset) {
    // One move to an offset at a time; a second caller is told it did not move.
    if (filePosBusy_.exchange(true)) return false;
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{filePosBusy_};
    if (!playing_ || streamMode_ || !fileOpen_) return false;
    std::lock_guard lock(portLock_);
    std::uint8_t head[kFilePosReadBytes];
    if (playFile_.readAt(offset, head, sizeof head) < sizeof head || readLe32(head) != kVideoTag) return false;
    const bool wasPaused = paused_.load();
    paused_ = true;
    curFrameNum_ = readLe32(head + pack::FrameNum);
    rebase();
    emptyRings();
    if (sourceRing_) std::memset(sourceRing_.get(), 0, kSourceRingBytes);
    atEof_ = false;
    endReached_ = false;
    fileReadPos_ = offset;
    retime_ = true;
    refill(true);
    paused_ = wasPaused;
    return true;
}

bool PlayPort::searchPicture(std::uint8_t* buffer, std::uint32_t value, std::uint32_t mode) {
    if (!buffer || !fileOpen_ || streamMode_ || playing_ || totalFrames_ == 0) return false;
    const std::uint32_t frames = std::min(mode != 0 ? value / 40 : value, totalFrames_ - 1);
    const std::uint32_t target = firstFrameNum_ + frames;
    const std::optional<StartKey> start = searchStart(target);
    if (!start) return false;
    outputFormat_ = VIDEO_OUT_YUY2;
    bytesPerPixel_ = 2;
    if (!setUpPlay()) return false;
    std::lock_guard lock(portLock_);
    // The decode forward works on a playing port; no play thread runs.
    playing_ = true;
    const bool decoded = decodeForward(*start, target);
    playing_ = false;
    if (!decoded) return false;
    const auto rgb = bmp::yuy2ToBgr24({picture_.data(), width_, height_, static_cast<std::size_t>(width_) * 2});
    std::memcpy(buffer, rgb.data(), rgb.size());
    return true;
}

}  // namespace r26
