// Writes the fuzzer's seed inputs (well-formed key and predicted frames in
// the fuzzer's input form) into the folder given as argument.
#include <cstdio>
#include <random>
#include <string>

#include "test_encoder.h"

using namespace r26::test;

namespace {

// Writes the frame with a 16-bit little-endian length prefix, low byte first, which is the form
// the fuzzer reads. Only the low 16 bits of the size are kept.
void Append(std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& frame) {
    input.push_back(static_cast<std::uint8_t>(frame.size()));
    input.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    input.insert(input.end(), frame.begin(), frame.end());
}

std::vector<std::uint8_t> KeyFrame(int w, int h, int q, std::mt19937& rng) {
    DcOnlyKeyFrame key(w, h, q);
    // Each level falls in 20..119: rng() % 100 gives 0..99, and 20 is added.
    for (int& l : key.luma) l = static_cast<int>(rng() % 100) + 20;
    for (int& l : key.cb) l = static_cast<int>(rng() % 100) + 20;
    for (int& l : key.cr) l = static_cast<int>(rng() % 100) + 20;
    return key.Encode().Build();
}

std::vector<std::uint8_t> PredictedFrame(int w, int h, std::mt19937& rng) {
    FrameBits f;
    f.predicted = true;
    f.quantiser = 1 + static_cast<int>(rng() % 31);
    // Makes one macroblock per whole 16x16 area. For example, 48x32 gives 3 * 2 = 6 macroblocks.
    for (int m = 0; m < (w / 16) * (h / 16); ++m) {
        // About one macroblock in three is skipped, written as the single bit 1.
        if (rng() % 3 == 0) {
            f.data.Put("1");
            continue;
        }
        // Uses the same macroblock head as the predicted frames of the robustness test.
        f.data.Put("0" "0010" "1001");
        // Each vector component falls in -10..10.
        PutMotion(f.data, static_cast<int>(rng() % 21) - 10);
        PutMotion(f.data, static_cast<int>(rng() % 21) - 10);
        for (int b = 0; b < 4; ++b) PutInterDcOnly(f.data, static_cast<int>(rng() % 40) - 20);
    }
    return f.Build();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The fixed seed makes every run write the same seed files.
    std::mt19937 rng(1);
    // Each entry is the fuzzer's size at the same index, rounded up to a multiple of 16. For
    // example, 37x21 becomes 48x32 and 350x30 becomes 352x32.
    const int sizes[][2] = {{16, 16}, {48, 32}, {48, 32}, {176, 144}, {352, 32}, {16, 80}, {112, 96}, {64, 16}};
    for (int s = 0; s < 8; ++s) {
        const int w = sizes[s][0], h = sizes[s][1];
        // The fuzzer reads the first byte's low three bits as size index s and bit 3 as the path,
        // which is set here for odd s. It reads the second byte's (b & 7) % 5 as the output code
        // and bits 3-4 as flags. For s = 3 the bytes are 11 and 27.
        std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(s | (s % 2 ? 8 : 0)),
                                           static_cast<std::uint8_t>(s % 5 | ((s % 4) << 3))};
        // The key-frame quantiser runs 1, 5, ... 29 across the eight seeds.
        Append(input, KeyFrame(w, h, 1 + 4 * s, rng));
        Append(input, PredictedFrame(w, h, rng));
        Append(input, PredictedFrame(w, h, rng));
        std::string path = std::string(argv[1]) + "/seed" + std::to_string(s);
        FILE* file = std::fopen(path.c_str(), "wb");
        // A failed open stops the program with 1, and the seeds already written stay in place.
        if (!file) return 1;
        std::fwrite(input.data(), 1, input.size(), file);
        std::fclose(file);
    }
    return 0;
}
