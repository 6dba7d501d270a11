// A capture channel's stream path (poll, index with the word rewrite, heads,
// R44_ReadStreamData's copy) over a ring holding D1 video at 4 Mbit/s with
// G.729 sound and motion packs, beside a memcpy of the same bytes. One
// iteration handles one second of the channel's stream; the "channels"
// figure is the D1 channels one core collects at real time.
#include "common/library_state.h"
#include "channel/stream_ring.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr int kFramesPerSecond = 25;
constexpr std::uint32_t kVideoBytes = 4000000 / 8 / kFramesPerSecond;  // 4 Mbit/s
constexpr std::uint32_t kSoundBytes = 44;                              // 40 ms of G.729 packets
constexpr std::uint32_t kMotionBlocks = 44 * 36;
constexpr int kSeconds = 3;  // the ring holds three seconds

void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One second of packs as the DSP writes them; the write position after
// each frame's packs.
struct Second {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> ends;
    std::vector<std::uint32_t> videoAt;  // where each video pack begins
    std::uint64_t itemBytes = 0;
};

Second MakeSecond() {
    Second s;
    for (int f = 0; f < kFramesPerSecond; ++f) {
        auto& b = s.bytes;
        s.videoAt.push_back(static_cast<std::uint32_t>(b.size()));
        b.insert(b.end(), {'0', '0', 'd', 'c'});
        Put32(b, 704u << 16 | 576u);
        Put32(b, 1);
        Put32(b, kVideoBytes);
        for (std::uint32_t i = 0; i < kVideoBytes; ++i) b.push_back(static_cast<std::uint8_t>(i * 31 + f));
        b[b.size() - kVideoBytes] = f == 0 ? 0x00 : 0x02;  // a key frame a second
        b.insert(b.end(), {'0', '0', 'd', 'b'});
        Put32(b, kSoundBytes);
        for (std::uint32_t i = 0; i < kSoundBytes; ++i) b.push_back(static_cast<std::uint8_t>(i));
        s.itemBytes += kVideoBytes + kSoundBytes;
        if (f == 0) {
            b.insert(b.end(), {'0', '0', 'd', 'a'});
            Put32(b, 4 * kMotionBlocks);
            for (std::uint32_t i = 0; i < 4 * kMotionBlocks; ++i) b.push_back(static_cast<std::uint8_t>(i));
            s.itemBytes += 4 * kMotionBlocks;
        }
        s.ends.push_back(static_cast<std::uint32_t>(b.size()));
    }
    return s;
}

void BM_ChannelPath(benchmark::State& state) {
    const Second second = MakeSecond();
    const auto secondBytes = static_cast<std::uint32_t>(second.bytes.size());
    std::vector<std::uint8_t> ring;
    for (int i = 0; i < kSeconds; ++i) ring.insert(ring.end(), second.bytes.begin(), second.bytes.end());
    r44::StreamRing channel(ring.data(), static_cast<std::uint32_t>(ring.size()), 0);
    channel.pictureRule.d1Dsp = true;
    channel.motionWidth = 704;
    channel.motionHeight = 576;
    channel.StartCapture();
    channel.StartEncode();
    std::vector<std::uint8_t> buffer(300000);
    std::uint32_t lap = 0;
    std::uint64_t handed = 0;
    for (auto _ : state) {
        // The DSP's write position moves frame by frame; each move is a poll.
        // The DSP writes each video pack's Stamp and FrameNum words afresh
        // (the ring rewrote them on the previous lap).
        for (std::size_t f = 0; f < second.ends.size(); ++f) {
            std::uint8_t* head = ring.data() + lap * secondBytes + second.videoAt[f];
            std::memcpy(head + 4, second.bytes.data() + second.videoAt[f] + 4, 8);
            channel.StreamReadCallback((lap * secondBytes + second.ends[f]) % static_cast<std::uint32_t>(ring.size()), 0);
            std::uint32_t type = 0;
            while (std::uint32_t n = channel.ReadFrame(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &type))
                handed += n;
        }
        lap = (lap + 1) % kSeconds;
    }
    benchmark::DoNotOptimize(handed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * second.itemBytes));
    state.counters["channels"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelPath)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
    const Second second = MakeSecond();
    std::vector<std::uint8_t> ring;
    for (int i = 0; i < kSeconds; ++i) ring.insert(ring.end(), second.bytes.begin(), second.bytes.end());
    std::vector<std::uint8_t> buffer(300000);
    std::size_t lap = 0;
    for (auto _ : state) {
        // The same payload bytes, item by item, from the same ring into the
        // caller's buffer.
        std::size_t at = lap * second.bytes.size();
        lap = (lap + 1) % kSeconds;
        for (int f = 0; f < kFramesPerSecond; ++f) {
            std::memcpy(buffer.data(), ring.data() + at + 16, kVideoBytes);
            at += 16 + kVideoBytes;
            std::memcpy(buffer.data(), ring.data() + at + 8, kSoundBytes);
            at += 8 + kSoundBytes;
            if (f == 0) {
                std::memcpy(buffer.data(), ring.data() + at + 8, 4 * kMotionBlocks);
                at += 8 + 4 * kMotionBlocks;
            }
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * second.itemBytes));
    state.counters["channels"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The channels figure of each benchmark: the median of its repetitions
// (--benchmark_repetitions), so that one disturbed run on a shared machine
// does not make the ratio.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                runs_[run.run_name.function_name].push_back(run.counters.at("channels").value);
    }
    double Channels(const std::string& name) {
        std::vector<double> v = runs_[name];
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> runs_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    r44::Library().setTimeOfDay({2026, 12, 2, 15, 4, 5, 6, 789});
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double path = reporter.Channels("BM_ChannelPath"), copy = reporter.Channels("BM_Memcpy");
    if (path > 0 && copy > 0) {
        std::printf("\nD1 channel at 4 Mbit/s with sound and motion, one core:\n");
        std::printf("  stream path: %.0f channels at real time\n", path);
        std::printf("  memcpy of the same bytes: %.0f channels\n", copy);
        std::printf("  path / memcpy: %.2f (target at least 0.5; at least 64 channels)\n", path / copy);
    }
    benchmark::Shutdown();
    return 0;
}
