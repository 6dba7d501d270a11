/*
 * Plays caller-supplied A-law through one device buffer. write copies each piece of at most
 * kBufferBytes into buffer_ only after waitForHeader sees the device done with the previous piece,
 * because header_ points into that same buffer. reset and the destructor stop the device; the
 * volume is set as one 16-bit value copied into both channel halves and read back from the low
 * half.
 */
#include "wave_player.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace r26 {

WavePlayer::WavePlayer(std::unique_ptr<platform::sound::WaveOut> out) : out_(std::move(out)) {}

WavePlayer::~WavePlayer() {
    if (out_) out_->reset();
}

bool WavePlayer::waitForHeader() {
    const std::uint32_t start = platform::clock::tickCount();
    while (!out_->isDone(header_)) {
        // Unsigned subtraction keeps the elapsed time right even when the tick count wraps between
        // the two reads.
        if (platform::clock::tickCount() - start >= kMaxWaitMs) return false;
        platform::clock::sleepFor(1);
    }
    return true;
}

bool WavePlayer::write(const std::uint8_t* data, std::uint32_t length) {
    if (!out_ || (!data && length > 0)) return false;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = std::min(length - done, kBufferBytes);
        if (!waitForHeader()) return false;
        // The buffer may be overwritten only after the device is done with it; otherwise the piece
        // still playing would change under it.
        std::memcpy(buffer_.data(), data + done, piece);
        header_.length = piece;
        if (!out_->write(header_)) return false;
        done += piece;
    }
    return true;
}

void WavePlayer::reset() {
    if (out_) out_->reset();
}

bool WavePlayer::setVolume(std::uint32_t volume) {
    // A volume above 16 bits would spill into the other channel's half of
    // the device word: refused (0) rather than set wrapped.
    if (!out_ || volume > 0xFFFF) return false;
    // Multiplying by 0x10001 puts the same 16 bits in both halves: 0x8000 becomes 0x80008000.
    return out_->setVolume(volume * 0x10001u);
}

std::uint32_t WavePlayer::volume() const { return out_ ? out_->volume() & 0xFFFF : 0; }

}  // namespace r26
