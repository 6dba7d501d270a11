// Recording files for the tests, made with the recording-file writer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "recwriter/recwriter.h"

namespace testrec {

// A folder of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("r26-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// How long, in real milliseconds, a test waits for a played file's end
// message. The play runs on the test clock and takes little real time; the
// bound only ends a test whose play hangs, and is wide because sanitizer
// builds on a loaded machine are slow.
inline constexpr int kFileEndWaitMs = 120000;

struct Recording {
    recwriter::FileHeadSpec head;
    std::uint32_t frames = 100;
    std::uint32_t gop = 25;            // a key frame every gop frames
    std::uint32_t firstFrameNum = 0;
    std::uint32_t frameBytes = 64;
    std::uint32_t soundEvery = 0;      // a sound pack after every n-th frame
    std::uint32_t soundBytes = 220;
};

// Writes the frames of r to w; returns the offsets of the key frames' heads.
inline std::vector<std::uint64_t> writeFrames(recwriter::Writer& w, const Recording& r) {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint8_t> sound(r.soundBytes, 0x55);
    for (std::uint32_t i = 0; i < r.frames; ++i) {
        const bool key = i % r.gop == 0;
        auto offset = w.videoPack(r.firstFrameNum + i, recwriter::greyFrame(key, r.frameBytes));
        if (key) keys.push_back(offset);
        if (r.soundEvery && i % r.soundEvery == 0) w.soundPack(sound);
    }
    return keys;
}

inline std::string save(const recwriter::Writer& w, const TempDir& dir, const std::string& name) {
    std::string path = dir.file(name);
    if (!w.save(path)) throw std::runtime_error("cannot write " + path);
    return path;
}

// Overwrites a little-endian word of a written file.
inline void patchLe32(const std::string& path, std::uint64_t offset, std::uint32_t value) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) throw std::runtime_error("cannot patch " + path);
    std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    std::fwrite(b, 1, 4, f);
    std::fclose(f);
}

}  // namespace testrec
