// Test support: temporary folders, files, and ffmpeg as the reference
// encoder and decoder of standard MPEG-4 streams.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<uint8_t> readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::vector<uint8_t>& data);

// Runs a shell command; returns its exit status and, when asked, what it
// wrote to stdout and stderr.
int run(const std::string& command, std::string* output = nullptr);

// An elementary stream from ffmpeg's mpeg4 encoder: `frames` frames of the
// lavfi graph `source`, encoded with the rewriter's usual settings
// (one thread, AC prediction, no B-frames, bit-exact) plus `extra`.
std::vector<uint8_t> encode(const TempDir& dir, const std::string& source, int frames,
                            const std::string& extra = "");

// ffmpeg's decode of a stream as planar 4:2:0 (integer IDCT, bit-exact).
std::vector<uint8_t> decodeYuv(const TempDir& dir, const std::vector<uint8_t>& m4v);

// The coefficients ffmpeg's decoder holds for every macroblock before its
// inverse transform (its dct_coeff debug output), in decoding order: for
// each of the six blocks 64 values in raster order. Intra blocks hold
// quantised levels (the DC as its level after prediction), inter blocks
// dequantised values.
struct MacroblockCoefficients {
    int x = 0, y = 0;
    bool readable = true;
    std::array<std::array<int, 64>, 6> blocks{};
};
std::vector<MacroblockCoefficients> dumpCoefficients(const TempDir& dir, const std::vector<uint8_t>& m4v);

}  // namespace testsupport
