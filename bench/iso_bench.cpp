// Saving a 2 GiB tree of recordings as an ISO image file: the burner (as the
// burning dialog drives it: root files in the disc's root, a folder of
// recordings under the root's name) against xorriso -as mkisofs -J and
// genisoimage -J on the same files, warm cache, output on the same disk.
// The burner syncs its image before it renames it into place (a save is
// whole on disk when it reports success); the two tools do not, so their
// time is taken both as they end and with the image synced after them, the
// figure that stands beside the burner's. Before each run the input is read
// again (warm) and the disk is synced, so that no run pays for another's
// write-back. Each tool runs --runs times in turn; the median wall time of
// each and the ratios go to the table.
//
// Usage: iso_bench --tree DIR [--out DIR] [--runs N] [--table FILE] [--gib N]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/burner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileSize = 16ull << 20;

// The tree: a quarter of the files in the root, the rest in
// "20261215/新建文件夹/<channel>", 16 MiB of incompressible bytes each.
std::vector<fs::path> makeTree(const fs::path& tree, int gib) {
    std::vector<fs::path> files;
    const int count = gib * 64;
    std::vector<std::uint64_t> buf(kFileSize / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%d-0-20261215%02d%02d00.MPG", i % 16, 8 + i / 60 % 12, i % 60);
        fs::path p = i < count / 4 ? tree / name : tree / "20261215" / "新建文件夹" / std::to_string(i % 16 + 1) / name;
        files.push_back(p);
        std::error_code ec;
        if (fs::exists(p) && fs::file_size(p, ec) == kFileSize) continue;
        fs::create_directories(p.parent_path());
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), kFileSize);
    }
    return files;
}

void warm(const std::vector<fs::path>& files) {
    std::vector<char> buf(1 << 20);
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        while (in.read(buf.data(), buf.size())) {
        }
    }
}

// Seconds until the tool ends, and until its image is on disk.
std::pair<double, double> runTool(const std::vector<std::string>& argv, const fs::path& iso) {
    const auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (!std::freopen("/dev/null", "w", stderr)) _exit(126);
        if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::cerr << argv[0] << " failed\n";
        return {-1, -1};
    }
    const double ended = std::chrono::duration<double>(Clock::now() - t0).count();
    int fd = ::open(iso.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) return {-1, -1};
    ::close(fd);
    return {ended, std::chrono::duration<double>(Clock::now() - t0).count()};
}

double runBurner(const fs::path& tree, const std::vector<fs::path>& files, const fs::path& iso) {
    const auto t0 = Clock::now();
    platform::burner::Burner b;
    b.JolietFileSystem = true;
    b.IdVolume = "20261215";
    std::string error = "not ended";
    b.OnWriteDone = [&](const std::string& e) { error = e; };
    b.clearImage();
    for (const auto& f : files) {
        const fs::path rel = fs::relative(f.parent_path(), tree);
        std::string folder = "\\";
        for (const auto& part : rel)
            if (part != ".") folder += part.string() + "\\";
        if (!b.insertFile(folder, f.string())) {
            std::cerr << "burner: " << b.lastError() << "\n";
            return -1;
        }
    }
    if (!b.prepareImage(platform::burner::Purpose::isoFile) || !b.saveAsISOFile(iso.string())) {
        std::cerr << "burner: " << b.lastError() << "\n";
        return -1;
    }
    b.waitForWrite();
    if (!error.empty()) {
        std::cerr << "burner: " << error << "\n";
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path tree, out, table;
    int runs = 3, gib = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--tree") tree = v;
        else if (a == "--out") out = v;
        else if (a == "--table") table = v;
        else if (a == "--runs") runs = std::stoi(v);
        else if (a == "--gib") gib = std::stoi(v);
        else {
            std::cerr << "iso_bench: unknown option " << a << "\n";
            return 2;
        }
    }
    if (tree.empty()) {
        std::cerr << "usage: iso_bench --tree DIR [--out DIR] [--runs N] [--table FILE] [--gib N]\n";
        return 2;
    }
    if (out.empty()) out = tree.parent_path() / "iso-out";
    fs::create_directories(out);
    const auto files = makeTree(tree, gib);
    warm(files);
    const fs::path iso = out / "day.iso";
    std::map<std::string, std::vector<double>> times, rawTimes;  // on disk; as the tool ends
    std::map<std::string, std::uintmax_t> sizes;
    for (int r = 0; r < runs; ++r) {
        struct Tool {
            std::string name;
            std::vector<std::string> argv;
        };
        const std::vector<Tool> tools = {
            {"burner", {}},
            {"xorriso -as mkisofs -J", {"xorriso", "-as", "mkisofs", "-J", "-V", "20261215", "-o", iso.string(), tree.string()}},
            {"genisoimage -J", {"genisoimage", "-J", "-V", "20261215", "-o", iso.string(), tree.string()}},
        };
        for (const auto& t : tools) {
            fs::remove(iso);
            warm(files);
            ::sync();
            if (t.argv.empty()) {
                const double s = runBurner(tree, files, iso);
                if (s < 0) return 1;
                times[t.name].push_back(s);
            } else {
                const auto [ended, synced] = runTool(t.argv, iso);
                if (ended < 0) return 1;
                times[t.name].push_back(synced);
                rawTimes[t.name].push_back(ended);
            }
            sizes[t.name] = fs::file_size(iso);
            fs::remove(iso);
        }
    }
    char load[128] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(load, sizeof load, f)) std::strcpy(load, "?");
        std::fclose(f);
        load[std::strcspn(load, "\n")] = 0;
    }
    std::string text;
    char line[256];
    std::snprintf(line, sizeof line, "ISO file from %d GiB (%zu files of 16 MiB), median of %d runs, load %s\n", gib,
                  files.size(), runs, load);
    text += line;
    text += "| tool | seconds to disk (median) | MiB/s | time / xorriso | seconds as it ends | image MiB |\n"
            "|---|---|---|---|---|---|\n";
    const double x = median(times["xorriso -as mkisofs -J"]);
    for (const char* name : {"burner", "xorriso -as mkisofs -J", "genisoimage -J"}) {
        const double s = median(times[name]);
        const std::string raw = rawTimes.count(name) ? std::to_string(median(rawTimes[name])).substr(0, 4) : "(synced)";
        std::snprintf(line, sizeof line, "| %s | %.2f | %.0f | %.2f | %s | %.0f |\n", name, s, gib * 1024.0 / s, s / x,
                      raw.c_str(), sizes[name] / 1048576.0);
        text += line;
    }
    std::cout << text;
    if (!table.empty()) std::ofstream(table) << text;
    return median(times["burner"]) <= 1.1 * x ? 0 : 3;
}
