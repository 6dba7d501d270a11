// The player's backup and clip cut against cp(1) and dd(1) of the same bytes.
//
// Makes (once) a 1 GiB recording-like file (a recording head, then
// pseudo-random bytes), reads it once so that the cache is warm, then times:
// - backup: CopyFileWithProgress as the backup button runs it (4096-byte
//   blocks, the Qt application's events and a progress step after every
//   block, the copy flushed to the disk, then renamed over the target)
//   against cp --reflink=never of the same file, and against cp followed by
//   sync of the copy (the same work to the disk);
// - cut: the clip-cut worker's CutFile of the file's middle half (the head,
//   then 10000-byte blocks) against dd of the same half into a new file.
// Every run writes a new file into the same folder, removed after the run.
// The table gives the median times and the ratios; the target is at most
// 1.5 times cp's and dd's time.
//
// Usage: backup_bench [--dir DIR] [--table FILE] [Google Benchmark arguments]
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "clip_cut.h"
#include "globals.h"
#include "copy_file.h"
#include "platform/drives.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSize = std::int64_t(1) << 30;
fs::path gDir = "build-bench/backup";

fs::path Source() { return gDir / "source.MPG"; }
fs::path Target() { return gDir / "target.MPG"; }

void MakeSource() {
    fs::create_directories(gDir);
    if (fs::exists(Source()) && std::int64_t(fs::file_size(Source())) == kSize) return;
    std::cout << "making " << Source() << " (1 GiB) ..." << std::flush;
    std::ofstream out(Source(), std::ios::binary);
    std::vector<std::uint32_t> block(1 << 18);
    std::mt19937 random(26);
    std::string head(64, '\0');
    head.replace(0, 8, "TORVAQLD");
    out.write(head.data(), 64);
    std::int64_t left = kSize - 64;
    while (left > 0) {
        for (auto& w : block) w = random();
        const std::int64_t n = std::min<std::int64_t>(left, std::int64_t(block.size() * 4));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        left -= n;
    }
    std::cout << " done\n";
}

void WarmCache() {
    std::ifstream in(Source(), std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    }
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::cerr << "failed: " << command << "\n";
}

void RemoveTarget() {
    std::error_code ec;
    fs::remove(Target(), ec);
}

void BM_Backup(benchmark::State& state) {
    // Argument 0: the events of the application run between blocks, as in
    // the player; 1: nothing runs there (what the copy itself costs).
    kestrel::SetMessagePump(state.range(0) ? std::function<void()>([] {}) : std::function<void()>());
    for (auto _ : state) {
        std::int64_t steps = 0, maximum = 0;
        kestrel::CopyProgress progress;
        progress.start = [&](std::int64_t m) { maximum = m; };
        progress.step = [&] { ++steps; };
        progress.cancelled = [] { return false; };
        if (!kestrel::CopyFileWithProgress(Source().string(), Target().string(), &progress))
            state.SkipWithError("copy failed");
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
    }
    kestrel::SetMessagePump({});
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Cp(benchmark::State& state) {
    const std::string cmd = "cp --reflink=never '" + Source().string() + "' '" + Target().string() + "'";
    for (auto _ : state) {
        Run(cmd);
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// cp followed by a flush of the copy to the disk, which the backup does
// before it puts the copy in place.
void BM_CpSync(benchmark::State& state) {
    const std::string cmd = "cp --reflink=never '" + Source().string() + "' '" + Target().string() + "' && sync '" +
                            Target().string() + "'";
    for (auto _ : state) {
        Run(cmd);
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Cut(benchmark::State& state) {
    const kestrel::CutJob job{Source().string(), Target().string(), 64, kSize / 4, kSize / 4 * 3};
    for (auto _ : state) {
        if (kestrel::TThreadReplayVideoCapture::CutFile(job, 0) != kestrel::kCutDone) state.SkipWithError("cut failed");
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize / 2);
}

void BM_Dd(benchmark::State& state) {
    const std::string cmd = "dd if='" + Source().string() + "' of='" + Target().string() +
                            "' bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kSize / 4) +
                            " count=" + std::to_string(kSize / 2) + " status=none";
    for (auto _ : state) {
        Run(cmd);
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize / 2);
}

// Keeps the median real time of each benchmark.
class Medians : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                seconds[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
                    r.GetAdjustedRealTime() / 1e3;  // ms
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_Backup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Dd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

int main(int argc, char** argv) {
    std::string table;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            gDir = argv[++i];
        else if (a == "--table" && i + 1 < argc)
            table = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    int n = int(rest.size());
    // The backup lets the application's events run after every block.
    QCoreApplication app(argc, argv);
    platform::drives::DriveMap map;
    map.set('C', fs::absolute(gDir));
    platform::drives::install(map);
    MakeSource();
    WarmCache();
    benchmark::Initialize(&n, rest.data());
    Medians reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    RemoveTarget();
    auto s = [&](const char* name) { return reporter.seconds.count(name) ? reporter.seconds[name] : 0.0; };
    const double backup = s("BM_Backup/0"), quiet = s("BM_Backup/1"), cp = s("BM_Cp"), cpSync = s("BM_CpSync"),
                 cut = s("BM_Cut"), dd = s("BM_Dd");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    char line[768];
    std::snprintf(line, sizeof line,
                  "backup of 1 GiB: %.3f s (%.3f s without events between blocks); cp: %.3f s, ratio %.2f; "
                  "cp and sync: %.3f s, ratio %.2f (target <= 1.5)\n"
                  "cut of its middle half: %.3f s, dd: %.3f s, ratio %.2f (target <= 1.5)\n",
                  backup, quiet, cp, ratio(backup, cp), cpSync, ratio(backup, cpSync), cut, dd, ratio(cut, dd));
    std::cout << line;
    if (!table.empty()) std::ofstream(table, std::ios::app) << line;
    return 0;
}
