// Reads the coded bits of a frame, most significant bit of each byte first.
//
// The frame has been copied into a buffer as a big-endian byte stream with
// at least kReaderPadding zero bytes after its end. Reading past the end
// yields zeros for ever: the position may run on, but every load is taken
// from inside the buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace r26::video {

inline constexpr std::size_t kReaderPadding = 8;

class BitReader {
public:
    // data holds `bytes` bytes of frame followed by kReaderPadding zero bytes.
    BitReader(const std::uint8_t* data, std::size_t bytes, std::size_t startBit = 0)
        : data_(data), bytes_(bytes), position_(startBit) {}

    // The next n bits (1..32) without moving.
    std::uint32_t Peek(int n) const {
        return static_cast<std::uint32_t>((Window() << (position_ & 7)) >> (64 - n));
    }
    void Skip(int n) { position_ += static_cast<std::size_t>(n); }
    std::uint32_t Read(int n) {
        std::uint32_t value = Peek(n);
        Skip(n);
        return value;
    }
    bool ReadBit() { return Read(1) != 0; }

    // At least the next 57 bits, left-aligned in 64 (zeros beyond the
    // frame), for loops that take several codes from one load.
    std::uint64_t Window57() const { return Window() << (position_ & 7); }

    std::size_t Position() const { return position_; }
    // True once the position has passed the last byte of the frame.
    bool Exhausted() const { return (position_ >> 3) >= bytes_; }

private:
    // Eight bytes from the byte that holds the position, big-endian; all
    // zero once the position is beyond the frame.
    std::uint64_t Window() const {
        std::size_t byte = position_ >> 3;
        if (byte > bytes_) byte = bytes_;
        std::uint64_t w;
        std::memcpy(&w, data_ + byte, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w;
    }

    const std::uint8_t* data_;
    std::size_t bytes_;
    std::size_t position_;
};

}  // namespace r26::video
