/*
 * Builds BMP files from pictures in memory and prepares their pixels. encode writes the 14-byte
 * file header and the 40-byte info header, then the three colour masks for 16 bits, then the rows
 * bottom-up, each padded to a multiple of 4 bytes. writeFile puts those bytes on disk through a
 * temporary file that is renamed onto the target. yuy2ToBgr24 and enlargeBgr24 both produce packed
 * top-down B, G, R rows with no padding. A Picture of pitch width * 3 describes such rows to
 * encode.
 */
#include "bmp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/drives.h"

namespace r26::bmp {

namespace {

// Low byte first, and only the low 16 bits of v are written: 0x12345 goes out as 0x45, 0x23.
void putLe16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    putLe16(out, v & 0xFFFF);
    putLe16(out, v >> 16);
}

// Cut after clamping, not rounded: 254.9 gives 254, -3 gives 0 and 300 gives 255.
std::uint8_t clampByte(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v);  // truncates
}

// Where source index i lands among `out` places scaled from `in`. When
// `in` is more than twice `out` the first index would land before place 0:
// it takes place 0.
std::int32_t scaledPlace(std::int32_t i, std::int32_t in, std::int32_t out) {
    // Rounds out * (i + 1) / in to the nearest place counted from 1, then steps back to count from
    // 0. From 2 to 4, index 0 gives (4 + 1) / 2 - 1 = 1 and index 1 gives (8 + 1) / 2 - 1 = 3.
    // From 5 to 2, index 0 gives (2 + 2) / 5 - 1 = -1, which the max lifts to 0.
    return std::max<std::int32_t>(
        0, static_cast<std::int32_t>((static_cast<std::int64_t>(out) * (i + 1) + in / 2) / in - 1));
}

// For each of `count` places: the nearest filled place before it and after
// it (-1 when none); a filled place names itself for both.
struct Neighbours {
    std::vector<std::int32_t> before, after;
};

// A forward pass carries the last filled place seen and a backward pass the next one. For filled =
// {no, yes, no, yes}: before = {-1, 1, 1, 3}, after = {1, 1, 3, 3}.
Neighbours neighboursOf(const std::vector<bool>& filled) {
    const auto count = static_cast<std::int32_t>(filled.size());
    Neighbours n{std::vector<std::int32_t>(filled.size(), -1), std::vector<std::int32_t>(filled.size(), -1)};
    std::int32_t last = -1;
    for (std::int32_t i = 0; i < count; ++i) {
        if (filled[static_cast<std::size_t>(i)]) last = i;
        n.before[static_cast<std::size_t>(i)] = last;
    }
    last = -1;
    for (std::int32_t i = count - 1; i >= 0; --i) {
        if (filled[static_cast<std::size_t>(i)]) last = i;
        n.after[static_cast<std::size_t>(i)] = last;
    }
    return n;
}

}  // namespace

std::vector<std::uint8_t> encode(const Picture& picture, int bits) {
    if (bits != 16 && bits != 24 && bits != 32) return {};
    if (!picture.pixels || picture.width <= 0 || picture.height <= 0) return {};
    const auto width = static_cast<std::uint32_t>(picture.width);
    const auto height = static_cast<std::uint32_t>(picture.height);
    // Pixel bytes per row, then rounded up to a multiple of 4 for the stride: width 3 at 24 bits
    // gives 9 and 12.
    const std::uint32_t rowBytes = width * static_cast<std::uint32_t>(bits) / 8;
    const std::uint32_t stride = (rowBytes + 3) & ~3u;
    const std::uint32_t image = stride * height;
    const std::uint32_t dataOffset = kFileHeaderBytes + kInfoHeaderBytes + (bits == 16 ? kMaskBytes : 0);

    std::vector<std::uint8_t> out;
    out.reserve(dataOffset + image);
    out.push_back('B');
    out.push_back('M');
    putLe32(out, dataOffset + image);
    putLe32(out, 0);  // two reserved words
    putLe32(out, dataOffset);
    putLe32(out, kInfoHeaderBytes);
    putLe32(out, width);
    putLe32(out, height);  // positive: rows run bottom-up
    putLe16(out, 1);
    putLe16(out, static_cast<std::uint32_t>(bits));
    // Compression 3 says the masks below define the pixel fields; 0 means plain RGB for 24 and 32
    // bits.
    putLe32(out, bits == 16 ? 3 : 0);  // 16-bit pixels are described by masks
    putLe32(out, image);
    for (int i = 0; i < 4; ++i) putLe32(out, 0);
    if (bits == 16) {
        putLe32(out, 0xF800);
        putLe32(out, 0x07E0);
        putLe32(out, 0x001F);
    }
    // r-- > 0 runs r from height - 1 down to 0. The picture's bottom row is therefore written
    // first, as the positive height requires.
    for (std::uint32_t r = height; r-- > 0;) {
        const std::uint8_t* row = picture.pixels + r * picture.pitch;
        out.insert(out.end(), row, row + rowBytes);
        out.insert(out.end(), stride - rowBytes, 0);
    }
    return out;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    if (path.empty() || bytes.empty()) return false;
    const auto native = platform::drives::toNative(path);
    if (!native) return false;
    // Written beside the target and renamed onto it once complete, so that a
    // failed write leaves neither a partial file nor a damaged older one.
    std::string temp = native->string() + ".XXXXXX";
    // mkstemp replaces the six X with a unique name and creates and opens that file.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A failed or zero-byte write stops the loop. done then stays below the size, and the
        // temporary file is removed below.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    // mkstemp creates the file readable by its owner only, so chmod sets 0644 before rename
    // replaces any file at the target.
    if (done == bytes.size() && closed && ::chmod(temp.c_str(), 0644) == 0 &&
        std::rename(temp.c_str(), native->c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

std::vector<std::uint8_t> yuy2ToBgr24(const Picture& yuy2) {
    if (!yuy2.pixels || yuy2.width <= 0 || yuy2.height <= 0) return {};
    const auto width = static_cast<std::size_t>(yuy2.width);
    const auto height = static_cast<std::size_t>(yuy2.height);
    std::vector<std::uint8_t> out(width * height * 3);
    std::uint8_t* o = out.data();
    for (std::size_t r = 0; r < height; ++r) {
        const std::uint8_t* row = yuy2.pixels + r * yuy2.pitch;
        for (std::size_t c = 0; c < width; ++c) {
            // Each pair of pixels shares one U and one V. pair is the pair's first byte, so
            // pair[1] is U and pair[3] is V, while row[c * 2] is this pixel's own Y. For c = 3,
            // pair starts at byte 4 and Y is byte 6.
            const std::uint8_t* pair = row + (c & ~std::size_t{1}) * 2;
            // With Y 16 and U and V at 128, all three outputs are 0. Y 235 gives 1.164 * 219 =
            // 254.9, which clampByte cuts to 254.
            const double y = 1.164 * (row[c * 2] - 16.0);
            const double u = pair[1] - 128.0;
            const double v = pair[3] - 128.0;
            *o++ = clampByte(y + 1.972 * u);
            *o++ = clampByte(y - 0.794 * v - 0.382 * u);
            *o++ = clampByte(y + 1.561 * v);
        }
    }
    return out;
}

std::vector<std::uint8_t> enlargeBgr24(const std::vector<std::uint8_t>& bgr, std::int32_t width,
                                       std::int32_t height, std::int32_t outWidth, std::int32_t outHeight) {
    if (width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0) return {};
    if (bgr.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) return {};
    const auto ow = static_cast<std::size_t>(outWidth);
    const std::size_t outRow = ow * 3;
    std::vector<std::uint8_t> out(outRow * static_cast<std::size_t>(outHeight), 0);
    std::vector<bool> colFilled(ow, false), rowFilled(static_cast<std::size_t>(outHeight), false);

    // Place the source pixels.
    for (std::int32_t j = 0; j < height; ++j) {
        // When several source rows or columns land on one place, the later copy overwrites the
        // earlier one.
        const auto tr = static_cast<std::size_t>(scaledPlace(j, height, outHeight));
        rowFilled[tr] = true;
        for (std::int32_t i = 0; i < width; ++i) {
            const auto tc = static_cast<std::size_t>(scaledPlace(i, width, outWidth));
            colFilled[tc] = true;
            const std::size_t src = (static_cast<std::size_t>(j) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(i)) * 3;
            std::copy_n(bgr.data() + src, 3, out.data() + tr * outRow + tc * 3);
        }
    }
    // Columns between placed ones, on the placed rows: half of each side.
    const Neighbours cols = neighboursOf(colFilled);
    // Only rows holding source pixels are filled here. Each has at least one filled column because
    // width is positive, so a and b are never -1.
    for (std::size_t r = 0; r < rowFilled.size(); ++r) {
        if (!rowFilled[r]) continue;
        std::uint8_t* row = out.data() + r * outRow;
        for (std::size_t c = 0; c < ow; ++c) {
            if (colFilled[c]) continue;
            const std::int32_t a = cols.before[c] >= 0 ? cols.before[c] : cols.after[c];
            const std::int32_t b = cols.after[c] >= 0 ? cols.after[c] : cols.before[c];
            const std::uint8_t* left = row + static_cast<std::size_t>(a) * 3;
            const std::uint8_t* right = row + static_cast<std::size_t>(b) * 3;
            for (std::size_t k = 0; k < 3; ++k) {
                // Each side is halved before adding, so 255 and 255 give 127 + 127 = 254, and 10
                // and 13 give 5 + 6 = 11. An edge place copies its one neighbour.
                row[c * 3 + k] = a == b ? left[k] : static_cast<std::uint8_t>(left[k] / 2 + right[k] / 2);
            }
        }
    }
    // Rows between placed ones: the rounded mean of the rows about them.
    const Neighbours rows = neighboursOf(rowFilled);
    // Relies on the column pass having run first, because these rows copy from the completed
    // placed rows.
    for (std::size_t r = 0; r < rowFilled.size(); ++r) {
        if (rowFilled[r]) continue;
        const std::int32_t a = rows.before[r] >= 0 ? rows.before[r] : rows.after[r];
        const std::int32_t b = rows.after[r] >= 0 ? rows.after[r] : rows.before[r];
        const std::uint8_t* above = out.data() + static_cast<std::size_t>(a) * outRow;
        const std::uint8_t* below = out.data() + static_cast<std::size_t>(b) * outRow;
        std::uint8_t* row = out.data() + r * outRow;
        // Rounds halves up: 10 and 13 give (10 + 13 + 1) / 2 = 12.
        for (std::size_t k = 0; k < outRow; ++k)
            row[k] = static_cast<std::uint8_t>((above[k] + below[k] + 1) / 2);
    }
    return out;
}

}  // namespace r26::bmp
