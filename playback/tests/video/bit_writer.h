// Test helper: writes bits most significant first, and frames in the
// system's framing (head words, then macroblock data).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace r26::test {

class BitWriter {
public:
    void Put(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
    }
    // Binary digits; blanks are ignored.
    void Put(std::string_view digits) {
        for (char c : digits)
            if (c == '0' || c == '1') PutBit(c == '1');
    }
    void PutBit(bool bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
        ++bits_;
    }
    std::size_t BitCount() const { return bits_; }
    // The bytes written, then `padding` zero bytes.
    std::vector<std::uint8_t> Bytes(std::size_t padding = 8) const {
        std::vector<std::uint8_t> out = bytes_;
        out.resize(out.size() + padding, 0);
        return out;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

// A frame: FrameWord, then the quantiser and the macroblock bits starting at
// bit 31 of word 1. Word form (little-endian words) unless byteForm.
struct FrameBits {
    bool predicted = false;
    int quantiser = 0;
    BitWriter data;  // macroblock bits (or, for quantiser 0, whatever follows)

    std::vector<std::uint8_t> Build(bool byteForm = false, int extraWords = 0) const {
        BitWriter all;
        all.Put(static_cast<std::uint32_t>(quantiser), 5);
        std::vector<std::uint8_t> body = data.Bytes(0);
        for (std::size_t i = 0; i < data.BitCount(); ++i) all.PutBit((body[i / 8] >> (7 - i % 8)) & 1);
        std::vector<std::uint8_t> stream = all.Bytes(0);
        stream.resize((stream.size() + 3) / 4 * 4 + 4 * static_cast<std::size_t>(extraWords), 0);
        const std::uint32_t count = static_cast<std::uint32_t>(stream.size() + 4);
        const std::uint32_t frameWord = count | 1u | (predicted ? 2u : 0u);
        std::vector<std::uint8_t> frame;
        auto putWord = [&](std::uint32_t w) {
            for (int k = 0; k < 4; ++k) frame.push_back(static_cast<std::uint8_t>(byteForm ? w >> (24 - 8 * k) : w >> (8 * k)));
        };
        putWord(frameWord);
        for (std::size_t i = 0; i < stream.size(); i += 4)
            putWord((std::uint32_t{stream[i]} << 24) | (std::uint32_t{stream[i + 1]} << 16) |
                    (std::uint32_t{stream[i + 2]} << 8) | stream[i + 3]);
        return frame;
    }
};

}  // namespace r26::test
