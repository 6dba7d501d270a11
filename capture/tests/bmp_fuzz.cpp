// libFuzzer target on the BMP loaders: any file bytes, any buffer length.
// The first four bytes choose the buffer length, the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "image/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = [] {
        // Log lines go nowhere: the folder does not exist.
        r44::SetModuleFolder("/nonexistent-r44-fuzz");
        return memfd_create("bmp", 0);
    }();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (size < 4 || fd < 0) return 0;
    std::uint32_t length = 0;
    std::memcpy(&length, data, 4);
    length %= 1u << 20;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 4, size - 4, 0) != static_cast<ssize_t>(size - 4)) return 0;
    std::vector<std::uint8_t> buffer(length);
    int w = 0, h = 0;
    r44::LoadYuv444FromBmpFile(path.c_str(), buffer.data(), static_cast<int>(length), &w, &h);
    r44::LoadYuv420FromBmpFile(path.c_str(), buffer.data(), static_cast<int>(length));
    return 0;
}
