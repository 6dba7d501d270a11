// Tagged kernel objects: a FourCC and a self reference at the start of every
// object, checked before the object is used.
#pragma once

#include <cstdint>

namespace varnholt {

struct ObjectHeader {
    std::uint32_t fourCC;
    void* selfRef;
};

constexpr std::uint32_t fourCC(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// A zero-filled object of `size` bytes with its header set; null on failure.
void* objectAllocate(std::uint32_t size, std::uint32_t fourCC);
// 1 when the object carries the tag and its own address, else 0 (traced).
int objectValidate(const void* object, std::uint32_t fourCC);
// Clears the tag and self reference, then frees.
void objectFree(void* object);

}  // namespace varnholt
