// The key-frame index thread, the key-frame lookups and the direct pack reader.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/window.h"
#include "play_port.h"

namespace r26 {

namespace {

// The size of the buffer resync reads at once; a damaged stretch with no tag in it is skipped one
// such window at a time.
constexpr std::uint32_t kWalkWindow = 51200;

// Tests the 32-bit word at every byte offset, not just at aligned ones, and returns the first that
// is a video or sound tag; fewer than four bytes give nullopt.
std::optional<std::uint32_t> findTag(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        const std::uint32_t w = readLe32(data + i);
        if (w == kVideoTag || w == kSoundTag) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

}  // namespace

// Only a negative priority changes anything: the calling thread's nice value becomes -priority *
// 4, capped at 19, so -2 gives 8 and -5 gives 19 rather than 20.
void applyThreadPriority(std::int32_t priority) {
    if (priority >= 0) return;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), std::min(19, -priority * 4));
}

void PlayPort::setIndexThread(bool enable, std::optional<std::int32_t> priority) {
    indexEnabled_ = enable;
    // An empty priority keeps the stored one; the value is read only when startIndexThread
    // launches a thread, so a change does not reach a scan already running.
    if (priority) indexPriority_ = *priority;
}

// The user value is stored before the callback, so a thread that loads the new callback first and
// the user value after, as finishIndex does, sees the matching user value.
void PlayPort::setIndexCallback(IndexInfoCallBackProc cb, std::uint32_t user) {
    indexUser_ = user;
    indexCallback_ = cb;
}

bool PlayPort::indexReady() const {
    std::lock_guard lock(indexMutex_);
    return indexReady_;
}

void PlayPort::startIndexThread() {
    {
        std::lock_guard lock(indexMutex_);
        // Cleared before the thread exists, so a query right after the start cannot see the
        // previous scan's result.
        indexReady_ = false;
    }
    // Assigning to a joinable jthread first requests stop on the running scan and joins it, so two
    // scans never write index_ at once.
    indexThread_ = std::jthread(
        [this, priority = indexPriority_.load()](std::stop_token stop) { runIndex(std::move(stop), priority); });
}

void PlayPort::waitForIndex() {
    std::lock_guard lock(apiMutex_);
    // The join is skipped when called on the index thread itself, where the callback runs, since
    // joining its own thread would throw instead of waiting.
    if (indexThread_.joinable() && indexThread_.get_id() != std::this_thread::get_id()) indexThread_.join();
}

// Resynchronises after damage at `from`: the first tag in the 51,200 bytes
// from there, or the end of that window when it holds none. nullopt when
// fewer than 64 bytes could be read.
std::optional<std::uint64_t> PlayPort::resync(const FileReader& f, std::uint64_t from, std::stop_token* stop) const {
    std::vector<std::uint8_t> window(kWalkWindow);
    const std::size_t got = f.readAt(from, window.data(), kWalkWindow);
    // A stop during the read also gives nullopt; runIndex tells this apart from running out of
    // data by checking the token again.
    if (stop && stop->stop_requested()) return std::nullopt;
    if (got < 64) return std::nullopt;
    if (auto at = findTag(window.data(), got)) return from + *at;
    // With no tag found, the scan goes on at the end of what was read: from + 51,200 for a full
    // window, or the end of the file, where the next read comes up short.
    return from + got;
}

void PlayPort::runIndex(std::stop_token stop, std::int32_t priority) {
    applyThreadPriority(priority);
    const std::uint32_t headLen = headLen_, minRead = minRead_, soundHeadLen = soundHeadLen_;
    {
        std::lock_guard lock(indexMutex_);
        indexReady_ = false;
        indexCount_ = 0;
        try {
            // The table restarts at the capacity earlier scans grew it to, with every entry
            // zeroed; if that allocation fails, the thread ends with no message or callback and
            // indexReady_ stays false.
            index_.assign(indexCapacity_, KeyFrameIndexEntry{});
        } catch (const std::bad_alloc&) {
            setError(R26_ERR_ALLOC_MEMORY);
            return;
        }
    }

    FileReader file;
    // A file that cannot be opened also ends the thread with no notification.
    if (!file.open(path_)) return;

    bool complete = false;
    std::uint64_t pos = dataOffset_;
    // minRead must fit in this buffer and must reach past headLen, so that the byte tested below
    // has been read.
    std::uint8_t buf[kVideoHeadWithTimeLength + 4];
    while (fileOpen_ && !stop.stop_requested()) {
        // A short read is taken as the end of the data and counts as a complete scan.
        if (file.readAt(pos, buf, minRead) < minRead) {
            complete = true;
            break;
        }
        const std::uint32_t tag = readLe32(buf);
        if (tag == kVideoTag) {
            const std::uint32_t length = readLe32(buf + pack::Length);
            // The byte right after the video header is tested: a clear kKeyFrameBit marks a key
            // frame.
            if (!(buf[headLen] & kKeyFrameBit)) {
                {
                    std::lock_guard lock(indexMutex_);
                    // When the table is full it grows by kIndexGrowth entries; if that fails, the
                    // scan stops but still counts as complete, so a non-empty table still becomes
                    // ready.
                    if (indexCount_ == index_.size()) {
                        try {
                            index_.resize(index_.size() + kIndexGrowth);
                        } catch (const std::bad_alloc&) {
                            setError(R26_ERR_ALLOC_MEMORY);
                            complete = true;
                            break;
                        }
                        // Recorded so that the next scan starts at this size.
                        indexCapacity_ = static_cast<std::uint32_t>(index_.size());
                    }
                    // Entries are added in file order, and the lookups below rely on FrameNum
                    // rising through the table.
                    index_[indexCount_++] = {static_cast<std::uint32_t>(pos), 0, readLe32(buf + pack::FrameNum)};
                }
                // Pauses one clock unit after each key frame, passing the stop token along.
                platform::clock::sleepFor(1, stop);
            }
            // The next pack starts right after this one's header and payload; the sum is 64-bit.
            pos += headLen + static_cast<std::uint64_t>(length);
        } else if (tag == kSoundTag) {
            pos += soundHeadLen + static_cast<std::uint64_t>(readLe32(buf + pack::SoundLength));
        } else {
            // Damage. The window starts one byte after the bytes that did not
            // hold a tag, so that a pack beginning inside them is not lost.
            auto next = resync(file, pos + 1, &stop);
            if (!next) {
                // A stop during resync makes the scan incomplete; otherwise running out of data
                // counts as the end.
                complete = !stop.stop_requested();
                break;
            }
            pos = *next;
        }
    }
    file.close();
    finishIndex(complete && fileOpen_ && !stop.stop_requested(), stop);
}

void PlayPort::finishIndex(bool complete, std::stop_token stop) {
    bool ready;
    {
        std::lock_guard lock(indexMutex_);
        // A complete scan that found no key frame is reported as not ready.
        indexReady_ = complete && indexCount_ > 0;
        ready = indexReady_;
    }
    platform::clock::sleepFor(1, stop);
    const std::uint32_t id = identifier();
    // The window is sent WM_FILEINDEXREADY with 1 for a ready index or 0, plus the port's
    // identifier.
    if (R26_HWND w = msgWindow_.load()) platform::window::postMessage(w, WM_FILEINDEXREADY, ready ? 1 : 0, id);
    // The callback is given only the identifier and the user value, and must ask indexReady or
    // indexInfo whether the index is ready; the thread-locals are set only while it runs.
    if (IndexInfoCallBackProc cb = indexCallback_.load()) {
        tIndexCallbackOf = this;
        tIndexStop = &stop;
        cb(static_cast<std::int32_t>(id), indexUser_.load());
        tIndexCallbackOf = nullptr;
        tIndexStop = nullptr;
    }
    // Nothing of the port is touched after the callback: it may close the port.
}

bool PlayPort::indexInfo(KeyFrameIndexEntry* buffer, std::uint32_t& bytes) const {
    std::lock_guard lock(indexMutex_);
    if (!indexReady_) return false;
    // A null buffer only sets bytes to the full size; otherwise at most bytes bytes are copied,
    // which may stop partway through an entry, and bytes is then set to the full size.
    const std::uint64_t total = static_cast<std::uint64_t>(indexCount_) * sizeof(KeyFrameIndexEntry);
    if (buffer) std::memcpy(buffer, index_.data(), std::min<std::uint64_t>(bytes, total));
    bytes = static_cast<std::uint32_t>(total);
    return true;
}

std::uint32_t PlayPort::toFrames(std::uint32_t value, std::uint32_t mode) const {
    // Mode 2 is milliseconds at 40 per frame with palFlag_, else 33, so 1000 gives 25 or 30; any
    // other mode is already a frame number.
    if (mode == 2) return value / (palFlag_ ? 40 : 33);
    return value;
}

void PlayPort::fillKeyFramePos(const KeyFrameIndexEntry& e, KeyFramePos& out) const {
    out.FilePos = e.FilePos;
    // Given relative to firstFrameNum_: entry 1250 with first 1000 gives frame 250 and, with
    // palFlag_, time 10,000.
    out.FrameNum = e.FrameNum - firstFrameNum_;
    out.FrameTime = out.FrameNum * (palFlag_ ? 40 : 33);
}

bool PlayPort::priorKeyFrame(std::uint32_t value, std::uint32_t mode, KeyFramePos& out) const {
    std::lock_guard lock(indexMutex_);
    if (!indexReady_) return false;
    const std::uint32_t target = toFrames(value, mode) + firstFrameNum_;
    for (std::uint32_t i = 0; i < indexCount_; ++i) {
        // Returns the entry before the first one past the target: with key frames 0, 50 and 100
        // and firstFrameNum_ 0, targets 50 to 99 give 50, and a target at or past 100 gives false.
        if (index_[i].FrameNum > target) {
            if (i == 0) return false;
            fillKeyFramePos(index_[i - 1], out);
            return true;
        }
    }
    return false;
}

bool PlayPort::nextKeyFrame(std::uint32_t value, std::uint32_t mode, KeyFramePos& out) const {
    std::lock_guard lock(indexMutex_);
    if (!indexReady_) return false;
    const std::uint32_t target = toFrames(value, mode) + firstFrameNum_;
    for (std::uint32_t i = 0; i < indexCount_; ++i) {
        // The match must be strictly later: with key frames 0, 50 and 100, target 50 gives 100,
        // and a target at or past 100 gives false.
        if (index_[i].FrameNum > target) {
            fillKeyFramePos(index_[i], out);
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------- direct pack reader

bool PlayPort::keyFramePosQV(std::uint32_t ms, std::uint32_t& offset, std::uint32_t& length) {
    std::lock_guard lock(apiMutex_);
    if (!fileOpen_ || streamMode_ || !playFile_.isOpen()) return false;
    // Direct reading is switched on and rewound before any check that can fail, so even a false
    // return leaves nextFramePosQV reading from the start of the data.
    directRead_ = true;
    directPos_ = dataOffset_;
    const std::uint32_t target = ms / (palFlag_ ? 40 : 33);
    std::uint8_t buf[kVideoHeadWithTimeLength + 4];

    std::optional<std::uint64_t> chosen;
    {
        std::lock_guard indexLock(indexMutex_);
        if (indexReady_) {
            const std::uint32_t want = target + firstFrameNum_;
            std::optional<std::uint32_t> found;
            // With an index ready, picks the last key frame at or before the target, stopping at
            // the first larger FrameNum; if none is at or before it, returns false.
            for (std::uint32_t i = 0; i < indexCount_ && index_[i].FrameNum <= want; ++i) found = i;
            if (!found) return false;
            chosen = index_[*found].FilePos;
        }
    }
    if (!chosen) {
        // Walk the file, numbering key frames from the first one met.
        std::uint64_t pos = dataOffset_;
        std::optional<std::uint32_t> base;
        std::optional<std::pair<std::uint64_t, std::uint32_t>> before;  // key frame before the target
        while (true) {
            if (playFile_.readAt(pos, buf, minRead_) < minRead_) return false;
            const std::uint32_t tag = readLe32(buf);
            if (tag == kVideoTag) {
                const std::uint32_t len = readLe32(buf + pack::Length);
                if (!(buf[headLen_] & kKeyFrameBit)) {
                    const std::uint32_t num = readLe32(buf + pack::FrameNum);
                    if (!base) base = num;
                    // Numbered from the first key frame met, not from firstFrameNum_, so that
                    // frame has n = 0.
                    const std::uint32_t n = num - *base;
                    if (n >= target) {
                        if (!before) {
                            if (target < n) return false;
                            chosen = pos;
                        } else {
                            // The nearer of the two; the earlier one only when strictly nearer.
                            chosen = (target - before->second < n - target) ? before->first : pos;
                        }
                        break;
                    }
                    before = std::pair{pos, n};
                }
                pos += headLen_ + static_cast<std::uint64_t>(len);
            } else if (tag == kSoundTag) {
                pos += soundHeadLen_ + static_cast<std::uint64_t>(readLe32(buf + pack::SoundLength));
            } else {
                auto next = resync(playFile_, pos + 1, nullptr);
                if (!next) return false;
                pos = *next;
            }
        }
    }
    // The chosen pack's header is read again for its length; the direct position moves past that
    // pack.
    if (playFile_.readAt(*chosen, buf, headLen_) < headLen_) return false;
    const std::uint32_t len = readLe32(buf + pack::Length);
    offset = static_cast<std::uint32_t>(*chosen);
    length = headLen_ + len;
    directPos_ = *chosen + headLen_ + len;
    return true;
}

bool PlayPort::nextFramePosQV(std::uint32_t& offset, std::uint32_t& length, std::uint32_t& kind) {
    std::lock_guard lock(apiMutex_);
    if (!directRead_ || !playFile_.isOpen()) return false;
    std::uint8_t buf[kVideoHeadWithTimeLength];
    std::uint64_t pos = directPos_;
    while (true) {
        // headLen_ bytes are read for either kind of pack, so the sound length field must lie
        // within them.
        if (playFile_.readAt(pos, buf, headLen_) < headLen_) return false;
        const std::uint32_t tag = readLe32(buf);
        if (tag == kVideoTag) {
            const std::uint32_t len = readLe32(buf + pack::Length);
            offset = static_cast<std::uint32_t>(pos);
            length = headLen_ + len;
            // kind 1 is a video pack and 2 a sound pack; either way directPos_ moves past the pack
            // returned.
            kind = 1;
            directPos_ = pos + headLen_ + len;
            return true;
        }
        if (tag == kSoundTag) {
            const std::uint32_t len = readLe32(buf + pack::SoundLength);
            offset = static_cast<std::uint32_t>(pos);
            length = soundHeadLen_ + len;
            kind = 2;
            directPos_ = pos + soundHeadLen_ + len;
            return true;
        }
        // directPos_ stays where it is while resync searches, so a false return leaves it at the
        // damaged spot.
        auto next = resync(playFile_, pos + 1, nullptr);
        if (!next) return false;
        platform::clock::sleepFor(1);
        pos = *next;
    }
}

}  // namespace r26
