// Bit reading and writing, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace mpeg4tool {

// Thrown when a reader runs past the end of its data.
class OutOfData : public std::runtime_error {
public:
    OutOfData() : std::runtime_error("data ends inside a code") {}
};

class BitReader {
public:
    BitReader() = default;
    explicit BitReader(std::span<const uint8_t> data, size_t bitPos = 0)
        : data_(data), pos_(bitPos) {}

    // Reads n bits (0..32) as an unsigned number.
    uint32_t read(int n);
    uint32_t peek(int n) const;
    bool readBit() { return read(1) != 0; }
    void skip(size_t n);

    size_t position() const { return pos_; }
    size_t bitsLeft() const { return data_.size() * 8 - pos_; }
    bool byteAligned() const { return pos_ % 8 == 0; }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    void put(uint32_t value, int n);  // the low n bits of value, n 0..32
    void putBit(bool b) { put(b ? 1 : 0, 1); }
    // Appends whole bytes; the writer must be byte aligned.
    void putBytes(std::span<const uint8_t> bytes);

    size_t size() const { return bits_; }
    bool byteAligned() const { return bits_ % 8 == 0; }
    // The bytes written so far; a last partial byte is padded with zeros.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// A variable-length code: its bits as a number and their count.
struct Code {
    uint32_t bits = 0;
    int length = 0;
    friend bool operator==(const Code&, const Code&) = default;
};

}  // namespace mpeg4tool
