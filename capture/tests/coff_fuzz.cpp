// libFuzzer target: malformed COFF images through the reader.
#include "link/coff.h"

#include <cstddef>
#include <cstdint>

// For every loadable section of an image the reader accepts, the held bytes must match the
// declared size; a mismatch traps, so libFuzzer records it as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int status = 0;
    auto image = r44::ParseCoffImage({data, size}, &status);
    if (image) {
        for (const auto& s : image->sections) {
            if (r44::IsLoadableSection(s) && s.data.size() != s.size) __builtin_trap();
        }
        r44::FreeCoffImage(image);
    }
    return 0;
}
