// G.711 A-law sound played through the wave output for callers that receive
// sound themselves: one 1,024-byte buffer under one header, filled and
// queued a piece at a time.
//
// No lock: a caller uses an object from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/sound.h"

namespace r26 {

class WavePlayer {
public:
    static constexpr std::uint32_t kBufferBytes = 1024;
    // How long a write waits for the device to finish the piece before it
    // gives up (a piece of 1,024 bytes plays in 128 ms).
    static constexpr std::uint32_t kMaxWaitMs = 1000;

    // Plays through the given device (A-law, 8,000 samples/s, mono).
    explicit WavePlayer(std::unique_ptr<platform::sound::WaveOut> out);
    // Resets the device before the buffer goes.
    ~WavePlayer();
    WavePlayer(const WavePlayer&) = delete;
    WavePlayer& operator=(const WavePlayer&) = delete;

    // Plays the bytes in pieces of at most kBufferBytes, each after the one
    // before is done. False when the device refuses a piece or does not
    // finish one within kMaxWaitMs (of platform::clock); the pieces queued
    // before stay queued.
    bool write(const std::uint8_t* data, std::uint32_t length);
    // Stops the device at once; what was queued is dropped.
    void reset();
    // 0..0xFFFF for both channels; false above, or when the device refuses.
    bool setVolume(std::uint32_t volume);
    // The left channel's 16 bits.
    std::uint32_t volume() const;

private:
    bool waitForHeader();

    std::array<std::uint8_t, kBufferBytes> buffer_{};
    platform::sound::WaveHeader header_{buffer_.data(), 0};
    std::unique_ptr<platform::sound::WaveOut> out_;
};

}  // namespace r26
