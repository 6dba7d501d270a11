// The player's day search over a month of recordings against find(1).
//
// Makes (once) a month of day folders, 31 days of 16 channels with normal and
// alarm recordings (about 50,000 files), then times, with a warm cache:
// - a fresh process that searches every day of the month in turn (TSearch,
//   with a Qt application whose events the walk lets run), and
// - find DVRDat -size +4095c -printf '%T@ %s %p\n' over the same tree.
// Each is run several times; the table gives the median times and the ratio.
//
// Usage: search_bench [--tree DIR] [--table FILE] [--runs N]
//        search_bench --walk DIR   (the child: searches the month once)
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "globals.h"
#include "platform/drives.h"
#include "search.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kYear = 2025, kMonth = 3, kDays = 31, kChannels = 16, kFilesPerFolder = 50;

// Recordings of about half an hour, begun every 29 minutes, half of the
// alarm ones short; a few under 4096 bytes that the index skips.
// Returns the number of files of 4096 bytes or more (what the index lists).
long makeTree(const fs::path& root) {
    const fs::path done = root / ".complete";
    long listed = 0;
    if (std::ifstream in(done); in >> listed) return listed;
    fs::remove_all(root);
    std::cout << "making the month of recordings in " << root << " ..." << std::flush;
    int files = 0;
    for (int day = 1; day <= kDays; ++day) {
        char code[16];
        std::snprintf(code, sizeof code, "%04d%02d%02d", kYear, kMonth, day);
        for (int ch = 0; ch < kChannels; ++ch) {
            for (int type = 0; type < 2; ++type) {
                const fs::path folder = root / "DVRDat" / code / std::to_string(ch + 1) / (type ? "AC" : "CC");
                fs::create_directories(folder);
                for (int i = 0; i < kFilesPerFolder; ++i) {
                    const int minutes = i * 29 + type * 7;
                    char name[64];
                    std::snprintf(name, sizeof name, "%d-%d-%s%02d%02d00.MPG", ch, type, code, minutes / 60,
                                  minutes % 60);
                    const fs::path file = folder / name;
                    { std::ofstream(file, std::ios::binary); }
                    const bool tiny = i % 17 == 0;
                    fs::resize_file(file, tiny ? 2048 : 1048576 + static_cast<std::uintmax_t>(i) * 4096);
                    ++files;
                    if (!tiny) ++listed;
                }
            }
        }
    }
    std::ofstream(done) << listed << "\n";
    std::cout << " " << files << " files\n";
    return listed;
}

// The child: one fresh process that searches the month day by day.
int walk(const fs::path& root, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    platform::drives::DriveMap map;
    map.set('C', root);
    platform::drives::install(map);
    kestrel::MakeChannelList(32);
    kestrel::TSearch search(&kestrel::ChannelList);
    std::size_t records = 0;
    for (int day = 1; day <= kDays; ++day) {
        if (!search.SearchDay(kestrel::EncodeDateTime(kYear, kMonth, day))) {
            std::cerr << "search of day " << day << " failed\n";
            return 1;
        }
        for (const auto& c : search.Channels) records += static_cast<std::size_t>(c->DayCount());
    }
    std::printf("%zu\n", records);
    return 0;
}

// Runs a command, its output to /dev/null (or captured), and returns the
// seconds it took.
double timed(const std::vector<std::string>& argv, const fs::path& cwd, std::string* output = nullptr) {
    int pipeFd[2] = {-1, -1};
    if (output && ::pipe(pipeFd) != 0) return -1;
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        int out = output ? pipeFd[1] : ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (output) {
        ::close(pipeFd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
        ::close(pipeFd[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << argv[0] << " failed\n";
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path tree = "search-month";
    std::string tableFile;
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--walk" && i + 1 < argc) return walk(argv[i + 1], argc, argv);
        if (a == "--tree" && i + 1 < argc) tree = argv[++i];
        else if (a == "--table" && i + 1 < argc) tableFile = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::cerr << "usage: search_bench [--tree DIR] [--table FILE] [--runs N]\n";
            return 2;
        }
    }
    tree = fs::absolute(tree);
    const long expected = makeTree(tree);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::vector<std::string> walkCmd = {self, "--walk", tree.string()};
    const std::vector<std::string> findCmd = {"find", "DVRDat", "-size", "+4095c", "-printf", "%T@ %s %p\\n"};

    // Warm the cache, and check that the search listed every file of 4096
    // bytes or more once (find's lines also hold the folders).
    std::string walkOut, findOut;
    timed(walkCmd, tree, &walkOut);
    timed(findCmd, tree, &findOut);
    const long records = std::atol(walkOut.c_str());
    const long lines = static_cast<long>(std::count(findOut.begin(), findOut.end(), '\n'));

    std::vector<double> walkTimes, findTimes;
    for (int i = 0; i < runs; ++i) {
        walkTimes.push_back(timed(walkCmd, tree));
        findTimes.push_back(timed(findCmd, tree));
    }
    const double w = median(walkTimes), f = median(findTimes);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Day search of a month (%d days, %d channels, CC and AC), warm cache, median of %d runs\n"
                  "%-44s %10s %10s\n"
                  "%-44s %10.3f %10ld\n"
                  "%-44s %10.3f %10ld\n"
                  "ratio (search / find): %.2f (at most 2.00 wanted)\n",
                  kDays, kChannels, runs, "", "seconds", "lines", "SearchDay of every day, fresh process", w,
                  records, "find DVRDat -size +4095c -printf", f, lines, w / f);
    std::cout << text;
    if (records != expected) {
        std::cout << "the search listed " << records << " records of " << expected << " files\n";
        return 1;
    }
    if (!tableFile.empty()) std::ofstream(tableFile) << text;
    return 0;
}
