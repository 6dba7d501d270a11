// Decode speed of our video decoder against libavcodec's MPEG-4 Part 2
// decoder, on the same pictures: libavcodec decodes the standard stream, ours
// the same macroblocks rewritten into the recordings' framing. Every figure
// is for one core. After the runs a table of frames per second and ratios is
// printed (and written to --table FILE).
//
// Usage: decode_bench [--streams DIR] [--table FILE] [benchmark flags]
// The streams are made by bench/make_streams.sh (scripts/bench runs it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libav_decoder.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "r26dec.h"
#include "recwriter/recwriter.h"
#include "dsp.h"
#include "video_decoder.h"

namespace {

// Each stream's name is the file stem that streamFile joins with a suffix and the tail of its
// benchmarks' names; the label heads its row in the closing table.
struct Stream {
    const char* name;
    int width;
    int height;
    const char* label;
};

// Each entry gets seven registered benchmarks, and the table's rows follow this order.
constexpr Stream kStreams[] = {
    {"cif_q3", 352, 288, "CIF Q3"},
    {"cif_q12", 352, 288, "CIF Q12"},
    {"d1_q3", 704, 576, "D1 Q3"},
    {"d1_q12", 704, 576, "D1 Q12"},
};

// The ports counter divides frames per second by this, so 2500 frames a second reads as 100 ports.
constexpr double kRealTimeRate = 25.0;
// The same value is given to R26_SetFileEndMsg and waited for in portPlay, which ties the play's
// end to the wait.
constexpr std::uint32_t kFileEndMessage = 0x503;

// --streams in main replaces this default before any benchmark runs and reads its files.
std::filesystem::path streamDir = DVR_BENCH_STREAMS;

std::filesystem::path streamFile(const Stream& s, const char* suffix) {
    return streamDir / (std::string(s.name) + suffix);
}

// A missing file throws; libavDecode catches it and skips the benchmark with the message.
std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string() + " (run bench/make_streams.sh)");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// kIsRate divides the count by the measured seconds: 250 frames a pass over 4 passes in 2 s gives
// 500 fps.
void reportFrames(benchmark::State& state, std::size_t framesPerPass) {
    const auto frames = static_cast<double>(framesPerPass) * static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

// The stream's frame list, or false with the benchmark skipped for why.
bool readFrames(benchmark::State& state, const Stream& s, std::vector<std::vector<std::uint8_t>>& frames) {
    // readFrameList can throw, and its message becomes the reason shown for the skipped benchmark.
    try {
        frames = recwriter::readFrameList(streamFile(s, ".frames"));
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
}

// Ours: every frame of the frame list, raw planar or post-filtered RGB32.
void oursDecode(benchmark::State& state, const Stream& s, bool rawPlanar) {
    // The frames are read before the timed loop, so file reading is not part of the figure.
    std::vector<std::vector<std::uint8_t>> frames;
    if (!readFrames(state, s, frames)) return;
    // The deleter frees the decoder on every return path, including the skips below.
    std::unique_ptr<r26::VideoDecoder, void (*)(r26::VideoDecoder*)> decoder(
        r26::CreateVideoDecoder(s.width, s.height), r26::FreeVideoDecoder);
    if (!decoder || !r26::SetOutputFormat(decoder.get(), s.width * 4, r26::VIDEO_OUT_RGB32)) {
        state.SkipWithError("no decoder");
        return;
    }
    // Raw planar output uses the library's own size; RGB32 takes four bytes a pixel, matching the
    // stride given above.
    const std::size_t outputSize = rawPlanar ? r26::RawPlanarSize(s.width, s.height)
                                             : static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 4;
    std::vector<std::uint8_t> output(outputSize);
    const std::uint32_t flags = rawPlanar ? std::uint32_t{r26::DECODE_RAW_PLANAR} : 0u;
    for (auto _ : state) {
        std::size_t decoded = 0;
        for (const auto& f : frames)
            if (r26::DecodeFrame(decoder.get(), f.data(), f.size(), output.data(), flags) != 0) ++decoded;
        benchmark::DoNotOptimize(output.data());
        // One refused frame ends the benchmark, so a reported fps always comes from passes where
        // every frame decoded.
        if (decoded != frames.size()) {
            state.SkipWithError("a frame was refused");
            return;
        }
    }
    reportFrames(state, frames.size());
}

// Ours into YUY2 pictures without the post filter, as play windows of CIF
// cells take D1 pictures, with `turns` decoders taking turns, one frame
// each. One decoder decodes its stream back to back from warm caches; with
// 16, the other 15 pass through the caches between two frames of one
// decoder, so each frame starts as it does in real-time play of many ports.
void oursDecodeTurns(benchmark::State& state, const Stream& s, int turns) {
    std::vector<std::vector<std::uint8_t>> frames;
    if (!readFrames(state, s, frames)) return;
    using Decoder = std::unique_ptr<r26::VideoDecoder, void (*)(r26::VideoDecoder*)>;
    std::vector<Decoder> decoders;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < turns; ++i) {
        // Each decoder gets its own YUY2 picture of two bytes a pixel, so no two share an output
        // buffer.
        decoders.emplace_back(r26::CreateVideoDecoder(s.width, s.height), r26::FreeVideoDecoder);
        if (!decoders.back() || !r26::SetOutputFormat(decoders.back().get(), s.width * 2, r26::VIDEO_OUT_YUY2)) {
            state.SkipWithError("no decoder");
            return;
        }
        pictures.emplace_back(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 2);
    }
    for (auto _ : state) {
        // Frames are the outer loop and decoders the inner one, so each decoder still sees the
        // stream in order while the other decoders run between its frames.
        for (const auto& f : frames)
            for (int i = 0; i < turns; ++i)
                if (r26::DecodeFrame(decoders[std::size_t(i)].get(), f.data(), f.size(),
                                     pictures[std::size_t(i)].data(), r26::DECODE_FAST) == 0) {
                    state.SkipWithError("a frame was refused");
                    return;
                }
        benchmark::DoNotOptimize(pictures.data());
    }
    // Each pass decodes every frame once per decoder, so the count is frames times turns.
    reportFrames(state, frames.size() * turns);
}

// libavcodec: the standard stream, decoded only or decoded and converted to
// BGRA by swscale.
void libavDecode(benchmark::State& state, const Stream& s, bool toBgra) {
    std::unique_ptr<bench::LibavDecoder> decoder;
    try {
        // The stream is read and the decoder built outside the timed loop; a failure to read or
        // open skips the benchmark.
        decoder = std::make_unique<bench::LibavDecoder>(readAll(streamFile(s, ".twin.m4v")), s.width, s.height);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::size_t pictures = 0;
    for (auto _ : state) {
        // Only the last pass's picture count is kept for the rate, as every pass decodes the same
        // stream.
        pictures = decoder->decodeAll(toBgra);
        if (pictures == 0) {
            state.SkipWithError("libavcodec decoded nothing");
            return;
        }
    }
    reportFrames(state, pictures);
}

// The whole port: the recording played through the library into an
// in-memory window of the picture's size (post-filtered, converted and
// drawn), on a test clock whose sleeps take no time, so that the real time
// the play takes is the work of decoding and showing its frames.
void portPlay(benchmark::State& state, const Stream& s) {
    // The port plays the recording file itself, not the frame list the other benchmarks use.
    const auto path = streamFile(s, ".MPG");
    if (!std::filesystem::exists(path)) {
        state.SkipWithError(("no " + path.string() + " (run bench/make_streams.sh)").c_str());
        return;
    }
    // With auto advance on, the player's sleeps take no real time; the clock stays installed until
    // the loop ends and is removed after it.
    platform::clock::TestClock clock;
    clock.setAutoAdvance(true);
    platform::clock::install(&clock);
    platform::window::ScopedMemoryWindow window(s.width, s.height);
    // Paired with the call that passes 1 after the loop.
    R26_SetIndexThread(0, -2, 0);
    std::uint32_t played = 0;
    for (auto _ : state) {
        // Opening and setting up the file are kept out of the timing; only the play up to its end
        // message is measured.
        state.PauseTiming();
        if (R26_OpenFile(0, path.string().c_str()) != 1) {
            state.SkipWithError("R26_OpenFile failed");
            break;
        }
        R26_SetEndlessStream(0, 0);
        R26_SetFileEndMsg(0, window.handle(), kFileEndMessage);
        R26_SetPicQuality(0, 1);
        // Clearing the window's queue keeps an end message left from the last pass from ending
        // this wait at once.
        window.window().takeAll();
        state.ResumeTiming();
        // The pass counts as ended only if play starts and the end message arrives before the
        // wait's limit.
        const bool ended = R26_Play(0, window.handle()) == 1 &&
                           window.window().waitFor(kFileEndMessage, 600000).has_value();
        state.PauseTiming();
        // The count is read before R26_Stop and R26_CloseFile, and the last pass's count is used
        // for the rates.
        played = R26_GetPlayedFrames(0);
        R26_Stop(0);
        R26_CloseFile(0);
        state.ResumeTiming();
        if (!ended || played == 0) {
            state.SkipWithError("the recording did not play to its end");
            break;
        }
    }
    R26_SetIndexThread(1, -2, 0);
    platform::clock::install(nullptr);
    reportFrames(state, played);
    const auto frames = static_cast<double>(played) * static_cast<double>(state.iterations());
    // Frames per second divided by 25: 1000 frames over 4 s is 250 fps, or 10 ports.
    state.counters["ports"] = benchmark::Counter(frames / kRealTimeRate, benchmark::Counter::kIsRate);
}

// Keeps each run's counters for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // The console output comes first; runs that failed leave no figures, so their cells show as
    // "-".
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // A repeated benchmark's median stands for it; its single runs
            // come before it and are overwritten.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Single iterations and medians are kept; mean and other aggregates are dropped.
            if (run.run_type != Run::RT_Iteration && !median) continue;
            // Figures are keyed by the registered name, such as "raw/ours/cif_q3", which is what
            // table() asks for.
            for (const auto& [name, counter] : run.counters) figures_[run.run_name.function_name][name] = counter.value;
        }
    }

    // An absent benchmark or counter reads as 0, which cell prints as "-".
    double figure(const std::string& benchmarkName, const std::string& counter) const {
        const auto b = figures_.find(benchmarkName);
        if (b == figures_.end()) return 0;
        const auto c = b->second.find(counter);
        return c == b->second.end() ? 0 : c->second;
    }

private:
    std::map<std::string, std::map<std::string, double>> figures_;
};

// Gives the text after ": " on the first "model name" line, or the whole line if it has no colon.
std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    return "unknown processor";
}

// Zero or negative values print as "-", which covers absent figures and ratios whose divisor was
// missing.
std::string cell(double value, const char* format) {
    if (value <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string table(const TableReporter& r) {
    std::ostringstream out;
    // DVR_SIMD is only shown here, beside the instruction set the library uses and the one the
    // processor has.
    const char* cap = std::getenv("DVR_SIMD");
    out << "Decode speed, one core: " << processorName() << "\n"
        << "instruction set: " << r26::video::CpuFeaturesName(r26::video::LibraryCpuFeatures()) << " (DVR_SIMD "
        << (cap ? cap : "unset") << ", the processor has " << r26::video::CpuFeaturesName(r26::video::DetectCpuFeatures())
        << ")\n"
        << "frames/s; ratio = ours / libavcodec (above 1: ours faster); ports = channels one core plays at 25 frames/s\n\n";
    char line[320];
    std::snprintf(line, sizeof line, "%-8s | %9s %9s %6s | %9s %9s %6s | %9s %6s\n", "stream", "raw ours", "libavcodec",
                  "ratio", "rgb ours", "lavc+sws", "ratio", "port fps", "ports");
    out << line << std::string(94, '-') << "\n";
    // The least ratio is taken over rows that have both libavcodec figures; first stays true until
    // such a row is found.
    double worstRaw = 0, worstRgb = 0;
    bool first = true;
    for (const auto& s : kStreams) {
        const std::string n = s.name;
        const double rawOurs = r.figure("raw/ours/" + n, "fps");
        const double rawTheirs = r.figure("raw/libavcodec/" + n, "fps");
        const double rgbOurs = r.figure("rgb32/ours/" + n, "fps");
        const double rgbTheirs = r.figure("rgb32/libavcodec+swscale/" + n, "fps");
        std::snprintf(line, sizeof line, "%-8s | %9s %9s %6s | %9s %9s %6s | %9s %6s\n", s.label,
                      cell(rawOurs, "%.0f").c_str(), cell(rawTheirs, "%.0f").c_str(),
                      cell(rawTheirs > 0 ? rawOurs / rawTheirs : 0, "%.2f").c_str(), cell(rgbOurs, "%.0f").c_str(),
                      cell(rgbTheirs, "%.0f").c_str(), cell(rgbTheirs > 0 ? rgbOurs / rgbTheirs : 0, "%.2f").c_str(),
                      cell(r.figure("port/" + n, "fps"), "%.0f").c_str(),
                      cell(r.figure("port/" + n, "ports"), "%.1f").c_str());
        out << line;
        // A row whose own figure is missing gives ratio 0 and makes the target FAIL; a row missing
        // a libavcodec figure is left out.
        if (rawTheirs > 0 && rgbTheirs > 0) {
            worstRaw = first ? rawOurs / rawTheirs : std::min(worstRaw, rawOurs / rawTheirs);
            worstRgb = first ? rgbOurs / rgbTheirs : std::min(worstRgb, rgbOurs / rgbTheirs);
            first = false;
        }
    }
    // With no row holding both libavcodec figures, no target lines are printed.
    if (!first) {
        std::snprintf(line, sizeof line, "target decode raw, ours / libavcodec >= 1 on every row: %s (least %.2f)\n",
                      worstRaw >= 1 ? "PASS" : "FAIL", worstRaw);
        out << "\n" << line;
        std::snprintf(line, sizeof line,
                      "target decode into RGB32 with the post filter, ours / libavcodec + swscale >= 1 on every row: "
                      "%s (least %.2f)\n",
                      worstRgb >= 1 ? "PASS" : "FAIL", worstRgb);
        out << line;
    }
    return out.str();
}

// The names built here must match the ones table() reads. The port benchmark runs 2 iterations in
// each of 5 repetitions on real time, so its median is what the table shows.
void registerBenchmarks() {
    for (const auto& s : kStreams) {
        const std::string n = s.name;
        benchmark::RegisterBenchmark(("raw/ours/" + n).c_str(), oursDecode, s, true)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("raw/libavcodec/" + n).c_str(), libavDecode, s, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("rgb32/ours/" + n).c_str(), oursDecode, s, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("rgb32/libavcodec+swscale/" + n).c_str(), libavDecode, s, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("yuy2/ours/" + n).c_str(), oursDecodeTurns, s, 1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("yuy2x16/ours/" + n).c_str(), oursDecodeTurns, s, 16)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("port/" + n).c_str(), portPlay, s)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(2)
            ->Repetitions(5);
    }
}

}  // namespace

// Our own flags are removed; everything else goes to Google Benchmark in its original order.
int main(int argc, char** argv) {
    // Our own flags first; the rest are Google Benchmark's.
    std::string tableFile;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc) {
            streamDir = argv[++i];
        } else if (a == "--table" && i + 1 < argc) {
            tableFile = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    // An argument neither side knows ends the program with 2 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;
    // Registration comes after the flags are parsed but before the run; the streams are only read
    // when each benchmark runs.
    registerBenchmarks();
    std::cout << "decode_bench: instruction set " << r26::video::CpuFeaturesName(r26::video::LibraryCpuFeatures())
              << "\n";
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::string text = table(reporter);
    std::cout << "\n" << text;
    if (!tableFile.empty()) {
        // The table file is overwritten, and a write failure makes the exit code 1.
        std::ofstream out(tableFile);
        out << text;
        if (!out) {
            std::cerr << "decode_bench: cannot write " << tableFile << "\n";
            return 1;
        }
    }
    return 0;
}
