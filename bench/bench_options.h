// What the load benchmarks (live_bench, lockstep_bench) share: their common
// options, the processor time of the process, and the port benchmark's
// figures from decode_bench's JSON output.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

namespace bench {

struct BenchOptions {
    std::string recording;
    int seconds = 60;
    std::string portJson;
    std::string portBenchmark;
    std::string table;
};

// Parses --recording, --seconds, --port-json, --port-benchmark and --table,
// each with its value, and the benchmark's own switch `switchOption` (0 turns
// it off). An unknown option or a missing recording prints why under the
// benchmark's name and gives false (the benchmark exits with 2).
inline bool ParseBenchOptions(const char* name, int argc, char** argv, BenchOptions& o, const std::string& switchOption,
                              bool& switchOn) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--recording") o.recording = v;
        else if (a == "--seconds") o.seconds = std::stoi(v);
        else if (a == "--port-json") o.portJson = v;
        else if (a == "--port-benchmark") o.portBenchmark = v;
        else if (a == "--table") o.table = v;
        else if (a == switchOption) switchOn = v != "0";
        else {
            std::cerr << name << ": unknown option " << a << "\n";
            return false;
        }
    }
    if (o.recording.empty() || !std::filesystem::exists(o.recording)) {
        std::cerr << name << ": no recording (--recording FILE)\n";
        return false;
    }
    return true;
}

// User and system processor time of this process so far, in seconds.
// The machine's load averages (1, 5, 15 minutes): other work shares the cores.
inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

inline double ProcessSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Context switches of this process so far (all its threads): the waits it
// made (voluntary: sleeps, locks, queued calls) and the preemptions it took.
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
};

inline Switches ProcessSwitches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {u.ru_nvcsw, u.ru_nivcsw};
}

// A counter of a benchmark in Google Benchmark's JSON output (0 when absent).
inline double PortFigure(const std::string& jsonPath, const std::string& benchmark, const std::string& counter) {
    std::ifstream in(jsonPath);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const std::string head = "\"name\": \"" + benchmark;
    auto at = text.find(head);
    if (at == std::string::npos) return 0;
    // A repeated benchmark's median where it has one, else its first run.
    for (auto next = at; next != std::string::npos; next = text.find(head, next + 1)) {
        const auto close = text.find('"', next + head.size());
        if (close != std::string::npos && text.compare(close - 7, 7, "_median") == 0) {
            at = next;
            break;
        }
    }
    std::smatch m;
    const std::string rest = text.substr(at, 4000);
    if (std::regex_search(rest, m, std::regex("\"" + counter + "\": ([0-9.eE+]+)"))) return std::stod(m[1]);
    return 0;
}

}  // namespace bench
