// A channel's stream ring: the DSP writes packs ("00dc" main video, "00de"
// sub-stream video, "00db" sound, "00da" motion data) into a ring in host
// memory; the host follows its write position, indexes whole packs one poll
// behind it, rewrites each video pack's Stamp and FrameNum words and hands
// the frames out one at a time in the library's output form (a SystemHeader,
// then a bit-packed head before each frame, motion data as one value per
// block).
//
// Every value the DSP writes (write position, pack lengths) is bounded
// before use: nothing is read outside the ring. The read path allocates
// nothing; heads are built in preallocated buffers.
#pragma once

#include "platform/clock.h"
#include "platform/window.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace r44 {

// Frame types handed out and kept in the index.
inline constexpr std::uint32_t FRAME_I = 1;
inline constexpr std::uint32_t FRAME_P = 2;
inline constexpr std::uint32_t FRAME_AUDIO = 8;
inline constexpr std::uint32_t FRAME_MOTION = 16;
inline constexpr std::uint32_t FRAME_SYSTEM_HEADER = 128;
inline constexpr std::uint32_t FRAME_SKIPPED = 255;
inline constexpr std::uint32_t FRAME_FIRST_I = 512;
inline constexpr std::uint32_t SUB_STREAM_TYPE = 0x100000;
inline constexpr std::uint32_t FRAME_SUB_I = SUB_STREAM_TYPE | FRAME_I;
inline constexpr std::uint32_t FRAME_SUB_P = SUB_STREAM_TYPE | FRAME_P;
inline constexpr std::uint32_t FRAME_SUB_FIRST_I = SUB_STREAM_TYPE | FRAME_FIRST_I;

inline constexpr int kFrameIndexEntries = 10000;
// More unread entries than this drop the index.
inline constexpr int kFrameIndexLimit = 9974;
inline constexpr std::uint32_t kStreamRingCif = 409600;
inline constexpr std::uint32_t kStreamRingD1 = 0x190000;
inline constexpr std::size_t kVideoHeadLimit = 0x8000;
inline constexpr std::size_t kSystemHeaderBytes = 64;
inline constexpr std::size_t kAudioHeadBytes = 12;
inline constexpr std::size_t kMotionBufferBytes = 12672;
// A payload this long or longer is never handed out.
inline constexpr std::uint32_t kPayloadLimit = 204800;
// A DSP frame count above this is an error.
inline constexpr std::uint32_t kFrameNumLimit = 25;
inline constexpr std::uint32_t kNotifyThreshold = 3;
// Bit 1 of a video payload's first byte: set on P frames.
inline constexpr std::uint8_t KEY_FRAME_BIT = 0x02;

// Writes bits most significant first into 32-bit words stored big-endian.
// Without an output it only counts (the head's first pass).
class HeadBitWriter {
public:
    explicit HeadBitWriter(std::uint8_t* out) : out_(out) {}
    // The low `bits` (1..32) of value.
    void Put(std::uint32_t value, int bits) {
        const std::uint64_t mask = bits >= 32 ? 0xFFFFFFFFull : ((1ull << bits) - 1);
        acc_ = (acc_ << bits) | (value & mask);
        pending_ += bits;
        bits_ += static_cast<std::size_t>(bits);
        if (pending_ >= 32) Store();
    }
    // Pads with zero bits to the next 32-bit boundary.
    void Flush();
    std::size_t Bits() const { return bits_; }

private:
    // Stores the full 32 bits big-endian. A Put adds at most 32 bits to
    // fewer than 32 pending, so one word at a time is always enough.
    void Store() {
        pending_ -= 32;
        const auto word = static_cast<std::uint32_t>(acc_ >> pending_);
        if (out_) {
            out_[bytes_] = static_cast<std::uint8_t>(word >> 24);
            out_[bytes_ + 1] = static_cast<std::uint8_t>(word >> 16);
            out_[bytes_ + 2] = static_cast<std::uint8_t>(word >> 8);
            out_[bytes_ + 3] = static_cast<std::uint8_t>(word);
        }
        bytes_ += 4;
        acc_ &= (1ull << pending_) - 1;
    }
    std::uint8_t* out_;
    std::uint64_t acc_ = 0;
    int pending_ = 0;
    std::size_t bits_ = 0;
    std::size_t bytes_ = 0;
};

// One OSD line as a head's item block carries it.
struct HeadOsdItem {
    std::uint8_t colours[6] = {};
    std::uint8_t mode = 0;
    std::uint8_t charSize = 0;
    std::uint16_t x = 0;  // pixels
    std::uint16_t y = 0;
    std::uint16_t lineWidth = 0;  // pixels
    std::uint16_t glyphHeight = 0;
    std::uint16_t charWidth = 8;
    std::uint16_t cellHeight = 16;
    std::vector<std::uint16_t> codes;   // lineWidth / charWidth of them
    std::vector<std::uint8_t> glyphs;   // the wide characters' bitmaps
};

struct VideoHeadFields {
    std::uint32_t type = FRAME_I;  // index type (sub-stream bit, first-I marks)
    platform::clock::LocalTime time;
    std::uint32_t stamp = 0;
    std::uint32_t frameNum = 0;
    std::uint32_t width = 352;
    std::uint32_t height = 288;
    bool osdOn = false;
    bool keyFrameItems = false;  // item blocks go only into key-frame heads
    std::span<const HeadOsdItem> items;
    std::uint32_t length = 0;
};

// The head's length in bytes for the fields (the first pass).
std::size_t VideoPackHeadLength(const VideoHeadFields& f);
// Writes the head; its length, or 0 when it would exceed kVideoHeadLimit
// bytes or the capacity (nothing written then).
std::size_t WriteVideoPackHead(std::uint8_t* out, std::size_t capacity, const VideoHeadFields& f);
// The 12-byte sound head.
void WriteAudioPackHead(std::uint8_t out[kAudioHeadBytes], std::uint32_t time, std::uint32_t length);
// The 64-byte SystemHeader.
void WriteSystemHeader(std::uint8_t out[kSystemHeaderBytes]);

// Width and height a video head states (see the channel's DSP kind).
struct HeadPictureRule {
    bool d1Dsp = false;
    std::uint32_t boardWord = 0;
    int pictureFormat = 0;
    int lines = 576;
};
void HeadPictureSize(const HeadPictureRule& rule, bool subStream, std::uint32_t reportedWidth,
                     std::uint32_t reportedHeight, std::uint32_t* width, std::uint32_t* height);

// Converts a raw motion entry (4 bytes a block) into its 0..100 value:
// v = byte 1 x 255 + byte 0; 100 when v / 80 exceeds 100, else v / 100.
inline std::uint16_t MotionValue(const std::uint8_t entry[4]) {
    const std::uint32_t v = entry[1] * 255u + entry[0];
    return static_cast<std::uint16_t>(v >= 8080 ? 100 : v / 100);  // v / 80 > 100 from 8,080 on
}

// MotionValue over `entries` raw entries, each value stored as two bytes,
// low byte first, at out.
void ConvertMotionValues(const std::uint8_t* raw, std::size_t entries, std::uint8_t* out);

// A rectangle of 16 x 16 blocks cleared in handed-out motion data:
// columns [left, right) of rows [top, bottom).
struct MotionMaskRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// What hides parts of the encoded picture: its blocks carry no motion.
struct MotionMaskSources {
    // The mosaic as sent and the logo as uploaded, in the picture's pixels.
    bool mosaicOn = false;
    int mosaicLeft = 0, mosaicTop = 0, mosaicRight = 0, mosaicBottom = 0;
    bool logoOn = false;
    int logoX = 0, logoY = 0, logoWidth = 0, logoHeight = 0;
    // The video-lost picture drawn (drawing on and the input lost), its
    // position in D1 pixels.
    bool videoLost = false;
    int videoLostX = 0, videoLostY = 0;
};
inline constexpr int kMotionMaskRects = 3;
// The block rectangles to clear in a motion map `columns` blocks wide (the
// D1 grid from 44 columns on, else the CIF grid), not yet clipped to it;
// how many.
int MotionMaskRects(const MotionMaskSources& s, std::uint32_t columns, MotionMaskRect out[kMotionMaskRects]);

struct FrameIndexEntry {
    std::uint32_t position = 0;
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    // A video pack's picture as the DSP reported it (width << 16 | height):
    // its head states this pack's size, not that of a later pack.
    std::uint32_t picture = 0;
};

// Where stream notifications go, for every channel: a window (wins) or a
// callback.
using StreamReadCallbackProc = void (*)(int globalChannel, void* user);
struct StreamNotification {
    platform::window::Handle window = 0;
    std::uint32_t message = 0;
    StreamReadCallbackProc proc = nullptr;
    void* user = nullptr;
};
void SetStreamNotifyWindow(platform::window::Handle window, std::uint32_t message);
void SetStreamReadCallback(StreamReadCallbackProc proc, void* user);
StreamNotification CurrentStreamNotification();

class StreamRing {
public:
    StreamRing(std::uint8_t* ring, std::uint32_t size, int globalChannel);
    StreamRing(const StreamRing&) = delete;
    StreamRing& operator=(const StreamRing&) = delete;

    // One poll that found a new write position `a` and fill word `w`: the
    // packs up to the previous position are indexed, then the caller is
    // notified (with the ring's lock left).
    void StreamReadCallback(std::uint32_t a, std::uint32_t w);
    // Hands out one item; its length (0: nothing), the type in *type.
    std::uint32_t ReadFrame(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* type);

    // Capture start: index, positions (the DSP starts again at the ring's
    // start) and statistics cleared. Encode start: the SystemHeader goes
    // out first, unread frames are dropped.
    void StartCapture();
    void StartEncode();
    void StopCapture();
    void StopEncode();
    void RequestIFrame(bool subStream);

    // The channel's state the ring reads.
    std::atomic<bool> encoderRunning{false};
    std::atomic<bool> resetting{false};
    std::atomic<bool> osdOn{false};
    std::atomic<int> pictureFormat{0};
    HeadPictureRule pictureRule;
    // The main picture the motion data's grid follows.
    std::atomic<std::uint32_t> motionWidth{352}, motionHeight{288};
    std::atomic<int>* encodeNullCount = nullptr;
    // A posted message waits for more unread frames than this.
    std::atomic<int> notifyThreshold{static_cast<int>(kNotifyThreshold)};

    // Under the ring's lock.
    // The OSD lines in CIF and in D1 coordinates, and how many are on.
    void SetOsdItems(std::vector<HeadOsdItem> cif, std::vector<HeadOsdItem> d1);
    // The channel's picture format and picture size (heads, motion grid).
    void SetPicture(int format, std::uint32_t width, std::uint32_t height);
    // The mosaic and logo whose blocks are cleared in motion data (picture
    // pixels); the channel's video-lost flag, read with the library's
    // video-lost drawing switch.
    void SetMosaicMask(bool on, int left, int top, int right, int bottom);
    void SetLogoMask(bool on, int x, int y, int width, int height);
    std::atomic<std::uint32_t>* videoLostFlag = nullptr;
    // Set when the channel goes: no further callbacks from a pass under way.
    std::atomic<bool> stopping{false};
    // True while the application's stream callback runs on the thread that
    // notifies: the only place where a stop may find that thread held up.
    std::atomic<bool> inCallback{false};
    // The Stamp time base and the main and sub frame counters, kept over a
    // DSP reset.
    void GetCounters(std::uint32_t* base, std::uint32_t* main, std::uint32_t* sub);
    void SetCounters(std::uint32_t base, std::uint32_t main, std::uint32_t sub);

    int Unread();
    // Bytes the DSP wrote that are not indexed yet (held back until the
    // next poll finds the pack after them).
    std::uint32_t HeldBack();
    std::uint32_t CurrentStamp();
    void ReportedPicture(std::uint32_t* width, std::uint32_t* height);
    // Bit rate (kbit/s) from the two key-frame slots.
    std::uint32_t BitRate();
    // The raw entries of the last motion pack handed out.
    std::size_t MotionData(std::uint8_t* buffer, std::size_t capacity);

    void SetGlobalChannel(int channel) { global_ = channel; }
    int GlobalChannel() const { return global_.load(); }
    // The lock of the ring's state (recursive: reads inside the callback).
    std::recursive_mutex& Lock() { return mutex_; }

private:
    std::uint32_t Wrap(std::uint64_t p) const { return static_cast<std::uint32_t>(p % size_); }
    void ReadRing(std::uint32_t pos, std::uint8_t* out, std::uint32_t n) const;
    void WriteRing(std::uint32_t pos, const std::uint8_t* in, std::uint32_t n);
    std::uint32_t Word(std::uint32_t pos) const;
    void SetWord(std::uint32_t pos, std::uint32_t value);
    bool Index(std::uint32_t a, std::uint32_t w);
    void CreateFrameIndex(std::uint32_t e);
    void RefreshStamp() { stamp_ = platform::clock::tickCount() - stampBase_; }
    void EmptyIndex();
    void Resync(std::uint32_t position);
    void Notify();
    void UpdateBitRate();
    std::uint32_t ReadVideo(const FrameIndexEntry& entry, bool sub, std::uint8_t* buffer, std::uint32_t capacity);
    std::uint32_t ReadAudio(const FrameIndexEntry& entry, std::uint8_t* buffer, std::uint32_t capacity);
    std::uint32_t ReadMotion(const FrameIndexEntry& entry, std::uint8_t* buffer, std::uint32_t capacity);

    std::uint8_t* const ring_;
    const std::uint32_t size_;
    std::atomic<int> global_;
    std::recursive_mutex mutex_;

    std::vector<FrameIndexEntry> index_;
    int writeIndex_ = 0, readIndex_ = 0;
    std::uint32_t nextFind_ = 0, previousWrite_ = 0, indexedTo_ = 0, handedTo_ = 0;
    std::atomic<bool> overflow_{false};
    bool firstAfterStart_ = false, sendHeader_ = false;
    bool iFrameRequest_[2] = {false, false};
    std::uint32_t frameCount_[2] = {0, 0};
    std::uint32_t stampBase_ = 0, stamp_ = 0;
    std::uint32_t reportedWidth_ = 0, reportedHeight_ = 0;
    std::uint64_t byteCount_ = 0;
    struct RateSlot {
        std::uint64_t bytes = 0;
        std::uint32_t tick = 0;
    };
    RateSlot slots_[2];
    int nextSlot_ = 0;

    std::span<const HeadOsdItem> ItemsFor(bool subStream, std::uint32_t reportedWidth,
                                          std::uint32_t reportedHeight) const;

    std::vector<HeadOsdItem> itemsCif_, itemsD1_;
    MotionMaskSources maskSources_;
    std::array<std::uint8_t, kSystemHeaderBytes> systemHeader_{};
    std::array<std::uint8_t, kMotionBufferBytes> motion_{};
    std::size_t motionBytes_ = 0;
};

}  // namespace r44
