/*
 * Opens, feeds and closes a playback port. A file open reads the file head, scans back from the
 * end for the last sane video pack and forward for the first key frame, and sets the head lengths,
 * frame rate, picture size, data offset and frame range the play code relies on. A stream open
 * takes the same fields from a given head and makes the rings, and input then appends to the
 * source ring under feedMutex_. Closing stops play before releaseAll frees decoders, buffers and
 * the index. The API mutex serializes these calls; the buffer reset only tries the port lock.
 */
#include "play_port.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace r26 {

namespace {

// Size of each window in the backward scan for the last frame.
constexpr std::uint32_t kEndWindow = 5120;
constexpr std::uint32_t kForwardWindow = 5120;
// Window size used to find the next tag after damage while looking for the first key frame.
constexpr std::uint32_t kResyncWindow = 4096;
// Sound packs longer than this beyond the minimal read are not jumped whole; the scan moves only
// minRead_ bytes.
constexpr std::uint32_t kSoundSkipLimit = 2048;

bool isTag(const std::uint8_t* p, std::uint32_t tag) { return readLe32(p) == tag; }

}  // namespace

PlayPort::~PlayPort() {
    // The play thread is ended before the index thread and sound output, and the decoders are
    // freed last.
    std::lock_guard lock(apiMutex_);
    playing_ = false;
    endThread(playThread_);
    stopThreads();
    closeSoundOutput();
    FreeVideoDecoder(decoder_);
    SpeechDecoder::Free(speech_);
}

void PlayPort::setHandle(std::uint32_t handle, bool openedByHandle) {
    handle_ = handle;
    openedByHandle_ = openedByHandle;
}

std::uint32_t PlayPort::identifier() const {
    // Callbacks and end messages carry the handle when the port was opened by handle, and the port
    // number otherwise.
    return openedByHandle_ ? handle_ : static_cast<std::uint32_t>(portNum_);
}

void PlayPort::create(R26_HWND window, std::int32_t left, std::int32_t top, std::int32_t right,
                      std::int32_t bottom) {
    std::lock_guard lock(apiMutex_);
    displayWindow_ = window;
    std::lock_guard rectLock(displayRectMutex_);
    displayRect_[0] = left;
    displayRect_[1] = top;
    displayRect_[2] = right;
    displayRect_[3] = bottom;
}

bool PlayPort::holdsPlayFile() const { return playFile_.isOpen(); }

// ---------------------------------------------------------------- file open

bool PlayPort::openFile(const std::string& path, std::uint32_t handle, bool byHandle) {
    // Refused in stream mode. Any earlier file is closed first, and a reader still open after that
    // close is refused.
    std::lock_guard lock(apiMutex_);
    if (streamMode_) {
        setError(R26_ERR_STREAM_MODE);
        return false;
    }
    closeFile();
    if (playFile_.isOpen()) {
        setError(R26_ERR_FILE_OPEN);
        return false;
    }
    if (path.empty() || path.size() > kMaxPathLength) {
        setError(R26_ERR_PARA);
        return false;
    }
    path_ = path;
    headLen_ = kVideoHeadLength;
    soundHeadLen_ = kSoundHeadLength;
    // A minimal read is a head plus the 4-byte control word; readHead raises it for the timed
    // head.
    minRead_ = headLen_ + 4;
    atEof_ = false;
    if (!parseFile(path)) {
        // The port ends fully closed; the close clears the error word, which
        // must still tell why the open failed.
        const std::uint32_t error = lastError();
        // fileOpen_ is set so that closeFile takes its full path and releases what parseFile made.
        fileOpen_ = true;
        closeFile();
        setError(error);
        return false;
    }
    resetRegions();
    {
        std::lock_guard indexLock(indexMutex_);
        indexReady_ = false;
    }
    filePosBusy_ = false;
    streamMode_ = false;
    setHandle(handle, byHandle);
    fileOpen_ = true;
    streamFrameCount_ = 0;
    if (indexEnabled_) startIndexThread();
    return true;
}

bool PlayPort::parseFile(const std::string& path) {
    // Head first, then the end scan, then the first key frame, which needs lastFrameNum_ from the
    // end scan to count the frames.
    if (!playFile_.open(path)) return false;  // the error word stays as it was
    if (!readHead(playFile_)) return false;
    if (!scanEnd(playFile_)) {
        setError(R26_ERR_NO_FRAME);
        return false;
    }
    if (!findFirstKeyFrame(playFile_)) {
        setError(R26_ERR_NO_FRAME);
        return false;
    }
    setError(R26_NOERROR);
    return true;
}

bool PlayPort::readHead(FileReader& f) {
    std::uint8_t h[kFileHeadLength] = {};
    std::size_t got = f.readAt(0, h, sizeof h);
    // Fewer than 8 bytes cannot hold the tag, and the error word is left unchanged.
    if (got < 8) return false;
    if (std::memcmp(h, kFileTag, 8) != 0) {
        setError(R26_ERR_FILE_TAG);
        return false;
    }
    // Tagged, but too short to hold a recording: no frame in it, as for
    // every other file too short to hold one.
    if (got < head::AudioType + 4) {
        setError(R26_ERR_NO_FRAME);
        return false;
    }
    dataOffset_ = readLe32(h + head::DataOffset);
    std::uint32_t videoStandard = readLe32(h + head::VideoStandard);
    // Any nonzero standard means PAL at 25 fps and 40 ms frames; otherwise 30 fps and 1000/30 = 33
    // ms.
    palFlag_ = videoStandard != 0;
    framesPerSecond_ = palFlag_ ? 25 : 30;
    frameMillis_ = 1000 / framesPerSecond_;
    auto width = static_cast<std::int32_t>(readLe32(h + head::Width));
    auto height = static_cast<std::int32_t>(readLe32(h + head::Height));
    // An odd width marks a half-size picture, and the stored size is then reduced by a fixed
    // amount.
    halfSize_ = (width & 1) != 0;
    width_ = halfSize_ ? width - 101 : width;
    height_ = (height & 1) != 0 ? height - 101 : height;
    audioType_ = readLe32(h + head::AudioType);
    // An audio type beyond the known range is treated as none.
    if (audioType_ > AUDIO_G729_FRAME) audioType_ = AUDIO_NONE;
    hasSound_ = audioType_ != AUDIO_NONE;
    soundFrameBytes_ = audioType_ == AUDIO_G729_PACKET ? 11 : 10;
    // The timed head is used only when the whole file head was read and it carries the flag.
    packTimeFlag_ = got >= kFileHeadLength && readLe32(h + head::PackTimeFlag) == kPackTimeFlag;
    if (packTimeFlag_) headLen_ = kVideoHeadWithTimeLength;
    minRead_ = headLen_ + 4;
    return true;
}

// Finds the last sane video pack, reading 5,120-byte windows backwards from
// the end of the file.
bool PlayPort::scanEnd(FileReader& f) {
    const std::uint64_t fileSize = f.size();
    std::vector<std::uint8_t> window(kEndWindow);
    // Windows step back from the end while a whole window fits. A 12,000-byte file scans 6,880 to
    // 12,000, then 1,760 to 6,880.
    for (std::uint64_t k = 1; k * kEndWindow <= fileSize; ++k) {
        const std::uint64_t start = fileSize - k * kEndWindow;
        const std::size_t got = f.readAt(start, window.data(), kEndWindow);
        if (got <= headLen_) continue;
        bool found = false;
        std::uint32_t last = 0;
        std::uint64_t u = 0;
        // Tags are examined only where a full head still fits in the window.
        const std::uint64_t limit = got - headLen_;
        while (u < limit) {
            const std::uint8_t* p = window.data() + u;
            const std::uint32_t tag = readLe32(p);
            if (tag == kVideoTag) {
                // The control word must lie inside what was read.
                if (u + headLen_ + 4 <= got &&
                    isSaneVideoPack(readLe32(p + headLen_), readLe32(p + pack::Length))) {
                    // Each sane pack overwrites the last one found, so the latest pack in the
                    // window wins; earlier windows are read only when this one has none.
                    last = readLe32(p + pack::FrameNum);
                    found = true;
                }
                ++u;
            } else if (tag == kSoundTag) {
                // Jump over the whole sound pack; a zero Length would
                // otherwise examine the same bytes for ever.
                u += soundHeadLen_ + static_cast<std::uint64_t>(readLe32(p + pack::SoundLength));
            } else {
                ++u;
            }
        }
        if (found) {
            lastFrameNum_ = last - 1;
            // dataLength_ ends where the scan stopped, at most at the end of the window.
            dataLength_ = start + std::min<std::uint64_t>(u, got);
            return true;
        }
    }
    return false;
}

// Finds the first sane key frame from DataOffset on.
bool PlayPort::findFirstKeyFrame(FileReader& f) {
    const std::uint64_t fileSize = f.size();
    std::uint8_t tag[4];
    // When DataOffset holds no video tag, windows overlapping by 4 bytes are scanned forward, and
    // DataOffset moves to the first tag found.
    if (f.readAt(dataOffset_, tag, 4) < 4 || !isTag(tag, kVideoTag)) {
        // Scan forward in overlapping windows for the first video tag.
        std::vector<std::uint8_t> window(kForwardWindow);
        std::uint64_t start = dataOffset_;
        bool found = false;
        while (!found) {
            const std::size_t got = f.readAt(start, window.data(), kForwardWindow);
            if (got < 4) return false;
            for (std::size_t i = 0; i + 4 <= got; ++i) {
                if (isTag(window.data() + i, kVideoTag)) {
                    dataOffset_ = start + i;
                    found = true;
                    break;
                }
            }
            if (got < kForwardWindow) break;
            start += kForwardWindow - 4;
        }
        if (!found) return false;
    }

    std::uint8_t buf[kVideoHeadWithTimeLength + 4] = {};
    std::uint64_t pos = dataOffset_;
    while (pos < fileSize) {
        std::memset(buf, 0, sizeof buf);
        if (f.readAt(pos, buf, minRead_) < minRead_) return false;
        const std::uint32_t t = readLe32(buf);
        if (t == kVideoTag) {
            const std::uint32_t length = readLe32(buf + pack::Length);
            // A set bit marks a non-key frame, and the whole pack is jumped.
            if (buf[headLen_] & kKeyFrameBit) {
                pos += headLen_ + static_cast<std::uint64_t>(length);
                continue;
            }
            firstFrameNum_ = readLe32(buf + pack::FrameNum);
            if (isSaneVideoPack(readLe32(buf + headLen_), length)) {
                totalFrames_ = lastFrameNum_ - firstFrameNum_;
                dataOffset_ = pos;
                startTime_ = headLen_ == kVideoHeadWithTimeLength ? startTimeFromPackTime(buf + pack::Time)
                                                                   : StartTime{};
                return true;
            }
            // An insane key frame moves the scan on by one byte; firstFrameNum_ keeps its number
            // until a sane one replaces it.
            pos += 1;
        } else if (t == kSoundTag) {
            // rest is the sound pack's size beyond the minimal read. With a 40-byte minimal read
            // and a 200-byte pack, rest is 160 and the scan jumps 200 bytes.
            const std::int64_t rest = static_cast<std::int64_t>(soundHeadLen_) + readLe32(buf + pack::SoundLength) -
                                      static_cast<std::int64_t>(minRead_);
            pos += rest <= kSoundSkipLimit ? static_cast<std::uint64_t>(rest + minRead_) : minRead_;
        } else {
            // Damage: look for the next tag in 4,096-byte windows.
            std::vector<std::uint8_t> window(kResyncWindow);
            bool found = false;
            while (!found) {
                // A short window at the file's end means no further tag, and the search fails.
                if (f.readAt(pos, window.data(), kResyncWindow) < kResyncWindow) return false;
                for (std::uint32_t i = 0; i + 4 <= kResyncWindow; ++i) {
                    const std::uint32_t w = readLe32(window.data() + i);
                    if (w == kVideoTag || w == kSoundTag) {
                        pos += i;
                        found = true;
                        break;
                    }
                }
                // Consecutive windows overlap by 3 bytes, so a tag that straddles their border is
                // still seen.
                if (!found) pos += kResyncWindow - 3;
            }
        }
    }
    return false;
}

void PlayPort::resetRegions() {
    for (auto& r : regions_) {
        // Each region is reset to the picture's width and height.
        r = DisplayRegion{0, 0, width_, height_, 0, false};
    }
}

// ------------------------------------------------------------------- close

void PlayPort::stopThreads() {
    // Closed from the index callback, the index thread is let go.
    endThread(indexThread_);
}

void PlayPort::releaseAll() {
    // Frees what a file or stream open and the play set-up made, and returns every field to its
    // closed value. Both callers stop play before calling it.
    releaseDisplay();
    SpeechDecoder::Free(speech_);
    speech_ = nullptr;
    pcm_.reset();
    FreeVideoDecoder(decoder_);
    decoder_ = nullptr;
    picture_.clear();
    packBuffer_.clear();
    frameRing_.clear();
    planarBuffer_.clear();
    pictureValid_ = false;
    needKeyFrame_ = false;
    paused_ = false;
    fastFlag_ = false;
    slowFlag_ = false;
    singleStep_ = false;
    curFrameNum_ = 0;
    {
        std::lock_guard indexLock(indexMutex_);
        index_.clear();
        index_.shrink_to_fit();
        indexCount_ = 0;
        indexReady_ = false;
    }
    firstFrameNum_ = 0;
    totalFrames_ = 0;
    lastFrameNum_ = 0;
    sourceRing_.reset();
    soundRing_.reset();
    sourceWrite_ = sourceRead_ = 0;
    soundWrite_ = soundRead_ = 0;
    frameWrite_ = frameRead_ = 0;
    dataOffset_ = 0;
    dataLength_ = 0;
    hasSound_ = false;
    endReached_ = false;
    playing_ = false;
    // Refreshes asked for this file end with it.
    realtimeRefresh_ = false;
    refreshPasses_ = 0;
    // The error word is cleared here, which is why openFile saves it and sets it again after a
    // failed open.
    setError(R26_NOERROR);
    openedByHandle_ = false;
    handle_ = 0;
    playFile_.close();
}

void PlayPort::closeFile() {
    std::lock_guard lock(apiMutex_);
    // Without an open file only the reader is closed, so a reader left open by an earlier attempt
    // does not block the next open.
    if (!fileOpen_) {
        playFile_.close();
        return;
    }
    fileOpen_ = false;
    directRead_ = false;
    stopPlay(true);
    releaseAll();
}

// ----------------------------------------------------------------- streams

bool PlayPort::openStream(const void* head, std::uint32_t length) {
    std::lock_guard lock(apiMutex_);
    // A second open of an open stream succeeds without changing anything.
    if (streamOpen_) return true;
    headLen_ = kVideoHeadLength;
    soundHeadLen_ = kSoundHeadLength;
    minRead_ = headLen_ + 4;
    {
        std::lock_guard rectLock(displayRectMutex_);
        // A stream starts with a 352×288 display rectangle and a prebuffer of six frames.
        displayRect_[0] = 0;
        displayRect_[1] = 0;
        displayRect_[2] = 352;
        displayRect_[3] = 288;
    }
    prebufferFrames_ = 6;

    std::uint8_t h[kFileHeadLength] = {};
    // A missing or short head leaves the unread fields at zero.
    if (head) std::memcpy(h, head, std::min<std::uint32_t>(length, kFileHeadLength));
    palFlag_ = readLe32(h + head::VideoStandard) != 0;
    framesPerSecond_ = palFlag_ ? 25 : 30;
    frameMillis_ = palFlag_ ? 40 : 33;
    // Timed heads are used only when the head passed has the full length and carries the flag.
    if (length == kFileHeadLength && readLe32(h + head::PackTimeFlag) == kPackTimeFlag) {
        headLen_ = kVideoHeadWithTimeLength;
        minRead_ = headLen_ + 4;
    }
    auto width = static_cast<std::int32_t>(readLe32(h + head::Width));
    auto height = static_cast<std::int32_t>(readLe32(h + head::Height));
    halfSize_ = (width & 1) != 0;
    width_ = halfSize_ ? width - 101 : width;
    height_ = halfSize_ ? height - 101 : height;
    audioType_ = readLe32(h + head::AudioType);
    soundFrameBytes_ = audioType_ == AUDIO_G729_PACKET ? 11 : 10;
    hasSound_ = audioType_ != AUDIO_NONE;
    resetRegions();

    // Rings made earlier are reused; a failed allocation leaves the stream unopened.
    if (!sourceRing_) sourceRing_.reset(new (std::nothrow) std::uint8_t[kSourceRingBytes]);
    if (!soundRing_) soundRing_.reset(new (std::nothrow) std::uint8_t[kSoundRingBytes]);
    if (!sourceRing_ || !soundRing_) {
        setError(R26_ERR_ALLOC_MEMORY);
        return false;
    }
    sourceWrite_ = sourceRead_ = 0;
    soundWrite_ = soundRead_ = 0;

    streamMode_ = true;
    streamOpen_ = true;
    // A stream also counts as an open file for every call that checks fileOpen_.
    fileOpen_ = true;
    streamSpeedFactor_ = 1;
    streamSpeedFaster_ = 0;
    streamSpeedSet_ = false;
    playing_ = false;
    framesDecoded_ = 0;
    streamFrameCount_ = 0;
    endReached_ = false;
    setError(R26_NOERROR);
    return true;
}

bool PlayPort::setStreamOpenMode(std::uint32_t mode) {
    // The mode can change only while not playing, since the play thread is chosen from it when
    // play starts.
    if (playing_) return false;
    streamOpenMode_ = mode;
    return true;
}

std::uint32_t PlayPort::sourcePending() const {
    // Bytes written but not yet read, modulo the ring. With a 4,096-byte ring, write 10 and read
    // 4,090 give 16.
    return (sourceWrite_.load() - sourceRead_.load()) & kSourceRingMask;
}

void PlayPort::appendSource(const std::uint8_t* data, std::uint32_t length) {
    // Callers hold feedMutex_ and keep pending plus length under their limit; the copy wraps in
    // two parts as in peekSource.
    std::uint32_t w = sourceWrite_.load();
    const std::uint32_t first = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(kSourceRingBytes) - w);
    std::memcpy(sourceRing_.get() + w, data, first);
    std::memcpy(sourceRing_.get(), data + first, length - first);
    sourceWrite_.store((w + length) & kSourceRingMask);
}

std::unique_lock<PortMutex<std::recursive_mutex>> PlayPort::apiLockOutsideOwnCallback() const {
    // Inside this port's own callback the API lock is not taken: a stop may hold it while waiting
    // for the play thread that runs the callback. The returned lock is left deferred.
    if (inOwnCallback(this)) return std::unique_lock<PortMutex<std::recursive_mutex>>(apiMutex_, std::defer_lock);
    return std::unique_lock<PortMutex<std::recursive_mutex>>(apiMutex_);
}

bool PlayPort::inputData(const void* data, std::uint32_t length) {
    auto lock = apiLockOutsideOwnCallback();
    // A stop under way has cleared playing_: a feed from the callback
    // returns at once and lets the play thread go.
    if (!streamOpen_ || !playing_ || !sourceRing_) return false;
    // Null data is accepted only with a length of 0.
    if (!data && length != 0) return false;
    {
        std::lock_guard feed(feedMutex_);
        // Input that would bring pending to kInputLimit or more is refused after a 1 ms sleep, and
        // the caller may feed it again.
        if (static_cast<std::uint64_t>(sourcePending()) + length < kInputLimit) {
            appendSource(static_cast<const std::uint8_t*>(data), length);
            inputArrived();
            return true;
        }
    }
    platform::clock::sleepFor(1);
    return false;
}

void PlayPort::inputAudioData(const void* data, std::uint32_t length) {
    auto lock = apiLockOutsideOwnCallback();
    if (!streamOpen_ || !sourceRing_ || !data) return;
    // In stream-file mode sound goes into the same source ring as video, under its own limit, and
    // is routed later by pumpFrame.
    if (streamOpenMode_ == STREAM_FILE) {
        std::lock_guard feed(feedMutex_);
        if (static_cast<std::uint64_t>(sourcePending()) + length > kAudioInputLimit) return;
        appendSource(static_cast<const std::uint8_t*>(data), length);
        return;
    }
    // Real-time streams take sound packs straight to the sound output.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (length < kSoundHeadLength || readLe32(bytes) != kSoundTag || !hasSound_ || !soundOn_) return;
    const std::uint32_t payload =
        std::min({readLe32(bytes + pack::SoundLength), length - kSoundHeadLength, std::uint32_t{2048}});
    routeSoundPayload(bytes + kSoundHeadLength, payload);
}

void PlayPort::resetBuffer() {
    // The reset waits for the frame the play thread decodes, so that no
    // frame in flight outlives it: a pump that moved the read position on
    // after the reset would leave it past the write position, and the ring
    // would look full for good. The port lock is only tried, and the API
    // lock let go between tries: the play thread may be inside the
    // source-low callback waiting for another thread of the caller's that
    // feeds the port through the API lock.
    while (true) {
        {
            std::lock_guard lock(apiMutex_);
            if (!streamOpen_) return;
            std::unique_lock frameLock(portLock_, std::try_to_lock);
            if (frameLock.owns_lock()) {
                emptyRings();
                // The bytes are zeroed so that old tags in the ring are never taken for new packs.
                if (sourceRing_) std::memset(sourceRing_.get(), 0, kSourceRingBytes);
                framesDecoded_ = 0;
                // retime_ makes the stream-file play thread re-base its pace after its next decode
                // step.
                retime_ = true;
                return;
            }
        }
        platform::clock::sleepFor(1);
    }
}

void PlayPort::closeStream() {
    std::lock_guard lock(apiMutex_);
    if (!streamOpen_) return;
    streamOpen_ = false;
    stopPlay(true);
    releaseAll();
    fileOpen_ = false;
    streamMode_ = false;
}

std::uint32_t PlayPort::sourceBufferRemain() const {
    // A closed or ended stream reports a fixed 10,000. Otherwise the result is pending bytes plus
    // 1,000, so an empty buffer reports 1,000.
    if (!streamOpen_ || endReached_) return 10000;
    return sourcePending() + 1000;
}

void PlayPort::setStreamSpeed(std::int32_t factor, std::int32_t faster) {
    // runRealtimePlay reads these on each pass: a nonzero faster divides the frame time by the
    // factor, and zero multiplies it.
    streamSpeedSet_ = true;
    streamSpeedFactor_ = factor;
    streamSpeedFaster_ = faster;
}

void PlayPort::setSourceBufferCallback(std::uint32_t threshold, SourceBufferCallBackProc cb, std::uint32_t u1,
                                       std::uint32_t u2) {
    sourceUser1_ = u1;
    sourceUser2_ = u2;
    // A threshold below the default is raised to it. Setting a callback also re-arms it for one
    // call.
    sourceThreshold_ = std::max(threshold, kDefaultSourceThreshold);
    sourceCallback_ = cb;
    sourceArmed_ = true;
}

// -------------------------------------------------------------- properties

bool PlayPort::pictureSize(std::int32_t& width, std::int32_t& height) const {
    if (!fileOpen_) return false;
    // Width and height are those from the file or stream head, after the half-size correction.
    width = width_;
    height = height_;
    return true;
}

std::optional<StartTime> PlayPort::startTime() const {
    // Only an open file has a start time; a stream returns none.
    if (!fileOpen_ || streamMode_) return std::nullopt;
    return startTime_;
}

}  // namespace r26
