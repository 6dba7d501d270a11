/*
 * Parses a COFF executable held in memory into a CoffImage. The file header must carry one of two
 * version words, an optional header of 0 or 28 bytes, and a section table that fits in the image.
 * Each 48-byte section header is then decoded, and a section with both a size and a raw-data
 * offset gets its bytes copied into its own vector. The status starts as malformed and becomes 0
 * only at the end, so every early return reports a failure. IsLoadableSection then filters the
 * parsed sections for a loader.
 */
#include "link/coff.h"

#include <cstring>
#include <new>

namespace r44 {

namespace {

// Little-endian reads at a possibly unaligned pointer; the caller must already have checked that
// the 2 or 4 bytes lie inside the image.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to 32 bits before its shift, so a byte of 0x80 or more cannot shift into
// the sign bit of int.
std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// Section header i begins at 22 + optional + 48 * i.
constexpr std::size_t kFileHeader = 22;
constexpr std::size_t kOptionalHeader = 28;
constexpr std::size_t kSectionHeader = 48;

}  // namespace

std::unique_ptr<CoffImage> ParseCoffImage(std::span<const std::uint8_t> image, int* status) {
    // A null status pointer is allowed; the result codes then go to this local.
    int dummy;
    int& st = status ? *status : dummy;
    st = kCoffMalformed;
    if (image.size() < kFileHeader) return nullptr;
    const std::uint8_t* p = image.data();
    std::uint16_t version = u16(p);
    if (version != 0x00C2 && version != 0x0093) {
        st = -4;
        return nullptr;
    }
    std::size_t count = u16(p + 2);
    std::size_t optional = u16(p + 16);
    if (optional != 0 && optional != kOptionalHeader) return nullptr;
    std::size_t table = kFileHeader + optional;
    // Example: 3 sections and no optional header need 22 + 3 * 48 = 166 bytes, so a 150-byte image
    // is refused as malformed.
    if (table + count * kSectionHeader > image.size()) return nullptr;

    std::unique_ptr<CoffImage> out(new (std::nothrow) CoffImage);
    if (!out) {
        st = -2;
        return nullptr;
    }
    out->version = version;
    out->target = u16(p + 20);
    try {
        out->sections.reserve(count);
    } catch (const std::bad_alloc&) {
        st = -6;
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* h = p + table + i * kSectionHeader;
        CoffSection s;
        std::memcpy(s.name, h, 8);
        s.physicalAddress = u32(h + 8);
        s.virtualAddress = u32(h + 12);
        s.size = u32(h + 16);
        s.rawDataOffset = u32(h + 20);
        s.flags = u32(h + 40);
        s.memoryPage = u16(h + 46);
        // Sections with size 0 or offset 0 keep an empty data vector, which IsLoadableSection
        // rejects through its size comparison.
        if (s.size && s.rawDataOffset) {
            // 64-bit sums: offset + size never wraps.
            if (std::uint64_t(s.rawDataOffset) + s.size > image.size()) return nullptr;
            try {
                s.data.assign(p + s.rawDataOffset, p + s.rawDataOffset + s.size);
            } catch (const std::bad_alloc&) {
                st = -9;
                return nullptr;
            }
        }
        out->sections.push_back(std::move(s));
    }
    st = 0;
    return out;
}

void FreeCoffImage(std::unique_ptr<CoffImage>& image) { image.reset(); }

// The data.size() test also rejects any section whose bytes were never copied.
bool IsLoadableSection(const CoffSection& s) {
    return s.size != 0 && s.rawDataOffset != 0 && (s.flags & 0x60) != 0 && (s.flags & 0x13) == 0 &&
           s.data.size() == s.size;
}

}  // namespace r44
