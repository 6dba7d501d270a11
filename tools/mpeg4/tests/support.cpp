/*
 * Test helpers wrapping the file system and the ffmpeg command line. TempDir makes a fresh folder
 * and removes it, with its contents, when destroyed. encode, decodeYuv and dumpCoefficients each
 * write fixed file names inside the TempDir they are given, so calls sharing one overwrite each
 * other's files and must not overlap. Every command goes through run(), which merges stderr into
 * stdout, and a non-zero ffmpeg exit becomes a runtime_error carrying the command.
 * dumpCoefficients turns ffmpeg's debug log into one record per macroblock.
 */
#include "support.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
    std::random_device rd;
    // The process id and a random number keep parallel test processes, and several TempDirs in one
    // process, apart.
    path_ = fs::temp_directory_path() /
            ("mpeg4tool-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    // Reads the whole file as bytes; a file that cannot be opened throws rather than giving an
    // empty result.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The stream is checked after the write, so both a failed open and a short write throw.
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

int run(const std::string& command, std::string* output) {
    // The braces group the whole command so that 2>&1 applies to all of it, not just its last
    // part.
    FILE* p = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        if (output) output->append(buf, n);
    }
    const int status = ::pclose(p);
    // Gives -1 when popen fails or the shell did not exit normally, for instance when killed by a
    // signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> encode(const TempDir& dir, const std::string& source, int frames, const std::string& extra) {
    const fs::path out = dir / "encoded.m4v";
    std::string log;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i '" + source +
                            "' -frames:v " + std::to_string(frames) +
                            " -c:v mpeg4 -threads 1 -flags +aic+bitexact -bf 0 -me_range 31 " + extra +
                            " -f m4v '" + out.string() + "'";
    // The captured log is appended to the error so a failing encode shows ffmpeg's own message.
    if (run(cmd, &log) != 0) throw std::runtime_error("ffmpeg failed: " + cmd + "\n" + log);
    return readFile(out);
}

std::vector<uint8_t> decodeYuv(const TempDir& dir, const std::vector<uint8_t>& m4v) {
    const fs::path in = dir / "decode-in.m4v", out = dir / "decode-out.yuv";
    writeFile(in, m4v);
    std::string log;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -flags +bitexact -idct int -threads 1"
                            " -i '" + in.string() + "' -f rawvideo -pix_fmt yuv420p '" + out.string() + "'";
    if (run(cmd, &log) != 0) throw std::runtime_error("ffmpeg failed: " + cmd + "\n" + log);
    return readFile(out);
}

std::vector<MacroblockCoefficients> dumpCoefficients(const TempDir& dir, const std::vector<uint8_t>& m4v) {
    const fs::path in = dir / "dump-in.m4v", logFile = dir / "dump.log";
    writeFile(in, m4v);
    // The log goes to a file: ffmpeg writes it a value at a time.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel debug -debug dct_coeff -threads 1 -i '" +
                            in.string() + "' -f null - 2>'" + logFile.string() + "'";
    if (run(cmd) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
    const auto bytes = readFile(logFile);
    const std::string log(bytes.begin(), bytes.end());
    std::vector<MacroblockCoefficients> out;
    std::istringstream lines(log);
    std::string line;
    const std::string head = "DCT coeffs of MB at ";
    while (std::getline(lines, line)) {
        const size_t at = line.find(head);
        if (at == std::string::npos) continue;
        MacroblockCoefficients mb;
        // Example: a head "DCT coeffs of MB at 3x7" gives x 3, since stoi stops at the 'x', and y
        // 7 from the text after it.
        const size_t cross = line.find('x', at + head.size());
        mb.x = std::stoi(line.substr(at + head.size()));
        mb.y = std::stoi(line.substr(cross + 1));
        // The six lines after a head are that macroblock's six blocks, in order.
        for (auto& block : mb.blocks) {
            if (!std::getline(lines, line)) throw std::runtime_error("coefficient dump ends early");
            // 64 fields of 5 characters after the "[mpeg4 @ ...] " prefix;
            // wider values (uninitialised blocks of skipped macroblocks) run
            // into each other and make the line unreadable.
            const std::string fields = line.substr(line.find("] ") + 2);
            if (fields.size() != 64 * 5) {
                mb.readable = false;
                continue;
            }
            // stoi skips a field's leading spaces, so "  -12" gives -12.
            for (size_t k = 0; k < 64; ++k) block[k] = std::stoi(fields.substr(k * 5, 5));
        }
        // An unreadable macroblock is still kept, with readable false, so records stay aligned
        // with the macroblock order.
        out.push_back(mb);
    }
    return out;
}

}  // namespace testsupport
