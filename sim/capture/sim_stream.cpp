// The simulated encoders: once a channel's capture starts, its DSP writes
// packs ("00dc" main video, "00de" sub video, "00db" sound, "00da" motion)
// into the channel's ring in stream memory at the source's frame rate and
// publishes its fill word and write position at 0x3F40 + 8 x channel.
#include "sim_capture.h"

#include "platform/clock.h"

#include <cstring>

namespace sim::capture {

namespace {

// Command codes that streamCommand acts on; any other code falls to the default case and changes
// nothing.
constexpr std::uint32_t kStartCapture = 0x1F, kStopCapture = 0x20, kCaptureIFrame = 0x21, kStartEncode = 0x23,
                        kStartSubCapture = 0x2B, kStopSubCapture = 0x2C;
// Channel c publishes its fill word at 0x3F40 + 8c and its write position 4 bytes after it, so
// channel 2 uses 0x3F50 and 0x3F54.
constexpr std::uint32_t kPositionWords = 0x3F40;

// Appends the value least significant byte first, so 0x11223344 adds 44 33 22 11.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A frame counts as a key frame when its first byte has bit 1 clear; an empty frame never does.
bool isKey(const std::vector<std::uint8_t>& frame) { return !frame.empty() && !(frame[0] & 2); }

}  // namespace

// Gives the size of each channel's ring. A board type of 0x704 gives 0x190000 bytes; any other
// type gives 409600. A DSP with no listed type is treated as 0x352.
std::uint32_t Dsp::ringSize() {
    std::lock_guard k(board_.knobMutex);
    const auto& types = board_.knobs().boardTypes;
    const std::uint32_t type = static_cast<std::size_t>(index) < types.size() ? types[index] : 0x352;
    return type == 0x704 ? 0x190000u : 409600u;
}

std::uint32_t Dsp::streamWritePosition(int channel) {
    std::lock_guard lock(mutex_);
    return streams_.at(static_cast<std::size_t>(channel)).write;
}

std::uint64_t Dsp::packsWritten(int channel) {
    std::lock_guard lock(mutex_);
    return streams_.at(static_cast<std::size_t>(channel)).packs;
}

void Dsp::streamCommand(std::uint32_t code, std::uint32_t channel, bool sub) {
    // A channel past the stream table is ignored without a log line.
    if (channel >= streams_.size()) return;
    ChannelStream& s = streams_[channel];
    const std::string me = "dsp" + std::to_string(index) + " ch" + std::to_string(channel);
    switch (code) {
    case kStartCapture:
        // The encoder starts again at the ring's start.
        s = ChannelStream{};
        // Replacing the whole ChannelStream also zeroes the write position, pack count and frame
        // cursors, and it turns sub capture off.
        s.capturing = true;
        s.startTick = platform::clock::tickCount();
        setWord(kPositionWords + 8 * channel, 0);
        setWord(kPositionWords + 8 * channel + 4, 0);
        board_.log(me + " capture start");
        break;
    case kStopCapture:
        s.capturing = false;
        board_.log(me + " capture stop");
        break;
    case kStartSubCapture:
        s.subCapturing = true;
        // When main capture is off, sub capture starts its own clock now.
        if (!s.capturing) s.startTick = platform::clock::tickCount();
        s.subDue = platform::clock::tickCount() - s.startTick;
        board_.log(me + " sub capture start");
        break;
    case kStopSubCapture:
        s.subCapturing = false;
        board_.log(me + " sub capture stop");
        break;
    case kCaptureIFrame:
        (sub ? s.subIFrame : s.iFrame) = true;
        board_.log(me + (sub ? " sub i frame" : " i frame"));
        break;
    case kStartEncode:
        board_.log(me + (sub ? " sub encode start" : " encode start"));
        break;
    default: break;
    }
}

void Dsp::feedStreams(std::uint32_t now) {
    // ringSize locks knobMutex itself, so it is called before this function takes that lock.
    const std::uint32_t size = ringSize();
    // The sources and faults are read under the knob lock; packs are built there.
    std::lock_guard k(board_.knobMutex);
    StreamFaults& f = board_.knobs().streamFaults;
    if (f.encoderStopped) return;
    for (std::uint32_t c = 0; c < streams_.size(); ++c) {
        ChannelStream& s = streams_[c];
        if (!s.capturing && !s.subCapturing) continue;
        // A channel is skipped when its ring would not fit in stream memory. With 409600-byte
        // rings, channel 3 needs 1638400 bytes.
        if (static_cast<std::size_t>(c + 1) * size > streamMemory.size()) continue;
        // Sources are keyed by the DSP index shifted left 8 bits plus the channel, so DSP 1
        // channel 2 looks up 0x102.
        auto it = board_.knobs().streams.find(index << 8 | static_cast<int>(c));
        if (it == board_.knobs().streams.end()) continue;
        const StreamSource& source = it->second;
        const std::uint64_t elapsed = now - s.startTick;
        std::vector<std::uint8_t> out;
        // Each pack holds a 4-byte tag and, for video only, the stamp (width << 16 | height) and
        // the frame count. Then come the 32-bit payload length and the payload. Each fault counter
        // is spent one pack at a time.
        auto pack = [&](const char* tag, std::uint32_t stamp, std::uint32_t frames,
                        const std::vector<std::uint8_t>& payload, bool video) {
            if (f.garbage > 0) {
                for (int i = 0; i < f.garbage; ++i) out.push_back(static_cast<std::uint8_t>(0xA5 ^ i));
                f.garbage = 0;
            }
            out.insert(out.end(), tag, tag + 4);
            if (video) {
                put32(out, stamp);
                if (f.frameNum26 > 0) {
                    --f.frameNum26;
                    frames = 26;
                }
                put32(out, frames);
            }
            // The length is wrong, but the real payload still follows in full.
            if (video && f.badLength > 0) {
                --f.badLength;
                put32(out, 0x7FFFFFF0u);
            } else {
                put32(out, static_cast<std::uint32_t>(payload.size()));
            }
            out.insert(out.end(), payload.begin(), payload.end());
            ++s.packs;
        };
        // Frame n of a stream is due n / framesPerSecond seconds after the start.
        while (s.capturing && !source.frames.empty() && s.mainDue * 1000 <= elapsed * source.framesPerSecond) {
            // A source that does not loop stops after its last frame; a looping one wraps through
            // % n.
            if (!source.loop && s.frame >= source.frames.size()) break;
            const std::size_t n = source.frames.size();
            std::uint32_t count = 1;
            // The skipped frames are counted into this pack's frame count. With frames P P K and
            // cursor 0, skip is 2 and count is 3. With no key frame at all, skip is n and count is
            // n + 1.
            if (s.iFrame) {
                // The encoder jumps to the next key frame of the list.
                std::size_t skip = 0;
                while (skip < n && !isKey(source.frames[(s.frame + skip) % n])) ++skip;
                s.frame += skip;
                count += static_cast<std::uint32_t>(skip);
                s.iFrame = false;
            }
            const auto& frame = source.frames[s.frame % n];
            pack("00dc", source.width << 16 | source.height, count, frame, true);
            if (source.soundBytesPerFrame && !source.sound.empty()) {
                std::vector<std::uint8_t> chunk(source.soundBytesPerFrame);
                // The sound cursor carries on across frames and wraps around the sound buffer.
                for (auto& b : chunk) b = source.sound[s.sound++ % source.sound.size()];
                pack("00db", 0, 0, chunk, false);
            }
            // Motion data only goes out after a key frame.
            if (isKey(frame) && !source.motion.empty()) pack("00da", 0, 0, source.motion, false);
            ++s.frame;
            ++s.mainDue;
        }
        while (s.subCapturing && !source.subFrames.empty() && s.subDue * 1000 <= elapsed * source.framesPerSecond) {
            const std::size_t n = source.subFrames.size();
            if (s.subIFrame) {
                std::size_t skip = 0;
                while (skip < n && !isKey(source.subFrames[(s.subFrame + skip) % n])) ++skip;
                s.subFrame += skip;
                s.subIFrame = false;
            }
            // Sub frames always wrap and always carry a count of 1, even after a skip.
            pack("00de", source.subWidth << 16 | source.subHeight, 1, source.subFrames[s.subFrame % n], true);
            ++s.subFrame;
            ++s.subDue;
        }
        // When nothing was produced, neither the ring nor the published words change.
        if (out.empty()) continue;
        std::uint32_t fill = 0;
        if (f.ringFull > 0) {
            --f.ringFull;
            // The fill word reports a full ring for one write per counted fault; otherwise it is
            // 0.
            fill = size;
        }
        const std::size_t base = static_cast<std::size_t>(c) * size;
        // Bytes wrap inside this channel's ring, which starts at c x size, so a pack may straddle
        // the ring's end.
        for (std::size_t i = 0; i < out.size(); ++i) streamMemory[base + (s.write + i) % size] = out[i];
        s.write = static_cast<std::uint32_t>((s.write + out.size()) % size);
        setWord(kPositionWords + 8 * c, fill);
        setWord(kPositionWords + 8 * c + 4, s.write);
    }
}

}  // namespace sim::capture
