/*
 * Reads and writes bit fields most significant bit first: BitReader keeps a bit position into a
 * byte span and serves every read through peek, and BitWriter appends to a byte vector, opening a
 * zero byte whenever its bit count reaches a byte boundary.
 */
#include "mpeg4tool/bitio.h"

namespace mpeg4tool {

uint32_t BitReader::peek(int n) const {
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > bitsLeft()) throw OutOfData();
    // Up to 40 bits starting at the byte that holds the first one.
    const size_t first = pos_ / 8;
    uint64_t v = 0;
    for (size_t i = 0; i < 5; ++i) v = (v << 8) | (first + i < data_.size() ? data_[first + i] : 0u);
    const int shift = 40 - static_cast<int>(pos_ % 8) - n;
    return static_cast<uint32_t>((v >> shift) & ((uint64_t{1} << n) - 1));
}

uint32_t BitReader::read(int n) {
    uint32_t v = peek(n);
    pos_ += static_cast<size_t>(n);
    return v;
}

void BitReader::skip(size_t n) {
    if (n > bitsLeft()) throw OutOfData();
    pos_ += n;
}

void BitWriter::put(uint32_t value, int n) {
    while (n > 0) {
        // Packs the n low bits of value into the current partial byte first: with 5 bits used and
        // n 6, three bits fill the low end of this byte and three open a new one.
        if (bits_ % 8 == 0) bytes_.push_back(0);
        const int room = 8 - static_cast<int>(bits_ % 8);
        const int take = n < room ? n : room;
        const uint32_t part = (value >> (n - take)) & ((1u << take) - 1);
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (part << (room - take)));
        bits_ += static_cast<size_t>(take);
        n -= take;
    }
}

void BitWriter::putBytes(std::span<const uint8_t> bytes) {
    if (!byteAligned()) throw std::logic_error("putBytes on an unaligned writer");
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    bits_ += bytes.size() * 8;
}

}  // namespace mpeg4tool
