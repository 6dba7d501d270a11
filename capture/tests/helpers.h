// Small helpers of the capture library's tests: a temporary folder that
// catches the library's log, files as bytes, and the outside reference
// programs (ffmpeg, ImageMagick) run on them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/ipc.h"

namespace r44test {

// Waits (in real time) until the condition holds; whether it did. The
// limit only ends a wait that would never end: every caller expects the
// condition to come, and a sanitizer build on a busy machine took more than
// 10 s for a preview's first pictures.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

using Bytes = std::vector<std::uint8_t>;

// A fresh folder, also the library's log folder, removed at the end. Made
// under a name no other folder has: a run killed before its end leaves its
// folders behind, and a later process given the same id must not find
// their logs in its own.
class TempFolder {
public:
    TempFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "r44-test-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a folder like " + name);
        path_ = name;
        r44::SetModuleFolder(path_.string());
    }
    ~TempFolder() {
        r44::SetModuleFolder("");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // The last line of the library's log without its time prefix.
    std::string lastLogMessage() const {
        std::ifstream in(path_ / "R4400log.txt");
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return last.size() > 24 ? last.substr(24) : last;  // "yyyy/mm/dd  hh:mm:ss    "
    }
    std::vector<std::string> logMessages() const {
        std::ifstream in(path_ / "R4400log.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 24 ? line.substr(24) : line);
        return lines;
    }

private:
    std::filesystem::path path_;
};

// Another process that holds a named mutex until release() or the end of
// the object; held() tells whether it got it.
class OtherProcessHolds {
public:
    explicit OtherProcessHolds(const std::string& name) {
        int ready[2], quit[2];
        if (::pipe(ready) != 0 || ::pipe(quit) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            auto m = platform::ipc::NamedMutex::open(name);
            char c = m && m->lock(std::chrono::milliseconds(-1)) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(quit[0], &c, 1);
            ::_exit(0);
        }
        quit_ = quit[1];
        char c = 0;
        held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    }
    ~OtherProcessHolds() { release(); }
    bool held() const { return held_; }
    void release() {
        if (child_ <= 0) return;
        (void)!::write(quit_, "q", 1);
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    int quit_ = -1;
    bool held_ = false;
};

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The standard output of a command line, read whole.
inline Bytes CommandOutput(const std::string& command) {
    Bytes out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<std::uint8_t, 65536> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    ::pclose(p);
    return out;
}

inline Bytes RandomBytes(std::size_t n, std::uint32_t seed, int low = 0, int high = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(low, high);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(d(rng));
    return b;
}

// The largest difference of two byte strings of one length (-1 otherwise).
inline int MaxDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return -1;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

}  // namespace r44test
