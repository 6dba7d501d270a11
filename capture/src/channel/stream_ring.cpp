/*
 * Indexes the packs a DSP writes into a per-channel byte ring and hands them to readers one at a
 * time with rebuilt heads. Each poll's write position enters through StreamReadCallback. Index,
 * under mutex_, scans up to the previous poll's position for main video, sub-stream video, audio
 * and motion tags, and stamps each video pack's words in the ring with a tick stamp and running
 * frame counts. Each pack found is recorded in a fixed index ring, and then a window or callback
 * is notified. ReadFrame takes entries in order: first a system header after StartEncode, then a
 * video head built bit by bit, an audio head or a motion grid, followed by the payload. Any
 * inconsistency empties the index and sets overflow_, and the next poll then resyncs to the DSP's
 * write position.
 */
#include "channel/stream_ring.h"

#include "common/library_state.h"
#include "common/log.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace r44 {

namespace {

// The tag's characters are packed low byte first, so the value equals what Word reads at a pack's
// first four bytes.
constexpr std::uint32_t Tag(const char (&t)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[3])) << 24;
}
constexpr std::uint32_t kTagVideo = Tag("00dc");
constexpr std::uint32_t kTagSubVideo = Tag("00de");
constexpr std::uint32_t kTagAudio = Tag("00db");
constexpr std::uint32_t kTagMotion = Tag("00da");
// A video pack's head has the tag, a picture word at +4, a frame count at +8 and the payload
// length at +12. The short head of audio and motion packs has the tag and the length at +4.
constexpr std::uint32_t kVideoHead = 16;
constexpr std::uint32_t kShortHead = 8;

bool Verbose() { return Library().verbose.load(); }

bool IsKey(std::uint32_t type) {
    const std::uint32_t base = type & ~SUB_STREAM_TYPE;
    return base == FRAME_I || base == FRAME_FIRST_I;
}

// The bits of everything but the 24-bit length.
std::size_t HeadBitsBeforeLength(const VideoHeadFields& f) {
    // The 186 bits are: tag 32, marks, length, type and extension 24, time 48, stamp and frame
    // number 64, picture size 16 and the OSD flag 2. With OSD on, the 6-bit item count brings this
    // to 192, and items are added only on key frames.
    std::size_t c = 186;
    if (f.osdOn) {
        c = 192;
        if (f.keyFrameItems)
            for (const auto& item : f.items)
                c += 120 + 16 * item.codes.size() + 8 * item.glyphs.size();
    }
    return c;
}

}  // namespace

// Pads the partly filled 32-bit word with zero bits.
void HeadBitWriter::Flush() {
    if (pending_ > 0) Put(0, 32 - pending_);
}

// The head is the bits before the length plus the 24 length bits, rounded up to whole 32-bit words
// and given in bytes. For c = 186 that is 210 bits, which rounds to 7 words, or 28 bytes.
std::size_t VideoPackHeadLength(const VideoHeadFields& f) {
    const std::size_t c = HeadBitsBeforeLength(f);
    if ((c + 31) % 32 == 0) return (c + 31) / 8;
    return (c - ((c + 31) % 32) + 63) / 8;
}

std::size_t WriteVideoPackHead(std::uint8_t* out, std::size_t capacity, const VideoHeadFields& f) {
    const std::size_t length = VideoPackHeadLength(f);
    // A zero return means nothing was written, because the head would exceed either the limit or
    // the caller's room.
    if (length > kVideoHeadLimit || length > capacity) return 0;
    std::memset(out, 0, length);
    HeadBitWriter w(out);
    w.Put(kTagVideo >> 0 & 0xFF, 8);
    w.Put(kTagVideo >> 8 & 0xFF, 8);
    w.Put(kTagVideo >> 16 & 0xFF, 8);
    w.Put(kTagVideo >> 24 & 0xFF, 8);
    // Sub-stream heads carry mark 1 = 3; the type field says key or P frame.
    const bool sub = (f.type & SUB_STREAM_TYPE) != 0;
    w.Put(sub ? 3 : 1, 2);
    w.Put(2, 2);
    w.Put(static_cast<std::uint32_t>(length), 14);
    // The 4-bit frame field is 0 for a key frame of either stream and 1 for any other frame.
    w.Put(IsKey(f.type) ? 0 : 1, 4);
    w.Put(0, 2);  // no extension words
    // The year is stored as an offset from 2000 in 8 bits.
    w.Put(static_cast<std::uint32_t>(f.time.year - 2000), 8);
    w.Put(static_cast<std::uint32_t>(f.time.dayOfWeek), 4);
    w.Put(static_cast<std::uint32_t>(f.time.month), 4);
    w.Put(static_cast<std::uint32_t>(f.time.day), 5);
    w.Put(static_cast<std::uint32_t>(f.time.hour), 5);
    w.Put(static_cast<std::uint32_t>(f.time.minute), 6);
    w.Put(static_cast<std::uint32_t>(f.time.second), 6);
    w.Put(static_cast<std::uint32_t>(f.time.millisecond), 10);
    w.Put(f.stamp, 32);
    w.Put(f.frameNum, 32);
    // The picture size is stored in 16-pixel units. For example, 704x576 is written as 44 and 36.
    w.Put(f.width / 16, 8);
    w.Put(f.height / 16, 8);
    w.Put(f.osdOn ? 1 : 0, 2);
    if (f.osdOn) {
        // P frames write a count of 0 and no items, which matches the length that
        // HeadBitsBeforeLength computed for them.
        const std::size_t count = f.keyFrameItems ? f.items.size() : 0;
        w.Put(static_cast<std::uint32_t>(count), 6);
        for (std::size_t i = 0; i < count; ++i) {
            const HeadOsdItem& item = f.items[i];
            for (std::uint8_t c : item.colours) w.Put(c, 8);
            w.Put(item.mode, 4);
            w.Put(item.charSize, 4);
            // x is in 4-pixel units, the line width in 8-pixel units, and character width and cell
            // height in 4-pixel units.
            w.Put(item.x / 4u, 10);
            w.Put(item.y, 10);
            w.Put(item.lineWidth / 8u, 8);
            w.Put(item.glyphHeight, 10);
            w.Put(item.charWidth / 4u, 5);
            w.Put(item.cellHeight / 4u, 5);
            for (std::uint16_t code : item.codes) w.Put(code, 16);
            w.Put(static_cast<std::uint32_t>(item.glyphs.size()), 16);
            for (std::uint8_t g : item.glyphs) w.Put(g, 8);
        }
    }
    // The length comes last, which is why HeadBitsBeforeLength counts every other field.
    w.Put(f.length, 24);
    w.Flush();
    return length;
}

// The audio head is 96 bits: the tag, two 4-bit marks, its own size in bytes, the stamp passed in
// and a 16-bit payload length.
void WriteAudioPackHead(std::uint8_t out[kAudioHeadBytes], std::uint32_t time, std::uint32_t length) {
    HeadBitWriter w(out);
    w.Put(kTagAudio & 0xFF, 8);
    w.Put(kTagAudio >> 8 & 0xFF, 8);
    w.Put(kTagAudio >> 16 & 0xFF, 8);
    w.Put(kTagAudio >> 24 & 0xFF, 8);
    w.Put(1, 4);
    w.Put(2, 4);
    w.Put(kAudioHeadBytes, 8);
    w.Put(time, 32);
    w.Put(length, 16);
    w.Flush();
}

// The header is an 8-byte marker followed by the words 1, 2 and 20, each little-endian in bytes 8
// to 19. The rest of the kSystemHeaderBytes is zero.
void WriteSystemHeader(std::uint8_t out[kSystemHeaderBytes]) {
    std::memset(out, 0, kSystemHeaderBytes);
    std::memcpy(out, "ZRNTQLD ", 8);
    const std::uint32_t fields[3] = {1, 2, 20};
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b) out[8 + 4 * i + b] = static_cast<std::uint8_t>(fields[i] >> (8 * b));
}

// D1 DSPs report a fixed size by stream and format. The two listed board words map a reported 704
// x half-height picture to 352 x `lines` and keep any other reported size. All other boards report
// CIF. For example, with 576 lines a reported 704x288 becomes 352x576.
void HeadPictureSize(const HeadPictureRule& rule, bool subStream, std::uint32_t reportedWidth,
                     std::uint32_t reportedHeight, std::uint32_t* width, std::uint32_t* height) {
    const std::uint32_t lines = static_cast<std::uint32_t>(rule.lines);
    if (rule.d1Dsp) {
        if (subStream) {
            *width = 352, *height = lines / 2;
        } else if (rule.pictureFormat == 2 || rule.pictureFormat == 4) {
            *width = 704, *height = lines / 2;
        } else {
            *width = 704, *height = lines;
        }
    } else if (rule.boardWord == 0x39204000 || rule.boardWord == 0x39208000) {
        if (reportedWidth == 704 && reportedHeight == lines / 2) {
            *width = 352, *height = lines;
        } else {
            *width = reportedWidth, *height = reportedHeight;
        }
    } else {
        *width = 352, *height = lines / 2;
    }
}

// A null ring gives size 0, which makes Index and ReadFrame do nothing. The stamp base is the tick
// count at construction.
StreamRing::StreamRing(std::uint8_t* ring, std::uint32_t size, int globalChannel)
    : ring_(ring), size_(ring ? size : 0), global_(globalChannel), index_(kFrameIndexEntries) {
    stampBase_ = platform::clock::tickCount();
}

// The position is reduced into the ring, and a copy that crosses the end continues at offset 0.
// For example, size 1000, position 990 and 20 bytes copies 10 bytes from 990 and then 10 from 0.
void StreamRing::ReadRing(std::uint32_t pos, std::uint8_t* out, std::uint32_t n) const {
    if (pos >= size_) pos %= size_;
    const std::uint32_t first = std::min(n, size_ - pos);
    std::memcpy(out, ring_ + pos, first);
    if (n > first) std::memcpy(out + first, ring_, n - first);
}

void StreamRing::WriteRing(std::uint32_t pos, const std::uint8_t* in, std::uint32_t n) {
    if (pos >= size_) pos %= size_;
    const std::uint32_t first = std::min(n, size_ - pos);
    std::memcpy(ring_ + pos, in, first);
    if (n > first) std::memcpy(ring_, in + first, n - first);
}

std::uint32_t StreamRing::Word(std::uint32_t pos) const {
    if (pos >= size_) pos %= size_;
    std::uint8_t b[4];
    // A word clear of the ring's end is read in place; one across it in pieces.
    const std::uint8_t* p = b;
    if (size_ - pos >= 4) {
        p = ring_ + pos;
    } else {
        ReadRing(pos, b, 4);
    }
    // The word is little-endian. The top byte is widened to 32 bits before it is shifted into bit
    // 31.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void StreamRing::SetWord(std::uint32_t pos, std::uint32_t value) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    if (pos >= size_) pos %= size_;
    if (size_ - pos >= 4) {
        std::memcpy(ring_ + pos, b, 4);
    } else {
        WriteRing(pos, b, 4);
    }
}

// Only the index is emptied. The ring's bytes and the scan positions stay as they are.
void StreamRing::EmptyIndex() { writeIndex_ = readIndex_ = 0; }

// All four positions move to one place, so the next scan starts there with nothing pending or held
// back.
void StreamRing::Resync(std::uint32_t position) {
    EmptyIndex();
    previousWrite_ = nextFind_ = indexedTo_ = handedTo_ = position;
}

// Equal indices mean the index is empty.
int StreamRing::Unread() {
    std::lock_guard lock(mutex_);
    return (writeIndex_ - readIndex_ + kFrameIndexEntries) % kFrameIndexEntries;
}

// Callers are notified only when this poll indexed something and the encoder is running.
void StreamRing::StreamReadCallback(std::uint32_t a, std::uint32_t w) {
    if (Index(a, w) && encoderRunning) Notify();
}

// The indexing of one poll under the ring's lock; whether the caller is to be
// notified. The notification runs after the lock is left: a callback that
// reads takes it again for each read, so the lock is never held across the
// caller's code (whose exports take the library's locks).
bool StreamRing::Index(std::uint32_t a, std::uint32_t w) {
    const std::uint32_t b = size_;
    if (b == 0) return false;
    std::lock_guard lock(mutex_);
    if (a >= b) {
        // A write position outside the ring: drop everything and wait for a
        // sane one.
        AppendLogLine("StreamBuf position error,chn=%d a=%d", {global_.load(), static_cast<long long>(a)});
        // overflow_ makes the first later poll with a position inside the ring only resync.
        overflow_ = true;
        EmptyIndex();
        return false;
    }
    // The first valid poll after an overflow restarts the index at the DSP's current write
    // position. Everything written before that position is skipped, and no one is notified.
    if (overflow_) {
        overflow_ = false;
        Resync(a);
        return false;
    }
    // Stopping: the channel that owns the count may be gone.
    if (stopping) return false;
    if (encodeNullCount) *encodeNullCount = 0;
    const std::uint32_t d = indexedTo_, c = handedTo_;
    // l is the bytes indexed but not yet handed to a reader, and ahead is the bytes written since
    // the last indexed point. For example, with b = 1000, handedTo 100, indexedTo 400 and a = 900,
    // l is 300 and ahead is 500. That passes while w is below 700.
    const std::uint64_t l = (b + d - c) % b;
    const std::uint64_t ahead = (b + a - d) % b;
    if (static_cast<std::uint64_t>(w) + l < b && l + ahead < b) {
        // Indexing runs one poll behind: it scans up to the previous poll's write position, and
        // `a` is kept for the next poll.
        indexedTo_ = previousWrite_;
        // No scan runs when the reader has been handed everything up to the new end.
        if ((b + indexedTo_ - c) % b != 0) CreateFrameIndex(indexedTo_);
        // Right after StartCapture the next scan still begins at 0. Otherwise it begins where this
        // scan ended, unless the scan set overflow_.
        if (firstAfterStart_) {
            nextFind_ = 0;
            firstAfterStart_ = false;
        } else if (!overflow_) {
            nextFind_ = previousWrite_;
        }
        previousWrite_ = a;
        return true;
    }
    // The unread data plus the new writes would reach the ring's size. The index is dropped, and
    // the next poll resyncs.
    AppendLogLine("StreamBuf is full,chn=%d l=%d w=%d o=%d\n",
                  {global_.load(), static_cast<long long>(l), static_cast<long long>(w), static_cast<long long>(ahead)});
    overflow_ = true;
    EmptyIndex();
    return false;
}

// A window takes precedence over a callback. The window gets one message per notification, with
// the global channel as its first parameter, and only when the unread count exceeds
// notifyThreshold.
void StreamRing::Notify() {
    const StreamNotification n = CurrentStreamNotification();
    if (n.window == 0 && !n.proc) return;  // nobody to tell
    const int unread = Unread();
    if (n.window != 0) {
        if (unread > notifyThreshold.load())
            platform::window::postMessage(n.window, n.message, static_cast<std::uint32_t>(global_.load()), 0);
        return;
    }
    for (int i = 0; i < unread; ++i) {
        // The callback may read any number of frames. The loop runs at most once per entry counted
        // at the start, and it ends as soon as nothing is left.
        if (stopping || Unread() == 0) break;
        const std::uint32_t t0 = platform::clock::tickCount();
        inCallback = true;
        n.proc(global_.load(), n.user);
        inCallback = false;
        // A thread let go while it was in the callback touches nothing
        // more, not even the clock: the caller's test or process may have
        // ended meanwhile.
        if (stopping) break;
        const std::uint32_t spent = platform::clock::tickCount() - t0;
        // Callbacks that take more than 200 ticks are logged only in verbose mode.
        if (spent > 200 && Verbose())
            AppendLogLine("StreamReadCallback: Time =%d chn=%d fm=%d i=%d",
                          {static_cast<long long>(spent), global_.load(), unread, i});
    }
}

// Scans from nextFind_ to e and indexes whole packs. Bytes that do not start a known tag are
// skipped one at a time. A scan ends early when a pack is not yet complete, and those bytes are
// scanned again in a later pass.
void StreamRing::CreateFrameIndex(std::uint32_t e) {
    const std::uint32_t b = size_;
    const std::uint32_t s = nextFind_ % b;
    const std::uint32_t span = (b + e - s) % b;
    std::uint32_t rel = 0;
    // "Frame error" is logged once per pass for each stream: a bad main
    // count does not hide a bad sub-stream count of the same pass.
    bool loggedTag = false, loggedFrame[2] = {false, false};
    // Each step refreshes the current Stamp. The clock is read where a
    // step's value is seen: a video pack's Stamp word, and the value the
    // last step leaves for the sound heads (read as the pass ends, however
    // it ends), so that steps between them, a byte each over garbage, cost
    // no clock read.
    struct Steps {
        StreamRing& ring;
        bool stale = false;
        std::uint32_t Stamp() {
            if (stale) ring.RefreshStamp();
            stale = false;
            return ring.stamp_;
        }
        ~Steps() {
            if (stale) ring.RefreshStamp();
        }
    } steps{*this};
    while (rel < span) {
        steps.stale = true;
        if (resetting) return;
        const std::uint32_t pos = Wrap(static_cast<std::uint64_t>(s) + rel);
        // A tag is looked for only where at least four bytes remain before e.
        const std::uint32_t tag = span - rel >= 4 ? Word(pos) : 0;
        std::uint32_t baseType = 0, head = 0;
        if (tag == kTagVideo) {
            baseType = FRAME_P, head = kVideoHead;
        } else if (tag == kTagSubVideo) {
            baseType = FRAME_SUB_P, head = kVideoHead;
        } else if (tag == kTagAudio) {
            baseType = FRAME_AUDIO, head = kShortHead;
        } else if (tag == kTagMotion) {
            baseType = FRAME_MOTION, head = kShortHead;
        } else {
            if (!loggedTag && Verbose()) {
                loggedTag = true;
                AppendLogLine("CreateFrameIndex, Not Find PackHead, nChannel=%d,m_nNextFindPos=%d s=%d e=%d h=%d t=%d\n",
                              {global_.load(), static_cast<long long>(nextFind_), static_cast<long long>(s),
                               static_cast<long long>(e), static_cast<long long>(handedTo_),
                               static_cast<long long>(indexedTo_)});
            }
            ++rel;
            continue;
        }
        if (span - rel < head) return;  // the head is not all written yet
        // The payload length is at +12 in a video head and at +4 in a short head.
        const std::uint32_t length = Word(pos + (head == kVideoHead ? 12 : 4));
        if (length >= b - head) {
            // A length the ring cannot hold: the pack is bad.
            AppendLogLine("Bad pack length chn=%d pos=%d len=%d",
                          {global_.load(), static_cast<long long>(pos), static_cast<long long>(length)});
            overflow_ = true;
            EmptyIndex();
            return;
        }
        std::uint32_t type = baseType;
        if (head == kVideoHead) {
            // The picture word holds the width in its high 16 bits and the height in its low 16.
            // It is stored across packs, so audio and motion entries carry the size of the last
            // video pack.
            const std::uint32_t picture = Word(pos + 4);
            reportedWidth_ = picture >> 16;
            reportedHeight_ = picture & 0xFFFF;
            std::uint8_t first = 0;
            ReadRing(pos + kVideoHead, &first, 1);
            // A payload whose first byte lacks KEY_FRAME_BIT is given the type one below its base
            // type.
            if (!(first & KEY_FRAME_BIT)) type = baseType - 1;
        }
        const std::uint64_t end = static_cast<std::uint64_t>(rel) + head + length;
        if (end > span) return;  // the rest comes with the next poll
        const bool sub = (type & SUB_STREAM_TYPE) != 0;
        if (type == FRAME_I && iFrameRequest_[0]) {
            type = FRAME_FIRST_I;
            iFrameRequest_[0] = false;
        } else if (type == FRAME_SUB_I && iFrameRequest_[1]) {
            type = FRAME_SUB_FIRST_I;
            iFrameRequest_[1] = false;
        }
        // Each entry stores the pack's position, its whole length with the head, its type and the
        // picture word.
        index_[writeIndex_] = {pos, head + length, type, reportedWidth_ << 16 | (reportedHeight_ & 0xFFFF)};
        if (head == kVideoHead) {
            std::uint32_t dspCount = Word(pos + 8);
            // A DSP count above kFrameNumLimit is replaced by 0 for the main stream and 1 for the
            // sub-stream before it is added.
            if (dspCount > kFrameNumLimit) {
                if (!loggedFrame[sub ? 1 : 0]) {
                    loggedFrame[sub ? 1 : 0] = true;
                    const bool wraps = pos + kVideoHead > b;
                    AppendLogLine(wraps ? "Frame1 error = %d pos = %d chn = %d\n"
                                        : (sub ? "Frame error = %d pos = %d chn = %d\n"
                                               : "Frame error = %d pos = %d chn = %d \n"),
                                  {static_cast<long long>(dspCount), static_cast<long long>(pos), global_.load()});
                }
                dspCount = sub ? 1 : 0;
            }
            frameCount_[sub ? 1 : 0] += dspCount;
            // The pack's words at +4 and +8 are overwritten in the ring with the stamp and the
            // running count. ReadVideo reads them back into the head.
            SetWord(pos + 4, steps.Stamp());
            SetWord(pos + 8, frameCount_[sub ? 1 : 0]);
            // The bit rate counts the main video as the DSP wrote it: sound,
            // the sub stream and the heads' OSD items are not the video.
            if (!sub) byteCount_ += head + length;
        }
        writeIndex_ = (writeIndex_ + 1) % kFrameIndexEntries;
        const int unread = (writeIndex_ - readIndex_ + kFrameIndexEntries) % kFrameIndexEntries;
        // More than kFrameIndexLimit unread entries means the reader is too far behind. The index
        // is dropped and every scan position is moved to the end of this pass.
        if (unread > kFrameIndexLimit) {
            AppendLogLine("error write buff index chn=%d cur=%d read=%d/n", {global_.load(), writeIndex_, readIndex_});
            EmptyIndex();
            overflow_ = true;
            nextFind_ = handedTo_ = indexedTo_;
            return;
        }
        // The rate slot closes after the key frame's own bytes are counted, so each interval ends
        // with the key frame that closes it.
        if (!sub && IsKey(type)) UpdateBitRate();
        rel = static_cast<std::uint32_t>(end);
    }
}

// Two slots alternate. A pass with no counted bytes clears its slot, which makes BitRate return 0
// until two more key frames arrive.
void StreamRing::UpdateBitRate() {
    if (!encoderRunning) return;
    RateSlot& slot = slots_[nextSlot_];
    if (byteCount_ == 0) {
        slot = {};
    } else {
        slot = {byteCount_, platform::clock::tickCount()};
    }
    nextSlot_ ^= 1;
    byteCount_ = 0;
}

std::uint32_t StreamRing::BitRate() {
    std::lock_guard lock(mutex_);
    if (!encoderRunning) return 0;
    // The newest slot holds the bytes since the key frame before it, whose
    // time the other slot holds: those bytes over the time they span.
    const RateSlot& newest = slots_[nextSlot_ ^ 1];
    const RateSlot& before = slots_[nextSlot_];
    if (newest.tick == 0 || before.tick == 0 || newest.tick == before.tick) return 0;
    // For example, 50,000 bytes over ticks 2,000 to 3,000 gives 8 x 50,000 / 1,000 = 400 bits per
    // tick.
    return static_cast<std::uint32_t>(8 * newest.bytes / (newest.tick - before.tick));
}

// D1 DSPs choose the items by stream. On the two listed board words only a 352 x half-height
// picture gets the CIF items and any other size gets none. All other boards always get the CIF
// items.
std::span<const HeadOsdItem> StreamRing::ItemsFor(bool subStream, std::uint32_t reportedWidth,
                                                  std::uint32_t reportedHeight) const {
    const HeadPictureRule& r = pictureRule;
    if (r.d1Dsp) return subStream ? std::span<const HeadOsdItem>(itemsCif_) : std::span<const HeadOsdItem>(itemsD1_);
    if (r.boardWord == 0x39204000 || r.boardWord == 0x39208000) {
        if (reportedWidth == 352 && reportedHeight == static_cast<std::uint32_t>(r.lines) / 2) return itemsCif_;
        return {};
    }
    return itemsCif_;
}

std::uint32_t StreamRing::ReadFrame(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* type) {
    std::lock_guard lock(mutex_);
    *type = 0;
    if (resetting || stopping || size_ == 0 || !buffer) return 0;
    const int unread = (writeIndex_ - readIndex_ + kFrameIndexEntries) % kFrameIndexEntries;
    // Nothing is handed out until two entries are unread, so the newest indexed pack always stays
    // in the index.
    if (unread < 2) return 0;
    // The first read after StartEncode returns only the system header and consumes no entry.
    if (sendHeader_) {
        if (capacity < kSystemHeaderBytes) {
            AppendLogLine("ReadStreamData buffer too short chn=%d need=%d", {global_.load(), static_cast<int>(kSystemHeaderBytes)});
            return 0;
        }
        WriteSystemHeader(systemHeader_.data());
        std::memcpy(buffer, systemHeader_.data(), kSystemHeaderBytes);
        *type = FRAME_SYSTEM_HEADER;
        sendHeader_ = false;
        return kSystemHeaderBytes;
    }
    const FrameIndexEntry entry = index_[readIndex_];
    const std::uint32_t tag = Word(entry.position);
    std::uint32_t n = 0;
    bool motion = false;
    if (tag == kTagVideo || tag == kTagSubVideo) {
        n = ReadVideo(entry, tag == kTagSubVideo, buffer, capacity);
    } else if (tag == kTagAudio) {
        n = ReadAudio(entry, buffer, capacity);
    } else if (tag == kTagMotion) {
        motion = true;
        n = ReadMotion(entry, buffer, capacity);
    } else {
        // Overwritten since it was indexed: the DSP has lapped the reader.
        AppendLogLine("Read packet error chn=%d s=%d", {global_.load(), static_cast<long long>(entry.length)});
        EmptyIndex();
        overflow_ = true;
        return 0;
    }
    if (n == 0) return 0;  // not consumed, or dropped with the index
    readIndex_ = (readIndex_ + 1) % kFrameIndexEntries;
    // Moving handedTo_ past the pack frees its bytes for the fullness check in Index.
    handedTo_ = Wrap(static_cast<std::uint64_t>(entry.position) + entry.length);
    // Without a running encoder, video and audio packs are consumed but reported as FRAME_SKIPPED
    // with 0 bytes. Motion packs are still returned.
    if (!encoderRunning && !motion) {
        *type = FRAME_SKIPPED;
        return 0;
    }
    *type = entry.type;
    return n;
}

std::uint32_t StreamRing::ReadVideo(const FrameIndexEntry& entry, bool sub, std::uint8_t* buffer, std::uint32_t capacity) {
    // The length is read again from the ring and must match the length that was indexed.
    const std::uint32_t length = Word(entry.position + 12);
    if (length >= kPayloadLimit || length + kVideoHead != entry.length) {
        AppendLogLine("Read packet error chn=%d s=%d", {global_.load(), static_cast<long long>(length)});
        EmptyIndex();
        overflow_ = true;
        return 0;
    }
    VideoHeadFields f;
    f.type = entry.type;
    // The time is the library's time of day when the pack is read. The stamp and frame number are
    // the words CreateFrameIndex wrote into the ring.
    f.time = Library().timeOfDay();
    f.stamp = Word(entry.position + 4);
    f.frameNum = Word(entry.position + 8);
    f.length = length;
    const std::uint32_t reportedWidth = entry.picture >> 16, reportedHeight = entry.picture & 0xFFFF;
    HeadPictureSize(pictureRule, sub, reportedWidth, reportedHeight, &f.width, &f.height);
    f.osdOn = osdOn;
    f.keyFrameItems = IsKey(entry.type);
    if (f.osdOn && f.keyFrameItems) f.items = ItemsFor(sub, reportedWidth, reportedHeight);
    // The head is built straight into the caller's buffer: nothing is
    // written there when it does not fit (or exceeds the head limit).
    const std::size_t head = WriteVideoPackHead(buffer, capacity, f);
    if (head == 0) {
        AppendLogLine("ReadStreamData buffer too short chn=%d need=%d",
                      {global_.load(), static_cast<long long>(VideoPackHeadLength(f))});
        return 0;
    }
    // A short buffer gets the frame cut; its head still states the whole length.
    const std::uint32_t payload = std::min<std::uint32_t>(length, capacity - static_cast<std::uint32_t>(head));
    ReadRing(entry.position + kVideoHead, buffer + head, payload);
    return static_cast<std::uint32_t>(head) + payload;
}

// The audio head takes the ring's current stamp at read time, not a stamp stored with the pack.
std::uint32_t StreamRing::ReadAudio(const FrameIndexEntry& entry, std::uint8_t* buffer, std::uint32_t capacity) {
    const std::uint32_t length = Word(entry.position + 4);
    if (length >= kPayloadLimit || length + kShortHead != entry.length) {
        AppendLogLine("Read packet error chn=%d s=%d", {global_.load(), static_cast<long long>(length)});
        EmptyIndex();
        overflow_ = true;
        return 0;
    }
    if (capacity < kAudioHeadBytes) {
        AppendLogLine("ReadStreamData buffer too short chn=%d need=%d", {global_.load(), static_cast<int>(kAudioHeadBytes)});
        return 0;
    }
    WriteAudioPackHead(buffer, stamp_, length);
    const std::uint32_t payload = std::min<std::uint32_t>(length, capacity - static_cast<std::uint32_t>(kAudioHeadBytes));
    ReadRing(entry.position + kShortHead, buffer + kAudioHeadBytes, payload);
    return static_cast<std::uint32_t>(kAudioHeadBytes) + payload;
}

std::uint32_t StreamRing::ReadMotion(const FrameIndexEntry& entry, std::uint8_t* buffer, std::uint32_t capacity) {
    const std::uint32_t length = Word(entry.position + 4);
    if (length + kShortHead != entry.length) {
        AppendLogLine("Read packet error chn=%d s=%d", {global_.load(), static_cast<long long>(length)});
        EmptyIndex();
        overflow_ = true;
        return 0;
    }
    // The grid is 16-pixel blocks. For example, 704x576 gives 44 by 36 = 1,584 blocks and returns
    // 16 + 3,168 bytes.
    const std::uint32_t columns = motionWidth / 16, rows = motionHeight / 16;
    const std::uint32_t n = columns * rows;
    const std::uint32_t out = 16 + 2 * n;
    if (capacity < out) {
        AppendLogLine("ReadStreamData buffer too short chn=%d need=%d", {global_.load(), static_cast<long long>(out)});
        return 0;
    }
    // Entries beyond the data's own count or the motion buffer stay 0.
    const std::uint32_t entries = std::min<std::uint32_t>({length / 4, n, static_cast<std::uint32_t>(kMotionBufferBytes / 4)});
    motionBytes_ = 4 * static_cast<std::size_t>(entries);
    ReadRing(entry.position + kShortHead, motion_.data(), static_cast<std::uint32_t>(motionBytes_));
    // A 16-byte head of four little-endian words comes first: format, columns, rows and block
    // count.
    const std::uint32_t head[4] = {static_cast<std::uint32_t>(pictureFormat.load()), columns, rows, n};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) buffer[4 * i + k] = static_cast<std::uint8_t>(head[i] >> (8 * k));
    std::uint8_t* values = buffer + 16;
    ConvertMotionValues(motion_.data(), entries, values);
    std::memset(values + 2 * entries, 0, 2 * static_cast<std::size_t>(n - entries));
    // Blocks under the mosaic, the logo and the video-lost picture carry no
    // motion; each rectangle is clipped to the data's grid.
    MotionMaskSources sources = maskSources_;
    // The video-lost area is masked only when that drawing is on and the channel's flag is set.
    // Its row depends on whether there are 480 lines.
    sources.videoLost = Library().videoLostDrawing && videoLostFlag && *videoLostFlag != 0;
    sources.videoLostX = kVideoLostX;
    sources.videoLostY = Library().lines == 480 ? kVideoLostYNtsc : kVideoLostYPal;
    MotionMaskRect masks[kMotionMaskRects];
    const int count = MotionMaskRects(sources, columns, masks);
    for (int k = 0; k < count; ++k) {
        const MotionMaskRect& m = masks[k];
        // Each rectangle is clamped to the grid. Empty columns skip the rectangle, and empty rows
        // write nothing.
        const int top = std::max(m.top, 0), bottom = std::min<int>(m.bottom, static_cast<int>(rows));
        const int left = std::max(m.left, 0), right = std::min<int>(m.right, static_cast<int>(columns));
        if (left >= right) continue;
        for (int r = top; r < bottom; ++r)
            std::memset(values + 2 * (static_cast<std::size_t>(r) * columns + static_cast<std::size_t>(left)), 0,
                        2 * static_cast<std::size_t>(right - left));
    }
    return out;
}

void ConvertMotionValues(const std::uint8_t* raw, std::size_t entries, std::uint8_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight blocks at a time. Each entry's low 16 bits x = byte 1 << 8 |
    // byte 0 (sign-extended so that the signed pack keeps them as they are);
    // v = x - byte 1 = byte 1 x 255 + byte 0; v / 100 = (v x 5,243) >> 19,
    // exact below 43,699, and 100 from 8,080 on.
    const __m128i divisor = _mm_set1_epi16(5243), last = _mm_set1_epi16(8079), hundred = _mm_set1_epi16(100);
    for (; i + 8 <= entries; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 4 * i + 16));
        const __m128i x = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                          _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
        const __m128i v = _mm_sub_epi16(x, _mm_srli_epi16(x, 8));
        const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(v, divisor), 3);
        // small is all ones where v is at most 8,079, because the saturating subtraction gives 0
        // there. For example, v = 1,000 gives 5,243,000 >> 19 = 10, and 8,080 gives 100.
        const __m128i small = _mm_cmpeq_epi16(_mm_subs_epu16(v, last), _mm_setzero_si128());
        const __m128i value = _mm_or_si128(_mm_and_si128(small, q), _mm_andnot_si128(small, hundred));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), value);  // x86: low byte first
    }
#endif
    for (; i < entries; ++i) {
        // The scalar loop handles what remains after the 8-wide loop, or every entry without SSE2,
        // writing the low byte first.
        const std::uint16_t v = MotionValue(raw + 4 * i);
        out[2 * i] = static_cast<std::uint8_t>(v);
        out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

// Returns the raw motion bytes kept by the last ReadMotion, cut to capacity. A null buffer returns
// only the count.
std::size_t StreamRing::MotionData(std::uint8_t* buffer, std::size_t capacity) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(capacity, motionBytes_);
    if (buffer) std::memcpy(buffer, motion_.data(), n);
    return n;
}

// The scan restarts from offset 0 with no overflow and empty rate slots.
void StreamRing::StartCapture() {
    std::lock_guard lock(mutex_);
    Resync(0);
    overflow_ = false;
    firstAfterStart_ = true;
    byteCount_ = 0;
    slots_[0] = slots_[1] = {};
}

void StreamRing::StartEncode() {
    std::lock_guard lock(mutex_);
    encoderRunning = true;
    sendHeader_ = true;
    // Entries indexed before the start are discarded, so a reader gets the system header and then
    // only newer packs.
    readIndex_ = writeIndex_;
    slots_[0] = slots_[1] = {};
}

void StreamRing::StopCapture() {
    std::lock_guard lock(mutex_);
    // Only the index and the rate data are reset. The scan positions stay, and StartCapture resets
    // them.
    EmptyIndex();
    byteCount_ = 0;
    slots_[0] = slots_[1] = {};
}

void StreamRing::StopEncode() {
    std::lock_guard lock(mutex_);
    // The index is kept. Until the next start, ReadFrame consumes video and audio packs as
    // FRAME_SKIPPED.
    encoderRunning = false;
    sendHeader_ = false;
}

void StreamRing::RequestIFrame(bool subStream) {
    std::lock_guard lock(mutex_);
    iFrameRequest_[subStream ? 1 : 0] = true;
}

void StreamRing::SetOsdItems(std::vector<HeadOsdItem> cif, std::vector<HeadOsdItem> d1) {
    std::lock_guard lock(mutex_);
    itemsCif_ = std::move(cif);
    itemsD1_ = std::move(d1);
}

void StreamRing::SetPicture(int format, std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(mutex_);
    pictureFormat = format;
    pictureRule.pictureFormat = format;
    motionWidth = width;
    motionHeight = height;
}

void StreamRing::SetMosaicMask(bool on, int left, int top, int right, int bottom) {
    std::lock_guard lock(mutex_);
    maskSources_.mosaicOn = on;
    maskSources_.mosaicLeft = left, maskSources_.mosaicTop = top;
    maskSources_.mosaicRight = right, maskSources_.mosaicBottom = bottom;
}

void StreamRing::SetLogoMask(bool on, int x, int y, int width, int height) {
    std::lock_guard lock(mutex_);
    maskSources_.logoOn = on;
    maskSources_.logoX = x, maskSources_.logoY = y;
    maskSources_.logoWidth = width, maskSources_.logoHeight = height;
}

int MotionMaskRects(const MotionMaskSources& s, std::uint32_t columns, MotionMaskRect out[kMotionMaskRects]) {
    // 44 columns is 704 pixels in 16-pixel blocks. Rectangles are left, top, right, bottom, with
    // right and bottom exclusive as ReadMotion uses them.
    const bool d1 = columns >= 44;
    int n = 0;
    // A mosaic that is off hides nothing; one whose left is negative was
    // never placed.
    if (s.mosaicOn && s.mosaicLeft >= 0) {
        const int l = s.mosaicLeft / 16, t = s.mosaicTop / 16, r = s.mosaicRight / 16, b = s.mosaicBottom / 16;
        // The D1 grid takes one block more on either side and the row below.
        out[n++] = d1 ? MotionMaskRect{l - 1, t, r + 1, b + 1} : MotionMaskRect{l, t, r, b};
    }
    if (s.logoOn) {
        const int x = s.logoX / 16, y = s.logoY / 16, w = s.logoWidth / 16, h = s.logoHeight / 16;
        // The CIF grid takes the column right of it and the row below.
        out[n++] = d1 ? MotionMaskRect{x, y, x + w, y + h} : MotionMaskRect{x, y, x + w + 1, y + h + 1};
    }
    if (s.videoLost) {
        // The video-lost picture covers 16 by 5 blocks on D1 and 8 by 3 on CIF. On CIF its
        // position is halved before it is divided into blocks.
        out[n++] = d1 ? MotionMaskRect{s.videoLostX / 16, s.videoLostY / 16, s.videoLostX / 16 + 16, s.videoLostY / 16 + 5}
                      : MotionMaskRect{s.videoLostX / 32, s.videoLostY / 32, s.videoLostX / 32 + 8, s.videoLostY / 32 + 3};
    }
    return n;
}

namespace {
// One notification target is shared by every ring. Notify works on a copy taken under this lock.
std::mutex gNotifyMutex;
StreamNotification gNotify;
}  // namespace

void SetStreamNotifyWindow(platform::window::Handle window, std::uint32_t message) {
    std::lock_guard lock(gNotifyMutex);
    gNotify.window = window;
    gNotify.message = message;
}

// The window and the callback are set independently. Any nonzero window makes Notify ignore the
// callback.
void SetStreamReadCallback(StreamReadCallbackProc proc, void* user) {
    std::lock_guard lock(gNotifyMutex);
    gNotify.proc = proc;
    gNotify.user = user;
}

StreamNotification CurrentStreamNotification() {
    std::lock_guard lock(gNotifyMutex);
    return gNotify;
}

void StreamRing::GetCounters(std::uint32_t* base, std::uint32_t* main, std::uint32_t* sub) {
    std::lock_guard lock(mutex_);
    *base = stampBase_;
    *main = frameCount_[0];
    *sub = frameCount_[1];
}

// The stamp base and both frame counts are replaced together under the ring's lock.
void StreamRing::SetCounters(std::uint32_t base, std::uint32_t main, std::uint32_t sub) {
    std::lock_guard lock(mutex_);
    stampBase_ = base;
    frameCount_[0] = main;
    frameCount_[1] = sub;
}

std::uint32_t StreamRing::HeldBack() {
    std::lock_guard lock(mutex_);
    // The bytes between the last indexed point and the latest polled write position, which the
    // next poll will index.
    return size_ ? (size_ + previousWrite_ - indexedTo_) % size_ : 0;
}

std::uint32_t StreamRing::CurrentStamp() {
    std::lock_guard lock(mutex_);
    return stamp_;
}

void StreamRing::ReportedPicture(std::uint32_t* width, std::uint32_t* height) {
    std::lock_guard lock(mutex_);
    *width = reportedWidth_;
    *height = reportedHeight_;
}

}  // namespace r44
