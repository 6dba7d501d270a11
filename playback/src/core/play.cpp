// Play: the refill of the source ring, the frame pump, the decoding of one
// frame, play control and the three play threads with their pacing.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "planar.h"
#include "platform/window.h"
#include "play_port.h"

namespace r26 {

namespace {

// Largest single read from the file per refill. It is also the pending level above which an
// unforced refill does nothing.
constexpr std::uint32_t kRefillBytes = 65536;
// A real-time stream reports nothing to pump until at least this many source bytes are pending.
constexpr std::uint32_t kRealtimeMinimum = 2048;
// Sound payload lengths are clamped to this, which also sizes the stack buffer in routeSound. It
// is also the pending level below which a short sound pack forces a file refill.
constexpr std::uint32_t kMaxSoundPayload = 2048;
// Fewer pending bytes than this count as nothing to pump. The damage scan also stops once this few
// bytes remain unscanned.
constexpr std::uint32_t kMinPending = 64;
// A time base further ahead than this (ms) in fast or slow play was left by
// a move or a change it did not follow: it is set afresh, not waited for.
constexpr std::int32_t kFarAhead = 10000;

// Tick count of the platform clock, in the ms units that startTick_ and the pacing use;
// differences between ticks are taken with ticksFrom.
std::uint32_t now() { return platform::clock::tickCount(); }

// Signed distance between two tick counts, safe across the 32-bit wrap.
std::int32_t ticksFrom(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace

// Returns what the clock's stoppable sleep returns; every caller in this file ignores it.
bool PlayPort::sleep(std::uint32_t ms, const std::stop_token& stop) const {
    return platform::clock::sleepFor(ms, stop);
}

// The serial is bumped under the mutex before the notify, so a waiter that read the old serial
// cannot miss the wake-up between its check and its wait.
void PlayPort::inputArrived() {
    {
        std::lock_guard lock(inputMutex_);
        inputSerial_.fetch_add(1);
    }
    inputCv_.notify_all();
}

// Waits up to ms for the serial to differ from seen, the value the caller read before trying to
// pump. Input that came in between therefore returns at once.
void PlayPort::waitForInput(std::uint32_t seen, std::uint32_t ms) {
    // Under the test clock no condition-variable wait is made at all; one 1 ms clock sleep is
    // taken, so tests driven by that clock never block on wall time.
    if (dynamic_cast<platform::clock::TestClock*>(&platform::clock::current())) {
        platform::clock::sleepFor(1);
        return;
    }
    std::unique_lock lock(inputMutex_);
    inputCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return inputSerial_.load() != seen; });
}

// ------------------------------------------------------------- the rings

void PlayPort::peekSource(std::uint32_t pos, std::uint8_t* out, std::uint32_t n) const {
    // Copies n bytes from pos in up to two parts: first up to the ring's physical end, then the
    // rest from offset 0. For example, with a 1,024-byte ring, pos 1,020 and n 8, four bytes come
    // from the end and four from the start. Nothing checks that the bytes were written; callers
    // compare against sourcePending first.
    pos &= kSourceRingMask;
    const std::uint32_t first = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(kSourceRingBytes) - pos);
    std::memcpy(out, sourceRing_.get() + pos, first);
    std::memcpy(out + first, sourceRing_.get(), n - first);
}

// Counts frames queued but not yet decoded. The unsigned difference of the two counters stays
// right even after they wrap; emptyRings sets both to zero.
std::uint32_t PlayPort::queuedFrames() const { return frameWrite_.load() - frameRead_.load(); }

// Returns false only for a real-time stream with fewer than kRealtimeMinimum bytes pending. File
// play and stream-file mode always return true, so decodeOne goes on to pumpFrame.
bool PlayPort::refill(bool force) {
    const std::uint32_t pending = sourcePending();
    if (!streamMode_) {
        // No read while not playing or after the file's end. Unless forced, there is also no read
        // while kRefillBytes or more are already pending.
        if (!playing_ || atEof_ || (pending >= kRefillBytes && !force)) return true;
        const std::uint32_t write = sourceWrite_.load();
        // Never past the ring's end, and never over bytes not yet decoded.
        const std::uint32_t used = (write - sourceTail_.load()) & kSourceRingMask;
        // A read stops at the ring's physical end so that one readAt fills one contiguous span;
        // the wrapped part comes on the next call.
        std::uint32_t n = std::min<std::uint32_t>(kRefillBytes, static_cast<std::uint32_t>(kSourceRingBytes) - write);
        // One byte is always left free, so a full ring never makes write equal the tail. With 100
        // bytes in use, at most ring size minus 101 more are read.
        n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(kSourceRingBytes) - 1 - used);
        // Zero here means the ring is full up to the tail, and nothing can be read until decoding
        // frees bytes.
        if (n == 0) return true;
        const std::size_t got = playFile_.readAt(fileReadPos_, sourceRing_.get() + write, n);
        fileReadPos_ += got;
        sourceWrite_.store((write + static_cast<std::uint32_t>(got)) & kSourceRingMask);
        // A short read marks the file's end. The file position goes back to the data start, and
        // refill reads nothing more until atEof_ is cleared.
        if (got < n) {
            atEof_ = true;
            fileReadPos_ = dataOffset_;
        }
        return true;
    }
    // Stream-file mode only asks the caller for data, never reads. When pending falls below the
    // threshold, or when forced, it posts the low-buffer message and calls the source callback
    // once per arming.
    if (streamOpenMode_ == STREAM_FILE) {
        if (force || pending < sourceThreshold_) {
            if (R26_HWND w = msgWindow_.load())
                platform::window::postMessage(w, WM_SOURCEBUFFERLOW, 1, static_cast<std::uint32_t>(portNum_));
            const SourceBufferCallBackProc cb = sourceCallback_.load();
            // exchange(false) disarms the callback, so it fires once per arming;
            // setSourceBufferCallback arms it again.
            if (cb && sourceArmed_.exchange(false)) {
                // Under the port lock, like the display callbacks: calls that
                // take it are refused, and its feed does not wait for the
                // API lock (a stop may hold that while it waits for us).
                InCallback in(this);
                cb(portNum_, pending, sourceUser1_.load(), sourceUser2_.load());
            }
        }
        return true;
    }
    return pending >= kRealtimeMinimum;
}

// The message is posted only when an end window was set. It carries the port's identifier as its
// last argument.
void PlayPort::announceEnd() {
    if (R26_HWND w = fileEndWindow_.load()) {
        platform::window::postMessage(w, fileEndMsg_.load(), 0, identifier());
    }
}

// Consumes one sound pack at the read position. If the pack is not yet wholly in the ring, it
// sleeps 1 ms and returns false. Otherwise it passes the payload on when sound is on and moves the
// read position past the pack.
bool PlayPort::routeSound(std::uint32_t pending) {
    const std::uint32_t read = sourceRead_.load();
    std::uint8_t head[kSoundHeadLength];
    peekSource(read, head, kSoundHeadLength);
    // The length is clamped so the payload fits the stack buffer. The read position then moves by
    // the clamped length, not the declared one.
    const std::uint32_t length = std::min(readLe32(head + pack::SoundLength), kMaxSoundPayload);
    if (pending < soundHeadLen_ + length) {
        // In file play a short pack forces a refill, but only while less than kMaxSoundPayload
        // bytes are pending.
        if (!streamMode_ && pending < kMaxSoundPayload) refill(true);
        platform::clock::sleepFor(1);
        return false;
    }
    if (soundOn_) {
        std::uint8_t payload[kMaxSoundPayload];
        peekSource(read + soundHeadLen_, payload, length);
        routeSoundPayload(payload, length);
    }
    sourceRead_.store((read + soundHeadLen_ + length) & kSourceRingMask);
    // With no frames queued, nothing before the read position is still needed. The tail follows
    // the read position, so refill may reuse those bytes.
    if (queuedFrames() == 0) sourceTail_.store(sourceRead_.load());
    return true;
}

// Steps the read position through the source ring until one complete video pack is queued, routing
// sound packs and skipping damage on the way. Returns true when a pack was queued or the frame
// ring is already full. Returns false when more data is needed, play has stopped or the end was
// reached.
bool PlayPort::pumpFrame() {
    // Before the first decoded frame, the end detector's last reading is set to a value no masked
    // pending count reaches, so the first incomplete pass never matches it.
    if (framesDecoded_ == 0) lastIncompletePending_ = 0xFFFFFFFF;
    while (playing_) {
        // Queuing stops one below the slot count.
        if (queuedFrames() >= kFrameRingSlots - 1) return true;
        const std::uint32_t pending = sourcePending();
        if (endReached_) {
            platform::clock::sleepFor(1);
            return false;
        }
        // Running dry counts as the end only in file and stream-file play, and only after more
        // than five decoded frames; a real-time stream just waits for input.
        if (pending < kMinPending) {
            const bool realtime = streamMode_ && streamOpenMode_ == STREAM_REALTIME;
            if (!realtime && framesDecoded_ > 5) {
                // A file always calls announceEnd, which does nothing without an end window. A
                // stream calls it only when such a window is set.
                if (!streamMode_ || fileEndWindow_.load()) announceEnd();
                // An endless port announces but never latches endReached_ here, so pumping goes on
                // when data returns.
                endReached_ = !endless_;
            }
            return false;
        }
        const std::uint32_t read = sourceRead_.load();
        std::uint8_t tagBytes[4];
        peekSource(read, tagBytes, 4);
        const std::uint32_t tag = readLe32(tagBytes);
        if (tag == kSoundTag) {
            if (!routeSound(pending)) return false;
            continue;
        }
        if (tag != kVideoTag) {
            // Damage: skip to the next video tag.
            std::uint32_t pos = read;
            std::uint32_t left = pending;
            bool found = false;
            // The scan goes byte by byte but keeps at least kMinPending bytes beyond each peek, so
            // the 4-byte tag read stays within written data.
            while (left >= kMinPending) {
                pos = (pos + 1) & kSourceRingMask;
                --left;
                peekSource(pos, tagBytes, 4);
                if (readLe32(tagBytes) == kVideoTag) {
                    found = true;
                    break;
                }
            }
            // The read position moves to the video tag found, or to where the scan gave up.
            sourceRead_.store(pos);
            if (queuedFrames() == 0) sourceTail_.store(pos);
            if (!found) {
                platform::clock::sleepFor(1);
                return false;
            }
            // In file play a frame after damage may depend on lost bytes, so nothing but a key
            // frame is decoded until one arrives.
            if (!streamMode_) needKeyFrame_ = true;
            refill(false);
            continue;
        }

        std::uint8_t head[kVideoHeadWithTimeLength + 4];
        // Peeks the head plus the 4-byte control word behind it; the buffer holds the longer,
        // timed head form plus those 4 bytes.
        peekSource(read, head, headLen_ + 4);
        const std::uint32_t length = readLe32(head + pack::Length);
        const std::uint32_t control = readLe32(head + headLen_);
        // A bad length or control word means the tag was a false match. The read moves 4 bytes on,
        // and the next pass starts the damage scan from there.
        if (length >= kMaxPackLength || !isSaneVideoPack(control, length, 255)) {
            sourceRead_.store((read + 4) & kSourceRingMask);
            platform::clock::sleepFor(1);
            continue;
        }
        // Complete only with the next pack's tag behind it, so that the tag
        // can be checked with bytes really written; the last pack of a file
        // is complete when it ends exactly where the file does.
        const std::uint64_t packBytes = static_cast<std::uint64_t>(headLen_) + length;
        const bool lastOfFile = !streamMode_ && atEof_ && packBytes == pending;
        if (packBytes + 4 > pending && !lastOfFile) {
            // The end detector: two waits that bring no new data end play.
            if (!streamMode_) {
                refill(true);
                platform::clock::sleepFor(10);
                const std::uint32_t now = sourcePending();
                // Compares with the reading from the previous incomplete pass. Because of the
                // 0xFFFFFFFF start value, the earliest possible end is on the second pass.
                if (now == lastIncompletePending_) {
                    endReached_ = true;
                    announceEnd();
                }
                lastIncompletePending_ = now;
            } else if (streamOpenMode_ == STREAM_FILE && framesDecoded_ > 5) {
                refill(true);
                platform::clock::sleepFor(1);
                const std::uint32_t now = sourcePending();
                if (now == lastIncompletePending_) {
                    endReached_ = !endless_;
                    if (endReached_) std::fputs(" end of stream ?????????????????????? \n", stderr);
                }
                lastIncompletePending_ = now;
            }
            platform::clock::sleepFor(1);
            return false;
        }
        std::uint8_t next[4];
        peekSource(read + headLen_ + length, next, 4);
        const std::uint32_t nextTag = readLe32(next);
        // The bytes behind the pack must start a known tag, or its length was wrong; the read then
        // moves 4 bytes on and looks again.
        if (!lastOfFile && nextTag != kVideoTag && nextTag != kSoundTag) {
            sourceRead_.store((read + 4) & kSourceRingMask);
            continue;
        }
        // A set key-frame bit marks a non-key frame; a clear bit marks a key frame.
        const bool key = (control & kKeyFrameBit) == 0;
        const std::uint32_t end = (read + headLen_ + length) & kSourceRingMask;
        // While a key frame is awaited, each non-key pack is dropped whole, and the tail follows
        // it when nothing is queued.
        if (needKeyFrame_ && !key) {
            sourceRead_.store(end);
            if (queuedFrames() == 0) sourceTail_.store(end);
            continue;
        }
        QueuedPack q;
        q.ringPos = read;
        q.length = length;
        q.key = key;
        q.frameNum = readLe32(head + pack::FrameNum);
        // A pack that runs past the ring's end is copied whole into packBuffer_, so the decoder
        // sees one contiguous span. Any other pack is decoded in place in the ring.
        if (read + headLen_ + length > kSourceRingBytes) {
            peekSource(read, packBuffer_.data(), headLen_ + length);
            q.data = packBuffer_.data();
        } else {
            q.data = sourceRing_.get() + read;
        }
        // The first queued pack becomes the tail, which holds its bytes against refill until
        // decodeOne releases its slot.
        if (queuedFrames() == 0) sourceTail_.store(read);
        frameRing_[frameWrite_.load() % kFrameRingSlots] = q;
        frameWrite_.fetch_add(1);
        sourceRead_.store(end);
        return true;
    }
    return false;
}

// ------------------------------------------------------- decoding a frame

std::uint32_t PlayPort::playedMillis() const {
    // Milliseconds of media from the first frame to the current one: frames × 1000 / fps, computed
    // in 64 bits. For example, 250 frames at 25 fps give 10,000 ms.
    const std::uint32_t cur = curFrameNum_.load();
    if (cur < firstFrameNum_) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cur - firstFrameNum_) * 1000 / framesPerSecond_);
}

// Decodes one queued frame under the port lock. Kinds 1 and 2 are catch-up decodes and ask for
// fast decoding; kind 2 is not handed to callbacks and not shown in streams. Any other kind is
// taken as 0. Returns false when paused, without a decoder, or when nothing could be pumped.
bool PlayPort::decodeOne(int kind) {
    if (kind != 1 && kind != 2) kind = 0;
    // Checked before locking so that a paused port returns without waiting for the lock.
    if (paused_ && !singleStep_) return false;
    std::unique_lock lock(portLock_);
    // A move may have paused play while this thread waited for the lock.
    if (paused_ && !singleStep_) return false;
    if (!decoder_) {
        // Play started without a window: nothing decodes until R26_Play
        // gives one and the set-up is made.
        lock.unlock();
        platform::clock::sleepFor(1);
        return false;
    }
    while (true) {
        // Input that arrives after this point ends the wait below at once.
        const std::uint32_t seen = inputSerial_.load();
        if (!refill(false) || !pumpFrame()) {
            lock.unlock();
            // A stream waits up to one frame time for new input; file play retries after 1 ms.
            if (streamMode_)
                waitForInput(seen, frameMillis_);
            else
                platform::clock::sleepFor(1);
            return false;
        }
        // A stream holds back until min(3, prebuffer) frames are queued. With the default
        // prebuffer of 6 it waits while fewer than 3 are queued; with a prebuffer of 1, while none
        // is.
        if (streamMode_ && queuedFrames() < 3 && queuedFrames() < prebufferFrames_) {
            lock.unlock();
            waitForInput(seen, frameMillis_);
            // A stop during the wait ends the call without taking the lock again.
            if (!playing_) return false;
            lock.lock();
            continue;
        }
        break;
    }

    QueuedPack& slot = frameRing_[frameRead_.load() % kFrameRingSlots];
    // A slot with no data is not decoded; it is only released below.
    if (slot.data) {
        const std::uint8_t* payload = slot.data + headLen_;
        auto decode = [&](std::uint32_t flags) {
            DecodeFrame(decoder_, payload, slot.length, picture_.data(), flags);
            pictureValid_ = true;
            ++pictureSerial_;
        };
        // The very first decoded frame must be a key frame. Packs before it are dropped, one per
        // call, with a 1 ms sleep each.
        if (framesDecoded_ == 0) {
            if (!slot.key) {
                slot = {};
                frameRead_.fetch_add(1);
                // The tail moves to the next queued pack, or to the read position when none is
                // queued, which frees the dropped bytes for refill.
                sourceTail_.store(queuedFrames() ? frameRing_[frameRead_.load() % kFrameRingSlots].ringPos
                                                 : sourceRead_.load());
                lock.unlock();
                platform::clock::sleepFor(1);
                return false;
            }
            // In a stream the first frame decoded sets the frame-number base for played time and
            // callback times.
            if (streamMode_ && streamFrameCount_ == 0) firstFrameNum_ = slot.frameNum;
            ++streamFrameCount_;
            noFrameRange_ = firstFrameNum_ >= lastFrameNum_;
            curFrameNum_ = slot.frameNum;
            decode(lowQuality_ ? std::uint32_t{DECODE_FAST} : 0u);
            showPicture(true);
            // The byte statistics restart with this key frame as the first frame of its key
            // period.
            avgFrameBytes_ = 0;
            keyPeriodFrames_ = 1;
            keyPeriodBytes_ = slot.length;
            totalBytes_ = slot.length;
            framesDecoded_ = 1;
        } else {
            curFrameNum_ = slot.frameNum;
            std::uint32_t flags = (kind != 0 || lowQuality_) ? std::uint32_t{DECODE_FAST} : 0u;
            // Fast decoding is chosen when the picture is at least five thirds of the window's
            // width. With width 704: in a 500-pixel window 704*3/500 = 4, so not fast; in a
            // 400-pixel window the result is 5, so fast.
            if (auto rect = platform::window::clientRect(displayWindow_);
                rect && rect->width() > 0 && width_ * 3 / rect->width() > 4)
                flags = DECODE_FAST;
            // Any consumer of the full picture (the display callback, the snapshot callback or a
            // picture series) forces full quality over every other choice.
            if (displayCallback_.load() || snapShotCallback_.load() || snapSeriesOn_) flags = 0;
            bool decoded = true;
            // After a move or damage in file play, only a key frame decodes, at full quality, and
            // the pace is re-based to it.
            if (needKeyFrame_) {
                if (slot.key) {
                    decode(0);
                    needKeyFrame_ = false;
                    rebase();
                } else {
                    decoded = false;
                }
            } else {
                decode(flags);
            }
            // When a key frame closes a key period, avgFrameBytes_ becomes that period's bytes
            // divided by its frame count plus one. For example, 30,000 bytes over 3 frames give
            // 30,000 / 4 = 7,500.
            if (slot.key) {
                avgFrameBytes_ = keyPeriodBytes_ / (keyPeriodFrames_ + 1);
                keyPeriodFrames_ = 1;
                keyPeriodBytes_ = slot.length;
            } else {
                ++keyPeriodFrames_;
                keyPeriodBytes_ += slot.length;
            }
            totalBytes_ += slot.length;
            framesDecoded_.fetch_add(1);
            // Zero the head where it lies, so it is never taken for a tag again.
            if (slot.data == packBuffer_.data()) {
                std::memset(packBuffer_.data(), 0, headLen_);
            } else {
                std::memset(const_cast<std::uint8_t*>(slot.data), 0, headLen_);
            }
            // Callbacks get only a picture that was really decoded, and never for a kind-2 decode.
            if (decoded && kind != 2) handOutPicture();
            if (decoded) {
                // A file shows the frame unless a key frame is still awaited. A stream shows it
                // unless it was a kind-2 decode or play is paused.
                if (!streamMode_) {
                    if (!needKeyFrame_) showPicture(true);
                } else if (kind != 2 && !paused_) {
                    showPicture(true);
                }
            }
        }
    }
    // Releases the slot; the tail moves to the next queued pack's start, or to the read position
    // when none remains.
    slot = {};
    frameRead_.fetch_add(1);
    sourceTail_.store(queuedFrames() ? frameRing_[frameRead_.load() % kFrameRingSlots].ringPos : sourceRead_.load());
    return true;
}

// Runs the display and snapshot callbacks under InCallback, then writes a series picture when a
// series is on. The display callback's time is the frames since the first frame × frameMillis_.
void PlayPort::handOutPicture() {
    const std::int32_t size = width_ * height_;
    const std::uint32_t id = identifier();
    InCallback in(this);
    if (auto cb = displayCallback_.load()) {
        cb(static_cast<std::int32_t>(id), picture_.data(), size, width_, height_,
           (curFrameNum_.load() - firstFrameNum_) * frameMillis_, outputFormat_, 0);
    }
    if (auto cb = snapShotCallback_.load()) {
        cb(static_cast<std::int32_t>(id), size, picture_.data(), width_, height_, outputFormat_);
    }
    if (snapSeriesOn_) writeSeriesPicture();
}

// With a decode callback set, the picture goes to it and is not drawn; otherwise the result is
// drawPicture's. The first return also lets a port play before any set-up without error.
bool PlayPort::showPicture(bool newPicture) {
    // Nothing to show before the set-up made the picture.
    if (picture_.empty()) return true;
    if (auto cb = decCallback_.load()) {
        InCallback in(this);
        DecFrameInfo info{width_, height_, static_cast<std::int32_t>(currentFrameNum()), outputFormat_,
                          static_cast<std::int32_t>(framesPerSecond_)};
        const std::uint32_t id = identifier();
        if (decPlanar_ && outputFormat_ == VIDEO_OUT_YUY2) {
            // Y plane, then U and V of a quarter each.
            const std::size_t w = static_cast<std::size_t>(width_), h = static_cast<std::size_t>(height_);
            // For 352×288 the Y plane is 101,376 bytes and each chroma plane 176×144 = 25,344,
            // giving 152,064 bytes in all.
            const std::size_t chroma = (w / 2) * (h / 2);
            const std::size_t bytes = w * h + 2 * chroma;
            planarBuffer_.resize(bytes);
            std::uint8_t* y = planarBuffer_.data();
            Yuy2ToPlanar420(y, y + w * h, y + w * h + chroma, picture_.data(), width_, height_, width_);
            info.Type = R26_FORMAT_PLANAR420;
            cb(static_cast<std::int32_t>(id), planarBuffer_.data(), static_cast<std::int32_t>(bytes), &info, 0, 0);
        } else {
            cb(static_cast<std::int32_t>(id), picture_.data(), width_ * height_ * 2, &info, 0, 0);
        }
        return true;
    }
    return drawPicture(newPicture);
}

// ------------------------------------------------------------ play control

bool PlayPort::setUpPlay() {
    // A port may already play without a window; its play thread looks for
    // the decoder and the buffers under the port lock.
    std::lock_guard lock(portLock_);
    // Set-up runs once: a port that has a decoder is already set up and succeeds at once.
    if (decoder_) return true;
    VideoDecoder* decoder = CreateVideoDecoder(width_, height_);
    if (!decoder) {
        setError(R26_ERR_CREATE_DECODER);
        return false;
    }
    // The pitch is raised to at least one row of pixels; the picture buffer is pitch × height
    // bytes.
    if (surfacePitch_ < bytesPerPixel_ * width_) surfacePitch_ = bytesPerPixel_ * width_;
    SetOutputFormat(decoder, bytesPerPixel_ * width_, outputFormat_);
    try {
        // The rings survive an earlier set-up or stream open; the picture, pack and frame buffers
        // are made afresh.
        if (!sourceRing_) sourceRing_.reset(new std::uint8_t[kSourceRingBytes]);
        picture_.assign(static_cast<std::size_t>(surfacePitch_) * static_cast<std::size_t>(height_), 0);
        ++pictureSerial_;
        // Room for the largest pack with the longer head, plus the 4 tag bytes peeked behind it.
        packBuffer_.assign(kMaxPackLength + kVideoHeadWithTimeLength + 4, 0);
        frameRing_.assign(kFrameRingSlots, QueuedPack{});
        if (!soundRing_) soundRing_.reset(new std::uint8_t[kSoundRingBytes]);
    } catch (const std::bad_alloc&) {
        FreeVideoDecoder(decoder);
        setError(R26_ERR_ALLOC_MEMORY);
        return false;
    }
    // The decoder last: the play thread decodes once it sees one.
    decoder_ = decoder;
    if (!speech_) {
        speech_ = SpeechDecoder::Make(audioType_ == AUDIO_G729_PACKET ? SpeechDecoder::Build::Packet
                                                                      : SpeechDecoder::Build::Frame);
    }
    // Fails when no speech decoder could be made; the video set-up above stays in place.
    return speech_ != nullptr;
}

// With a window, records it as region 0 and makes the display and the set-up. A port already
// playing is only put back to normal speed and unpaused. Otherwise play starts the thread that
// fits the mode.
bool PlayPort::play(R26_HWND window) {
    std::lock_guard lock(apiMutex_);
    if (!fileOpen_ || directRead_) return false;
    if (window) {
        displayWindow_ = window;
        {
            std::lock_guard displayLock(displayMutex_);
            regions_[0].window = window;
            regions_[0].enabled = true;
        }
        if (!makeDisplay() || !setUpPlay()) return false;
        if (overlay_) showOverlay(0xFFFF0000);
    }
    if (playing_) {
        {
            std::lock_guard pace(paceMutex_);
            // Re-bases the pace so the current frame is due now at normal speed: startTick = now −
            // played ms.
            startTick_ = static_cast<std::int64_t>(now() - playedMillis());
            fastFlag_ = false;
            slowFlag_ = false;
            speedFactor_ = 1;
        }
        singleStep_ = false;
        afterStepBack_ = false;
        paused_ = false;
        // Sound output is closed and, after 10 ms, reopened with the volume it had.
        if (soundOn_) {
            const std::uint32_t keep = volume();
            closeSoundOutput();
            platform::clock::sleepFor(10);
            if (openSound()) setVolume(keep);
        }
        return true;
    }
    // Without a window play starts as asked, but nothing is set up: the
    // decoder and the picture buffers come with the first play in a window
    // (R26_Play (port, 0) of the player resumes a port that plays already).
    paused_ = false;
    singleStep_ = false;
    afterStepBack_ = false;
    speedFactor_ = 1;
    if (!streamMode_) {
        atEof_ = false;
        // File play starts reading again from the data start.
        fileReadPos_ = dataOffset_;
        playing_ = true;
        playThread_ = std::jthread([this](std::stop_token st) { runFilePlay(std::move(st)); });
        platform::clock::sleepFor(100);
        return true;
    }
    playing_ = true;
    if (streamOpenMode_ == STREAM_FILE) {
        playThread_ = std::jthread([this](std::stop_token st) { runStreamFilePlay(std::move(st)); });
    } else {
        playThread_ = std::jthread([this](std::stop_token st) { runRealtimePlay(std::move(st)); });
    }
    return true;
}

// Only a playing port pauses; each play thread polls paused_.
void PlayPort::pause() {
    if (playing_) paused_ = true;
}

// Positions and frame counters go back to zero and every slot is cleared; the bytes in the rings
// are left as they are.
void PlayPort::emptyRings() {
    sourceWrite_ = 0;
    sourceRead_ = 0;
    sourceTail_ = 0;
    frameWrite_ = 0;
    frameRead_ = 0;
    for (auto& q : frameRing_) q = {};
}

void PlayPort::resetPlayPositions() {
    emptyRings();
    keyPeriodBytes_ = keyPeriodFrames_ = 0;
    avgFrameBytes_ = 0;
    totalBytes_ = 0;
    framesDecoded_ = 0;
    startTick_ = 0;
}

// The order matters. playing_ is cleared and input waiters are woken before the play thread is
// joined, so a decode step waiting for input sees the stop. Positions are reset only after the
// join, under the port lock.
void PlayPort::stopPlay(bool endThreads) {
    playing_ = false;
    inputArrived();  // a decode step waiting for input sees the stop
    closeSoundOutput();
    if (!streamMode_) {
        paused_ = true;
        singleStep_ = false;
    }
    // A step back holds sound until play resumes; a stop ends that too, or
    // the next play of this port would stay silent.
    afterStepBack_ = false;
    endThread(playThread_);
    if (endThreads) stopThreads();
    std::lock_guard lock(portLock_);
    resetPlayPositions();
    if (!streamMode_) {
        // File play rewinds to the first frame and normal speed.
        curFrameNum_ = firstFrameNum_.load();
        atEof_ = false;
        fileReadPos_ = dataOffset_;
        fastFlag_ = false;
        slowFlag_ = false;
        paused_ = false;
        speedFactor_ = 1;
    }
    endReached_ = false;
}

// In stream mode the index thread is ended as well; a file keeps its index thread.
void PlayPort::stop() {
    std::lock_guard lock(apiMutex_);
    if (!fileOpen_) return;
    stopPlay(streamMode_);
}

// Halves a slow factor, and clears slow play at 1; otherwise it doubles the fast factor (2, 4, 8,
// 16) and unpauses. startTick is re-based so the current played time stays where it is under the
// new speed.
void PlayPort::fast() {
    if (!playing_) return;
    std::lock_guard pace(paceMutex_);
    const std::uint32_t played = playedMillis();
    if (slowFlag_) {
        const std::int32_t f = std::max(1, speedFactor_.load() / 2);
        speedFactor_ = f;
        // Slow play spends played × f ms of wall time. For example, 2,000 ms played at factor 2
        // give startTick = now − 4,000.
        startTick_ = static_cast<std::int64_t>(now() - played * static_cast<std::uint32_t>(f));
        if (f == 1) slowFlag_ = false;
        return;
    }
    std::int32_t f = fastFlag_ ? speedFactor_.load() * 2 : 2;
    // Any result above 14 becomes 16, so from 16 a further fast stays at 16.
    if (f > 14) f = 16;
    speedFactor_ = f;
    fastFlag_ = true;
    // Fast play spends played / f ms of wall time. For example, 8,000 ms played at factor 4 give
    // startTick = now − 2,000.
    startTick_ = static_cast<std::int64_t>(now() - played / static_cast<std::uint32_t>(f));
    paused_ = false;
    slowFlag_ = false;
}

// Mirror of fast: halves a fast factor first, else doubles the slow factor (2, 4, 8, up to 16).
// startTick is re-based to keep the played time.
void PlayPort::slow() {
    if (!playing_) return;
    std::lock_guard pace(paceMutex_);
    const std::uint32_t played = playedMillis();
    if (fastFlag_) {
        const std::int32_t f = std::max(1, speedFactor_.load() / 2);
        speedFactor_ = f;
        startTick_ = static_cast<std::int64_t>(now() - played / static_cast<std::uint32_t>(f));
        if (f == 1) fastFlag_ = false;
        return;
    }
    const std::int32_t f = slowFlag_ ? std::min(16, speedFactor_.load() * 2) : 2;
    speedFactor_ = f;
    slowFlag_ = true;
    startTick_ = static_cast<std::int64_t>(now() - played * static_cast<std::uint32_t>(f));
    paused_ = false;
    fastFlag_ = false;
}

void PlayPort::setPlaySpeed(std::int32_t factor, bool slowPlay) {
    if (!playing_) return;
    // A factor of 1 clears both fast and slow play.
    factor = std::clamp(factor, 1, 16);
    std::lock_guard pace(paceMutex_);
    const std::uint32_t played = playedMillis();
    speedFactor_ = factor;
    slowFlag_ = slowPlay && factor > 1;
    fastFlag_ = !slowPlay && factor > 1;
    const auto f = static_cast<std::uint32_t>(factor);
    startTick_ = static_cast<std::int64_t>(slowPlay ? now() - played * f : now() - played / f);
    paused_ = false;
}

bool PlayPort::oneByOne() {
    if (!playing_) return false;
    singleStep_ = true;
    return true;
}

// A stream counts as open: its times run from its first key frame.
std::uint32_t PlayPort::playTime() const {
    // Time of the current frame from the first, in ms: 40 per frame for PAL, 100/3 per frame
    // otherwise. At or before the first frame it counts as one frame; for example, 30 non-PAL
    // frames give 1,000 ms.
    if (!fileOpen_) return 0;
    std::uint32_t cur = curFrameNum_.load();
    if (cur <= firstFrameNum_) cur = firstFrameNum_ + 1;
    const std::uint64_t frames = cur - firstFrameNum_;
    return static_cast<std::uint32_t>(palFlag_ ? frames * 40 : frames * 100 / 3);
}

float PlayPort::playPos() const {
    if (!fileOpen_ || !playing_) return 0.0f;
    const std::uint32_t cur = curFrameNum_.load();
    // The 0.5 added to the divisor keeps it nonzero when totalFrames_ is 0.
    return static_cast<float>(static_cast<double>(static_cast<std::int64_t>(cur) - firstFrameNum_) /
                              (totalFrames_ + 0.5));
}

std::uint32_t PlayPort::currentFrameNum() const {
    const std::uint32_t cur = curFrameNum_.load();
    if (cur < firstFrameNum_) return 0;
    // One-based once a frame was decoded: the first frame decoded counts as 1.
    return cur - firstFrameNum_ + (framesDecoded_.load() > 0 ? 1 : 0);
}

float PlayPort::averageBps() const {
    const std::uint32_t n = framesDecoded_.load();
    if (!playing_ || n == 0) return 0.0f;
    // In kbit/s: fps × mean bytes per frame × 8 / 1000. For example, 25 fps and 1,000,000 bytes
    // over 500 frames give 25 × 2,000 × 0.008 = 400.
    return static_cast<float>(static_cast<double>(framesPerSecond_ * totalBytes_.load() / n) * 0.008);
}

float PlayPort::dynamicBps() const {
    if (!playing_) return 0.0f;
    // Uses the mean frame size of the last closed key period rather than the whole run.
    return static_cast<float>(framesPerSecond_ * avgFrameBytes_.load() * 0.008);
}

void PlayPort::setFileEndMessage(R26_HWND window, std::uint32_t message) {
    fileEndMsg_ = message;
    fileEndWindow_ = window;
}

void PlayPort::setDecCallback(DecCallBackProc cb, std::optional<bool> planar) {
    // An empty planar argument keeps the earlier choice.
    if (planar) decPlanar_ = *planar;
    decCallback_ = cb;
}

// ----------------------------------------------------------- play threads

PlayPort::Pace PlayPort::pace(std::uint32_t played, std::int32_t ahead, std::int32_t behind) {
    std::lock_guard lock(paceMutex_);
    // at is the wall-clock offset of played at the current speed, and due is ms until then from
    // startTick_. For example, with startTick 1,000 and 2,000 ms played at slow factor 2, the
    // frame is due at tick 5,000.
    Pace p{0, static_cast<std::uint32_t>(std::max(1, speedFactor_.load())), fastFlag_.load(), slowFlag_.load()};
    const bool normal = !p.fast && !p.slow;
    const std::uint32_t at = p.fast ? played / p.factor : p.slow ? played * p.factor : played;
    p.due = ticksFrom(at + static_cast<std::uint32_t>(startTick_.load()), now());
    // Fast and slow play catch up however late; only a base far ahead is set afresh.
    if (p.due > (normal ? ahead : kFarAhead) || (normal && -p.due > behind)) {
        // The base is moved so that this frame is due now.
        startTick_ = static_cast<std::int64_t>(now() - at);
        p.due = 0;
    }
    return p;
}

void PlayPort::rebase() {
    std::lock_guard lock(paceMutex_);
    const std::uint32_t played = playedMillis();
    const auto factor = static_cast<std::uint32_t>(std::max(1, speedFactor_.load()));
    startTick_ = static_cast<std::int64_t>(now() - (fastFlag_ ? played / factor : slowFlag_ ? played * factor : played));
}

void PlayPort::sleepTowards(std::int32_t due, const std::stop_token& stop) const {
    // Sleeps half the remaining time, capped at one frame time. At 40 ms frames, due 100 sleeps 40
    // ms and due 30 sleeps 15 ms.
    sleep(std::min(static_cast<std::uint32_t>(due / 2), std::max<std::uint32_t>(1, frameMillis_.load())), stop);
}

// One pass of fast play: waits when early, else decodes the frame, with one
// or two extra frames when more than late1 or late2 ms late. Returns the
// decode kind used, or -1 after a wait.
int PlayPort::fastPass(const Pace& p, std::int32_t late1, std::int32_t late2, const std::stop_token& stop) {
    if (p.due > 10) {
        sleepTowards(p.due, stop);
        return -1;
    }
    // The kind cycles with the decoded count through 0 to factor−1; decodeOne takes 3 and above as
    // 0. At factor 2 the kinds alternate 0, 1.
    const int kind = static_cast<int>(framesDecoded_.load() % p.factor);
    if (-p.due > late1) decodeOne(kind);
    if (-p.due > late2) decodeOne(kind);
    decodeOne(kind);
    return kind;
}

void PlayPort::runFilePlay(std::stop_token stop) {
    // Paces file play against startTick_. While paused it refreshes the picture, a single step
    // decodes one frame and pauses again, and otherwise it decodes extra frames when late.
    applyThreadPriority(threadPriority_);
    startTick_ = now();
    while (playing_ && !stop.stop_requested()) {
        if (paused_) {
            sleep(1, stop);
            // A move on the caller's thread rewrites the picture under the
            // port lock: the refresh waits its turn rather than show it half done.
            auto refresh = [this] {
                std::unique_lock lock(portLock_, std::try_to_lock);
                if (lock.owns_lock()) showPicture(false);
            };
            // Extra refreshes are made while realtimeRefresh_ is on or refresh passes remain, each
            // pass using one up.
            if (realtimeRefresh_ || refreshPasses_ > 0) {
                if (refreshPasses_ > 0) --refreshPasses_;
                refresh();
            }
            refresh();
            if (!singleStep_) {
                refresh();
                sleep(1, stop);
                continue;
            }
        }
        if (singleStep_) {
            decodeOne(0);
            singleStep_ = false;
            paused_ = true;
            continue;
        }
        // At normal speed the base is reset when more than 2 s early, but never for lateness, so
        // late file play catches up with extra decodes.
        const Pace p = pace(playedMillis(), 2000, INT32_MAX);
        if (p.fast) {
            const int kind = fastPass(p, 80, 120, stop);
            // A kind-0 pass, and any pass before the index is ready, gets an extra 1 ms sleep.
            if (kind == 0) sleep(1, stop);
            if (kind >= 0 && !indexReady()) sleep(1, stop);
            continue;
        }
        if (p.due > 10) {
            // At normal speed while a key frame is awaited there is no sleep, and the loop comes
            // round at once.
            if (p.slow || !needKeyFrame_) sleepTowards(p.due, stop);
            continue;
        }
        // Slow play adds one decode past 160 ms late and another past 240 ms; normal play adds one
        // fast decode past 150 ms.
        if (p.slow) {
            if (-p.due > 160) decodeOne(0);
            if (-p.due > 240) decodeOne(0);
        } else if (-p.due > 150) {
            decodeOne(1);
        }
        if (!paused_) decodeOne(0);
        sleep(1, stop);
    }
    paused_ = false;
}

void PlayPort::runStreamFilePlay(std::stop_token stop) {
    // Paces a stream fed in file mode. Normal speed is never re-based for being early through
    // pace, but is re-based past 1 s late. Slow play steps one frame per frame time.
    applyThreadPriority(threadPriority_);
    startTick_ = now();
    while (playing_ && !stop.stop_requested()) {
        if (singleStep_) {
            decodeOne(0);
            singleStep_ = false;
            paused_ = true;
            continue;
        }
        if (paused_) {
            sleep(1, stop);
            continue;
        }
        const Pace p = pace(playedMillis(), INT32_MAX, 1000);
        if (p.fast) {
            if (fastPass(p, 100, 180, stop) >= 0) sleep(1, stop);
            continue;
        }
        // Slow play here decodes one frame per frame time and ignores due.
        if (p.slow) {
            decodeOne(0);
            sleep(palFlag_ ? 40 : 33, stop);
            continue;
        }
        // More than 5 s early: the frame is decoded now and the pace re-based to it rather than
        // waited for.
        if (p.due > 5000) {
            decodeOne(0);
            rebase();
            continue;
        }
        if (p.due > 10) {
            sleepTowards(p.due, stop);
            continue;
        }
        if (-p.due > 150) decodeOne(1);
        if (-p.due > 230) decodeOne(2);
        decodeOne(0);
        // After a buffer reset, the pace is re-based after the first decode step that follows it.
        if (retime_) {
            rebase();
            retime_ = false;
        }
        sleep(1, stop);
    }
    paused_ = false;
}

void PlayPort::runRealtimePlay(std::stop_token stop) {
    // Paces a real-time stream with an interval adjusted from the queue length and the source
    // backlog, rather than with startTick_.
    applyThreadPriority(threadPriority_);
    std::uint32_t interval = frameMillis_;
    std::uint32_t last = now();
    while (playing_ && !stop.stop_requested()) {
        // Before the first frame, play waits until the write position is past 10,240 bytes.
        if (framesDecoded_ == 0 && sourceWrite_.load() <= 10240) {
            sleep(1, stop);
            continue;
        }
        if (streamSpeedSet_) {
            const auto f = static_cast<std::uint32_t>(std::max(1, streamSpeedFactor_.load()));
            // Faster: a 40 ms frame at factor 4 gives (40 + 2) / 4 = 10 ms. Slower: 4 × 40 = 160
            // ms.
            interval = streamSpeedFaster_ ? (frameMillis_ + f / 2) / f : f * frameMillis_;
            // last is placed as if every decoded frame had come at the new interval.
            last = now() - interval * framesDecoded_.load();
        }
        if (framesDecoded_ > 0) {
            const std::uint32_t elapsed = now() - last;
            // A frame is decoded once it is within 7 ms of its interval.
            if (elapsed + 7 < interval) {
                // One wait until the frame is due, not a wake-up every
                // millisecond (49 live ports would wake 49,000 times a
                // second); at most a frame interval, so that a speed change
                // is taken within a frame.
                sleep(std::min<std::uint32_t>(interval - 7 - elapsed, frameMillis_), stop);
                continue;
            }
        }
        last = now();
        decodeOne(0);
        const std::uint32_t q = queuedFrames();
        const std::uint32_t p = prebufferFrames_;
        // With a prebuffer of 6 and 40 ms frames: fewer than 3 queued slows to 53 ms; more than 6
        // + 3 = 9 queued speeds up to 30 ms.
        if (q < (p + 1) / 2) {
            interval = frameMillis_ * 4 / 3;
        } else if (q > p + std::max<std::uint32_t>(p / 2, 1)) {
            interval = frameMillis_ * 3 / 4;
        } else {
            interval = frameMillis_;
        }
        // A source backlog above max(p, 2) average frames, and at least 2,048 bytes, also speeds
        // up to three quarters of a frame time.
        if (sourcePending() > std::max<std::uint32_t>(std::max<std::uint32_t>(p, 2) * avgFrameBytes_.load(), 2048))
            interval = frameMillis_ * 3 / 4;
    }
}

}  // namespace r26
