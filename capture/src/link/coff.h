// Reading a TI COFF executable held in memory: its section headers and the
// raw data of the sections that carry some.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace r44 {

struct CoffSection {
    char name[9] = {};
    std::uint32_t physicalAddress = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t size = 0;
    std::uint32_t rawDataOffset = 0;
    std::uint32_t flags = 0;
    std::uint16_t memoryPage = 0;
    std::vector<std::uint8_t> data;  // empty when size or raw-data offset is 0
};

struct CoffImage {
    std::uint16_t version = 0;
    std::uint16_t target = 0;
    std::vector<CoffSection> sections;
};

// Status values: 0 read; -4 unknown version; -2/-6/-8/-9 an allocation
// failed (headers, section table, section record, raw data); -3 the image is
// malformed (a count, offset or size reaches past its end, or the optional
// header is neither 0 nor 28 bytes).
inline constexpr int kCoffMalformed = -3;

std::unique_ptr<CoffImage> ParseCoffImage(std::span<const std::uint8_t> image, int* status);
void FreeCoffImage(std::unique_ptr<CoffImage>& image);

// Sections the loader copies: size and raw data present, text or data, and
// none of the dummy, no-load and copy flags.
bool IsLoadableSection(const CoffSection& s);

}  // namespace r44
