#include "mpeg4tool/bitio.h"

namespace mpeg4tool {

uint32_t BitReader::peek(int n) const {
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > bitsLeft()) throw OutOfData();
    uint64_t v = 0;
    size_t p = pos_;
    for (int i = 0; i < n; ++i, ++p) {
        v = (v << 1) | ((data_[p / 8] >> (7 - p % 8)) & 1u);
    }
    return static_cast<uint32_t>(v);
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
    for (int i = n - 1; i >= 0; --i) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1u) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> (bits_ % 8)));
        ++bits_;
    }
}

void BitWriter::putBytes(std::span<const uint8_t> bytes) {
    if (!byteAligned()) throw std::logic_error("putBytes on an unaligned writer");
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    bits_ += bytes.size() * 8;
}

}  // namespace mpeg4tool
