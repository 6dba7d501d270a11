/*
 * Converts pictures between BMP files and YUV layouts, and probes CPU features. BmpFile opens a
 * 24-bit BMP and reads its bottom-up rows. ReadBmpForLoader runs the checks in a fixed order with
 * each loader's own log texts, and the loaders then turn the rows into planar 4:4:4 or 4:2:0
 * through RgbToYuv. Saving goes the other way through PairToBgr, from packed UYVY or planar 4:2:2,
 * via WriteWholeFile, which removes a partly written regular file. Other helpers pack and unpack
 * 4:2:2 rows, subsample or double 4:4:4 logo planes, and keep the CPU feature bits after one
 * probe.
 */
#include "image/picture.h"

#include <cpuid.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "common/log.h"
#include "platform/drives.h"

namespace r44 {
namespace {

// Larger sides are refused: no capture picture comes near them, and the
// sizes stay far from overflowing any buffer length.
constexpr std::int64_t kMaxSide = 16384;

// Low byte first, as BMP stores its fields.
void PutLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    PutLe16(p, v & 0xFFFF);
    PutLe16(p + 2, v >> 16);
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

// Clamped and then truncated, so 254.9 becomes 254.
std::uint8_t ClampToByte(double v) {
    if (v < 0) v = 0;
    if (v > 255) v = 255;
    return static_cast<std::uint8_t>(v);
}

// One pixel pair of 4:2:2 video to B, G, R bytes.
void PairToBgr(int y0, int y1, int u, int v, std::uint8_t* out) {
    // Both pixels of the pair share u and v. y = 16 with u = v = 128 gives 0, 0, 0, and y = 235
    // gives 1.164 x 219 = 254.9, so 254 in each channel.
    const double cu = u - 128;
    const double cv = v - 128;
    for (int y : {y0, y1}) {
        const double f = 1.164 * (y - 16);
        out[0] = ClampToByte(f + 1.972 * cu);
        out[1] = ClampToByte(f - 0.794 * cv - 0.382 * cu);
        out[2] = ClampToByte(f + 1.561 * cv);
        out += 3;
    }
}

// BT.601 video range from 8-bit R, G, B, each term truncated before the sum.
struct Yuv {
    int y, u, v;
};
// White 255, 255, 255 gives y = 65 + 129 + 25 + 16 = 235 and u = 112 - 38 - 74 + 128 = 128, and
// likewise v = 128. Black gives 16, 128, 128.
Yuv RgbToYuv(int r, int g, int b) {
    return {65 * r / 255 + 129 * g / 255 + 25 * b / 255 + 16, 112 * b / 255 - 38 * r / 255 - 74 * g / 255 + 128,
            112 * r / 255 - 94 * g / 255 - 18 * b / 255 + 128};
}

// Reading a 24-bit BMP: the heads, then the block of the rows used.
struct BmpFile {
    std::FILE* file = nullptr;
    std::uint8_t head[kBmpHeadLength] = {};
    std::int64_t width = 0;
    std::int64_t fileHeight = 0;
    std::int64_t height = 0;  // rounded down to even
    std::uint32_t bitsPerPixel = 0;
    std::uint32_t compression = 0;
    std::uint32_t pixelOffset = 0;
    // Rows are padded to 4 bytes: width 5 takes 15 bytes and so a stride of 16.
    std::int64_t stride = 0;

    ~BmpFile() {
        if (file) std::fclose(file);
    }

    // Refuses a null name, a name toNative cannot map, and anything that is not a regular file,
    // such as a directory.
    bool Open(const char* fileName) {
        if (!fileName) return false;
        auto native = platform::drives::toNative(fileName);
        if (!native) return false;
        file = std::fopen(native->c_str(), "rb");
        struct stat st{};
        if (file && (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))) {
            std::fclose(file);
            file = nullptr;
        }
        return file != nullptr;
    }

    bool ReadHeads() {
        if (std::fread(head, 1, sizeof head, file) != sizeof head) return false;
        // Width and height are read as signed 32-bit, so a top-down file's negative height stays
        // negative.
        width = static_cast<std::int32_t>(Le32(head + 18));
        fileHeight = static_cast<std::int32_t>(Le32(head + 22));
        // An odd height loses one row: 7 becomes 6. -7 becomes -6, so SizeSupported still refuses
        // it.
        height = fileHeight / 2 * 2;
        bitsPerPixel = head[28] | head[29] << 8;
        compression = Le32(head + 30);
        pixelOffset = Le32(head + 10);
        stride = (width * 3 + 3) / 4 * 4;
        return true;
    }

    // Zero, top-down (negative height) and absurd sizes are refused.
    bool SizeSupported() const {
        return width > 0 && width <= kMaxSide && height > 0 && fileHeight <= kMaxSide;
    }

    bool Is24Bit() const { return bitsPerPixel == 24 && compression == 0; }

    // The rows used, bottom row first, `stride` bytes apart (the last one may
    // lack its padding); nullopt when the file is shorter.
    std::optional<std::vector<std::uint8_t>> ReadRows() {
        // An offset inside the heads (often 0) is no offset: the pixels then
        // follow the 54 head bytes, where a reader without offsets takes them.
        const std::uint32_t at = std::max<std::uint32_t>(pixelOffset, kBmpHeadLength);
        // Width 5 and height 2 give 16 + 15 = 31 bytes. With an odd file height, the dropped row
        // is the picture's top row, which is stored last and never read.
        const std::int64_t bytes = (height - 1) * stride + width * 3;
        std::vector<std::uint8_t> rows;
        try {
            rows.resize(static_cast<std::size_t>(bytes));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0) return std::nullopt;
        if (std::fread(rows.data(), 1, rows.size(), file) != rows.size()) return std::nullopt;
        return rows;
    }
};

// Creates the file, writes through `write` and closes it; a file that could
// not be written whole is removed again.
template <class Write>
bool WriteWholeFile(const std::string& nativePath, Write write) {
    // The file is checked as regular before writing, so only a regular file is removed after a
    // failure, never a device.
    std::FILE* f = std::fopen(nativePath.c_str(), "wb");
    if (!f) return false;
    struct stat st{};
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    bool ok = write(f);
    // A failing fclose also counts as failure, since buffered bytes are written only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok && regular) std::remove(nativePath.c_str());
    return ok;
}

// A negative buffer length never fits.
bool Fits(std::int64_t needed, int bufferLength) { return bufferLength >= 0 && needed <= bufferLength; }

}  // namespace

// Y is copied whole, and each row keeps only the chroma of columns 0, 2, 4 and so on, without
// averaging. The destination takes w x h x 2 bytes, and an odd width loses the last column's
// chroma.
void PackLogo444To422(const std::uint8_t* planes, int width, int height, std::uint8_t* destination) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::uint8_t* u = planes + w * h;
    const std::uint8_t* v = planes + 2 * w * h;
    std::memcpy(destination, planes, w * h);
    std::uint8_t* du = destination + w * h;
    std::uint8_t* dv = du + w / 2 * h;
    for (std::size_t r = 0; r < h; ++r) {
        for (std::size_t k = 0; k < w / 2; ++k) {
            du[r * (w / 2) + k] = u[r * w + 2 * k];
            dv[r * (w / 2) + k] = v[r * w + 2 * k];
        }
    }
}

// work must hold 3 x 2w x h bytes and destination 3 x 2w x 2h. Each plane is doubled across and
// then down.
void DoubleLogo444(const std::uint8_t* planes, std::uint8_t* work, std::uint8_t* destination, int width,
                   int height) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t w2 = 2 * w;
    for (std::size_t p = 0; p < 3; ++p) {
        const std::uint8_t* src = planes + p * w * h;
        std::uint8_t* wide = work + p * w2 * h;
        for (std::size_t r = 0; r < h; ++r) {
            const std::uint8_t* s = src + r * w;
            std::uint8_t* d = wide + r * w2;
            for (std::size_t k = 0; k < w; ++k) {
                d[2 * k] = s[k];
                // Odd positions average their neighbours, rounding up: 10 and 13 give 12. The last
                // column repeats its sample.
                d[2 * k + 1] = k + 1 < w ? static_cast<std::uint8_t>((s[k] + s[k + 1] + 1) >> 1) : s[k];
            }
        }
        std::uint8_t* out = destination + p * w2 * 2 * h;
        for (std::size_t r = 0; r < h; ++r) {
            const std::uint8_t* a = wide + r * w2;
            // The last row averages with itself, so it is simply repeated.
            const std::uint8_t* b = r + 1 < h ? a + w2 : a;
            std::memcpy(out + 2 * r * w2, a, w2);
            for (std::size_t c = 0; c < w2; ++c) out[(2 * r + 1) * w2 + c] = static_cast<std::uint8_t>((a[c] + b[c] + 1) >> 1);
        }
    }
}

// Rows are padded to 4 bytes: width 5 at 24 bits gives 15 and so 16. A positive height marks
// bottom-up rows. The function always returns kBmpHeadLength.
int CreateBmpHead(int width, int height, int bitsPerPixel, std::uint8_t* destination) {
    const std::uint32_t rowBytes = (static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(bitsPerPixel) / 8 + 3) / 4 * 4;
    const std::uint32_t imageSize = static_cast<std::uint32_t>(height) * rowBytes;
    std::memset(destination, 0, kBmpHeadLength);
    destination[0] = 'B';
    destination[1] = 'M';
    PutLe32(destination + 2, imageSize + kBmpHeadLength);
    PutLe32(destination + 10, kBmpHeadLength);
    // 40 is the length of the info head, and 14 + 40 makes the 54 head bytes.
    PutLe32(destination + 14, 40);
    PutLe32(destination + 18, static_cast<std::uint32_t>(width));
    PutLe32(destination + 22, static_cast<std::uint32_t>(height));
    PutLe16(destination + 26, 1);
    PutLe16(destination + 28, static_cast<std::uint32_t>(bitsPerPixel));
    PutLe32(destination + 34, imageSize);
    return kBmpHeadLength;
}

// Output rows are width x 3 bytes with no padding, top row first. U starts after lumaPitch x
// height bytes and V after another chromaPitch x height.
void ConvertPlanar422ToBgr(const std::uint8_t* picture, int width, int height, int lumaPitch, int chromaPitch,
                           std::uint8_t* destination) {
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t lp = static_cast<std::size_t>(lumaPitch);
    const std::size_t cp = static_cast<std::size_t>(chromaPitch);
    const std::uint8_t* u = picture + lp * h;
    const std::uint8_t* v = u + cp * h;
    const int pairs = width / 2;
    for (std::size_t r = 0; r < h; ++r) {
        std::uint8_t* out = destination + r * static_cast<std::size_t>(width) * 3;
        for (int k = 0; k < pairs; ++k) {
            const std::uint8_t* y = picture + r * lp + 2 * static_cast<std::size_t>(k);
            PairToBgr(y[0], y[1], u[r * cp + static_cast<std::size_t>(k)], v[r * cp + static_cast<std::size_t>(k)],
                      out + 6 * k);
        }
    }
}

// Each UYVY pair is U, Y0, V, Y1. Source row r goes to output row height - 1 - r, so the buffer is
// already bottom-up for the BMP.
void ConvertUyvyToBgr(const std::uint8_t* picture, int width, int height, std::uint8_t* destination) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* s = picture + static_cast<std::size_t>(r) * w * 2;
        std::uint8_t* out = destination + static_cast<std::size_t>(height - 1 - r) * w * 3;
        for (std::size_t k = 0; k < w / 2; ++k) PairToBgr(s[4 * k + 1], s[4 * k + 3], s[4 * k], s[4 * k + 2], out + 6 * k);
    }
}

// Head and pixels go out in one fwrite with unpadded rows. SaveYuvToBmpFile's multiple-of-4 width
// makes width x 3 a multiple of 4 (4 pixels take 12 bytes), so these rows match the head's padded
// row length.
int WriteUyvyBmpFile(const std::string& nativePath, const std::uint8_t* picture, int width, int height) {
    std::vector<std::uint8_t> block;
    try {
        block.resize(kBmpHeadLength + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (CreateBmpHead(width, height, 24, block.data()) != kBmpHeadLength) {
        AppendLogLine("CreateBmpHead fail");
        return 0;
    }
    ConvertUyvyToBgr(picture, width, height, block.data() + kBmpHeadLength);
    return WriteWholeFile(nativePath, [&](std::FILE* f) {
               return std::fwrite(block.data(), 1, block.size(), f) == block.size();
           })
               ? 1
               : 0;
}

namespace {

// Copies of the two layouts' rows, four pixels (8 bytes) a step.
void PackRow(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out, int width) {
    // Pair k packs U, Y, V, Y from chroma sample k and luma samples 2k and 2k + 1.
    for (int k = 0; k < width / 2; ++k) {
        out[4 * k] = u[k];
        out[4 * k + 1] = y[2 * k];
        out[4 * k + 2] = v[k];
        out[4 * k + 3] = y[2 * k + 1];
    }
}

void UnpackRow(const std::uint8_t* in, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int width) {
    for (int k = 0; k < width / 2; ++k) {
        u[k] = in[4 * k];
        y[2 * k] = in[4 * k + 1];
        v[k] = in[4 * k + 2];
        y[2 * k + 1] = in[4 * k + 3];
    }
}

// The source planes have chroma pitch sp / 2, with U after height x sp bytes and V after height x
// sp / 2 more. Output rows are consecutive. With rowStep 2 and height 5, rows 0 and 2 are packed,
// and row 4 is left out because 4 + 1 < 5 fails.
void PackRows(const std::uint8_t* source, std::uint8_t* destination, int width, int height, int sourcePitch,
              int destinationPitch, int rowStep) {
    const std::size_t sp = static_cast<std::size_t>(sourcePitch);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::uint8_t* u = source + h * sp;
    const std::uint8_t* v = u + h * sp / 2;
    int out = 0;
    for (int r = 0; r + rowStep - 1 < height; r += rowStep, ++out) {
        const std::size_t rr = static_cast<std::size_t>(r);
        PackRow(source + rr * sp, u + rr * (sp / 2), v + rr * (sp / 2),
                destination + static_cast<std::size_t>(out) * static_cast<std::size_t>(destinationPitch), width);
    }
}

}  // namespace

// Moves a 4:2:2 picture's bytes (2 per pixel) out into a work copy and
// clears the buffer for the in-place conversions; false when no memory.
static bool TakeForInPlace(std::uint8_t* buffer, std::size_t w, std::size_t h, std::vector<std::uint8_t>& work) {
    try {
        work.assign(buffer, buffer + w * h * 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memset(buffer, 0, w * h * 2);
    return true;
}

void PackPlanar422InPlace(std::uint8_t* buffer, int width, int height) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> work;
    // Without memory the buffer is left untouched and the function returns quietly. The buffer
    // must hold width x height x 2 bytes.
    if (!TakeForInPlace(buffer, w, h, work)) return;
    // The planar source has pitch width and the packed rows have pitch width x 2.
    PackRows(work.data(), buffer, width, height, width, width * 2, 1);
}

void UnpackUyvyInPlace(std::uint8_t* buffer, int width, int height) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> work;
    if (!TakeForInPlace(buffer, w, h, work)) return;
    std::uint8_t* u = buffer + w * h;
    // V follows the half-width U plane of w / 2 x h bytes.
    std::uint8_t* v = u + w / 2 * h;
    for (std::size_t r = 0; r < h; ++r) UnpackRow(work.data() + r * w * 2, buffer + r * w, u + r * (w / 2), v + r * (w / 2), width);
}

void PackPlanar422Strided(const std::uint8_t* source, std::uint8_t* destination, int width, int height,
                          int sourcePitch, int destinationPitch) {
    PackRows(source, destination, width, height, sourcePitch, destinationPitch, 1);
}

void PackPlanar422Field(const std::uint8_t* source, std::uint8_t* destination, int width, int height,
                        int sourcePitch, int destinationPitch) {
    PackRows(source, destination, width, height, sourcePitch, destinationPitch, 2);
}

// Leaf 1 EDX bits: 23 is MMX, 25 is SSE (which also sets kCpuMmxExt), 26 is SSE2 and 4 is TSC.
// Extended bits count only on AMD with leaves above 0x80000000: 22 is kCpuMmxExt, 31 is 3DNow and
// 30 is 3DNow extensions.
std::uint32_t CpuFeaturesFrom(const CpuIdWords& words) {
    if (!words.present || words.maxLeaf == 0) return 0;
    const bool amd = std::strcmp(words.vendor, "AuthenticAMD") == 0;
    const std::uint32_t edx = words.leaf1Edx;
    const std::uint32_t ext = amd && words.maxExtendedLeaf > 0x80000000u ? words.extendedEdx : 0;
    std::uint32_t f = 0;
    if (edx & (1u << 23)) f |= kCpuMmx;
    if (edx & (1u << 25)) f |= kCpuMmxExt | kCpuSse;
    if (ext & (1u << 22)) f |= kCpuMmxExt;
    if (edx & (1u << 26)) f |= kCpuSse2;
    if (ext & (1u << 31)) f |= kCpu3DNow;
    if (ext & (1u << 30)) f |= kCpu3DNowExt;
    if (edx & (1u << 4)) f |= kCpuTsc;
    return f;
}

namespace {

std::uint32_t ProbeCpuFeatures() {
    CpuIdWords words;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Every x86-64 processor has the identification instruction.
    words.present = __get_cpuid(0, &a, &b, &c, &d) != 0;
    words.maxLeaf = a;
    // The vendor string comes in EBX, EDX, ECX order.
    std::memcpy(words.vendor, &b, 4);
    std::memcpy(words.vendor + 4, &d, 4);
    std::memcpy(words.vendor + 8, &c, 4);
    if (words.present && words.maxLeaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) words.leaf1Edx = d;
    // Asking for the maximum at 0x80000000 returns the highest extended leaf.
    words.maxExtendedLeaf = __get_cpuid_max(0x80000000u, nullptr);
    if (words.maxExtendedLeaf > 0x80000000u && std::strcmp(words.vendor, "AuthenticAMD") == 0 &&
        __get_cpuid(0x80000001u, &a, &b, &c, &d))
        words.extendedEdx = d;
#endif
    return CpuFeaturesFrom(words);
}

}  // namespace

std::uint32_t GetCpuFeatures() {
    // The identification instruction is slow (a trap under virtual machines):
    // the probe is taken once and kept for the life of the library.
    static const std::uint32_t features = ProbeCpuFeatures();
    return features;
}

namespace {

// The log lines of one loader.
struct LoaderTexts {
    const char* openFailed;
    const char* tooShort;
    const char* sizeRefused;
    const char* notTrueColour;
};

// Opens and checks a BMP for a loader and reads the rows it uses; nullopt
// after the loader's log line when anything is wrong. `neededBytes` gives
// the bytes of the loaded picture, `logTooSmall` reports a short buffer.
template <class Needed, class LogTooSmall>
std::optional<std::vector<std::uint8_t>> ReadBmpForLoader(BmpFile& bmp, const char* fileName,
                                                          const std::uint8_t* buffer, int bufferLength,
                                                          bool evenWidth, const LoaderTexts& texts,
                                                          Needed neededBytes, LogTooSmall logTooSmall) {
    // The checks run in order: open, heads, size, buffer, bit depth and rows. Because the buffer
    // is checked before the bit depth, a short buffer is reported even for a file that is not
    // 24-bit.
    if (!bmp.Open(fileName)) {
        AppendLogLine(texts.openFailed, {fileName});
        return std::nullopt;
    }
    if (!bmp.ReadHeads()) {
        AppendLogLine(texts.tooShort);
        return std::nullopt;
    }
    if (!bmp.SizeSupported() || (evenWidth && bmp.width % 2 != 0)) {
        AppendLogLine(texts.sizeRefused, {bmp.width, bmp.fileHeight});
        return std::nullopt;
    }
    // The needed bytes use the even height that is actually loaded.
    const std::int64_t needed = neededBytes(bmp.width, bmp.height);
    if (!buffer || !Fits(needed, bufferLength)) {
        logTooSmall(needed);
        return std::nullopt;
    }
    if (!bmp.Is24Bit()) {
        AppendLogLine(texts.notTrueColour);
        return std::nullopt;
    }
    auto rows = bmp.ReadRows();
    if (!rows) AppendLogLine(texts.tooShort);
    return rows;
}

}  // namespace

int LoadYuv444FromBmpFile(const char* fileName, std::uint8_t* buffer, int bufferLength, int* width, int* height) {
    static constexpr LoaderTexts kTexts = {
        "File Not Exist, FileName = %s", "Length of BmpFile is invaild.",
        "R44_LoadYUV444FromBmpFile: size is not supported(Width=%d,Height=%d)",
        "R44_LoadYUV444FromBmpFile: Color is not 24 bit."};
    BmpFile bmp;
    auto rows = ReadBmpForLoader(
        bmp, fileName, buffer, bufferLength, false, kTexts,
        [](std::int64_t w, std::int64_t h) { return w * h * 3; },
        [&](std::int64_t needed) {
            AppendLogLine("R44_LoadYUV444FromBmpFile: BufLen(%d) is too small(Width=%d,Height=%d,size>=%d)",
                          {bufferLength, bmp.width, bmp.height, needed});
        });
    // Returns 1 on any failure and 0 on success. width and height are written only on success.
    if (!rows) return 1;
    const std::size_t w = static_cast<std::size_t>(bmp.width);
    const std::size_t h = static_cast<std::size_t>(bmp.height);
    std::uint8_t* py = buffer;
    std::uint8_t* pu = buffer + w * h;
    std::uint8_t* pv = buffer + 2 * w * h;
    for (std::size_t r = 0; r < h; ++r) {
        // The file's rows are bottom-up and in B, G, R order, so output row r reads file row h - 1
        // - r, with red at offset 2.
        const std::uint8_t* s = rows->data() + (h - 1 - r) * static_cast<std::size_t>(bmp.stride);
        for (std::size_t c = 0; c < w; ++c) {
            Yuv p = RgbToYuv(s[3 * c + 2], s[3 * c + 1], s[3 * c]);
            py[r * w + c] = static_cast<std::uint8_t>(p.y);
            pu[r * w + c] = static_cast<std::uint8_t>(p.u);
            pv[r * w + c] = static_cast<std::uint8_t>(p.v);
        }
    }
    if (width) *width = static_cast<int>(w);
    if (height) *height = static_cast<int>(h);
    return 0;
}

int LoadYuv420FromBmpFile(const char* fileName, std::uint8_t* buffer, int bufferLength) {
    static constexpr LoaderTexts kTexts = {"CreateFile fail!", "Length of File is invaild.",
                                           "LoadYUVFromBmpFile: size is not supported(Width=%d,Height=%d)",
                                           "LoadYUVFromBmpFile: Color is not 24 bit."};
    BmpFile bmp;
    auto rows = ReadBmpForLoader(
        bmp, fileName, buffer, bufferLength, true, kTexts,
        [](std::int64_t w, std::int64_t h) { return w * h * 3 / 2; },
        [](std::int64_t needed) {
            AppendLogLine("BufLen is less than Length of Buffer need by yuv (%d).", {needed});
            AppendLogLine("LoadYUVFromBmpFile: BufLen is too small.");
        });
    if (!rows) return 1;
    const std::size_t w = static_cast<std::size_t>(bmp.width);
    const std::size_t h = static_cast<std::size_t>(bmp.height);
    const std::size_t stride = static_cast<std::size_t>(bmp.stride);
    std::uint8_t* py = buffer;
    std::uint8_t* pu = buffer + w * h;
    // V follows the quarter-size U plane. At width 4 and height 2, Y takes 8 bytes, U starts at 8,
    // V at 10, and the total is 12 = 4 x 2 x 3 / 2.
    std::uint8_t* pv = buffer + w * h * 5 / 4;
    for (std::size_t r = 0; r < h; r += 2) {
        for (std::size_t c = 0; c < w; c += 2) {
            int su = 0;
            int sv = 0;
            for (std::size_t dr = 0; dr < 2; ++dr) {
                // File rows h - 1 - r and h - 2 - r give output rows r and r + 1.
                const std::uint8_t* s = rows->data() + (h - 1 - r - dr) * stride;
                for (std::size_t dc = 0; dc < 2; ++dc) {
                    const std::size_t x = c + dc;
                    Yuv p = RgbToYuv(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
                    py[(r + dr) * w + x] = static_cast<std::uint8_t>(p.y);
                    su += p.u;
                    sv += p.v;
                }
            }
            const std::size_t k = r / 2 * (w / 2) + c / 2;
            // The four chroma samples are averaged with rounding: +2 before the shift by 2.
            pu[k] = static_cast<std::uint8_t>((su + 2) >> 2);
            pv[k] = static_cast<std::uint8_t>((sv + 2) >> 2);
        }
    }
    return 0;
}

int SaveYuvToBmpFile(const char* fileName, const std::uint8_t* picture, int width, int height, int mode) {
    if (!fileName || !picture) {
        AppendLogLine("R44_SaveYUVToBmpFile: no file name or picture.");
        return 1;
    }
    // Four pixels are converted a step and rows are written without padding.
    if (width <= 0 || height <= 0 || width % 4 != 0 || width > kMaxSide || height > kMaxSide) {
        AppendLogLine("R44_SaveYUVToBmpFile: size is not supported(Width=%d,Height=%d)", {width, height});
        return 1;
    }
    auto native = platform::drives::toNative(fileName);
    if (!native) {
        AppendLogLine("R44_SaveYUVToBmpFile: cannot create FileName = %s", {fileName});
        return 1;
    }
    // Mode 1 reads packed UYVY. Any other mode reads planar 4:2:2 with chroma pitch width / 2.
    if (mode == 1) {
        if (WriteUyvyBmpFile(native->string(), picture, width, height) != 1) {
            AppendLogLine("R44_SaveYUVToBmpFile: write fail, FileName = %s", {fileName});
            return 1;
        }
        return 0;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> block;
    try {
        block.resize(kBmpHeadLength + rowBytes * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
        AppendLogLine("R44_SaveYUVToBmpFile: out of memory.");
        return 1;
    }
    if (CreateBmpHead(width, height, 24, block.data()) != kBmpHeadLength) {
        AppendLogLine("CreateBmpHead fail");
        return 1;
    }
    std::uint8_t* pixels = block.data() + kBmpHeadLength;
    ConvertPlanar422ToBgr(picture, width, height, width, width / 2, pixels);
    bool ok = WriteWholeFile(native->string(), [&](std::FILE* f) {
        if (std::fwrite(block.data(), 1, kBmpHeadLength, f) != kBmpHeadLength) return false;
        // Rows are written last first, so the file gets the bottom-up order its positive height
        // declares.
        for (int r = height - 1; r >= 0; --r) {
            if (std::fwrite(pixels + static_cast<std::size_t>(r) * rowBytes, 1, rowBytes, f) != rowBytes) return false;
        }
        return true;
    });
    if (!ok) {
        AppendLogLine("R44_SaveYUVToBmpFile: write fail, FileName = %s", {fileName});
        return 1;
    }
    return 0;
}

}  // namespace r44
