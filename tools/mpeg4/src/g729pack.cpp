/*
 * Converts G.729 parameters from the RFC 3551 packing that the encoder returns into the
 * recordings' two layouts: typed 11-byte packets and 10-byte speech frames. The Rfc functions
 * unpack the fields most significant bit first into parameter structs, and the builders scatter
 * each field into little-endian bit fields of a zeroed array through put. Because put only sets
 * bits, every field has to land in bits no other field uses.
 */
#include "mpeg4tool/g729pack.h"

namespace g729pack {

namespace {

// Reads fields most significant bit first, as the RFC 3551 packing holds them.
class MsbReader {
public:
    // The bit position counts from the most significant bit of byte 0 and only grows; the callers'
    // size checks keep reads inside the span: the speech fields add up to 80 bits (10 bytes), the
    // silence fields to 15 of 16.
    explicit MsbReader(std::span<const uint8_t> d) : d_(d) {}
    uint32_t take(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        return v;
    }

private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
};

// Places `width` bits of value at bit `shift` of a little-endian field that
// starts at byte `at`.
template <size_t N>
void put(std::array<uint8_t, N>& out, size_t at, int shift, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) {
        if (!((value >> i) & 1u)) continue;
        const int bit = shift + i;
        out[at + static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(1u << (bit % 8));
    }
}

// The 3-bit first gain index sits above the 4-bit second one, forming the 7-bit fields the layouts
// give the gains.
uint32_t gain(uint32_t ga, uint32_t gb) { return ga << 4 | gb; }

}  // namespace

SpeechParams speechFromRfc(std::span<const uint8_t> b) {
    if (b.size() != 10) throw std::invalid_argument("a G.729 speech frame has 10 bytes");
    MsbReader r(b);
    SpeechParams p{};
    p.l0 = r.take(1);
    p.l1 = r.take(7);
    p.l2 = r.take(5);
    p.l3 = r.take(5);
    p.p1 = r.take(8);
    p.p0 = r.take(1);
    p.c1 = r.take(13);
    p.s1 = r.take(4);
    p.ga1 = r.take(3);
    p.gb1 = r.take(4);
    p.p2 = r.take(5);
    p.c2 = r.take(13);
    p.s2 = r.take(4);
    p.ga2 = r.take(3);
    p.gb2 = r.take(4);
    return p;
}

SidParams sidFromRfc(std::span<const uint8_t> b) {
    if (b.size() != 2) throw std::invalid_argument("a G.729 silence description has 2 bytes");
    MsbReader r(b);
    SidParams p{};
    p.predictor = r.take(1);
    p.first = r.take(5);
    p.second = r.take(4);
    p.energy = r.take(5);
    return p;
}

std::array<uint8_t, 11> speechPacket(const SpeechParams& p) {
    std::array<uint8_t, 11> out{};
    // Byte 0 holds only the type, so the W0 fields start at bit 8; W0 to W2 then fill bits 8 to 87
    // without overlap.
    out[0] = kSpeechType;
    // W0: bytes 0..3
    put(out, 0, 8, 7, p.l1);
    put(out, 0, 15, 1, p.l0);
    put(out, 0, 16, 8, p.p1);
    put(out, 0, 24, 1, p.p0);
    put(out, 0, 25, 7, gain(p.ga1, p.gb1));
    // W1: bytes 4..7
    put(out, 4, 0, 5, p.l3);
    put(out, 4, 5, 5, p.l2);
    put(out, 4, 10, 13, p.c1);
    put(out, 4, 23, 4, p.s1);
    put(out, 4, 27, 5, p.p2);
    // W2: bytes 8..10
    put(out, 8, 0, 13, p.c2);
    put(out, 8, 13, 4, p.s2);
    put(out, 8, 17, 7, gain(p.ga2, p.gb2));
    return out;
}

std::array<uint8_t, 11> sidPacket(const SidParams& p) {
    // A silence description uses bits 8 to 22 of the packet; the remaining bytes stay zero.
    std::array<uint8_t, 11> out{};
    out[0] = kSidType;
    put(out, 0, 8, 1, p.predictor);
    put(out, 0, 9, 5, p.first);
    put(out, 0, 14, 4, p.second);
    put(out, 0, 18, 5, p.energy);
    return out;
}

// Only the type byte is set; every parameter bit stays zero.
std::array<uint8_t, 11> untransmittedPacket() {
    std::array<uint8_t, 11> out{};
    out[0] = kUntransmittedType;
    return out;
}

// Unlike the packet, the frame has no type byte, so F0 begins at bit 0 and F0 to F2 fill all 80
// bits.
std::array<uint8_t, 10> speechFrame(const SpeechParams& p) {
    std::array<uint8_t, 10> out{};
    // F0: bytes 0..3
    put(out, 0, 0, 7, p.l1);
    put(out, 0, 7, 1, p.l0);
    put(out, 0, 8, 13, p.c1);
    put(out, 0, 21, 4, p.s1);
    put(out, 0, 25, 7, gain(p.ga1, p.gb1));
    // F1: bytes 4..5; bit 10 carries the parity, which no reader tests
    put(out, 4, 0, 5, p.l3);
    put(out, 4, 5, 5, p.l2);
    put(out, 4, 10, 1, p.p0);
    put(out, 4, 11, 5, p.p2);
    // F2: bytes 6..9
    put(out, 6, 0, 8, p.p1);
    put(out, 6, 8, 13, p.c2);
    put(out, 6, 21, 4, p.s2);
    put(out, 6, 25, 7, gain(p.ga2, p.gb2));
    return out;
}

}  // namespace g729pack
