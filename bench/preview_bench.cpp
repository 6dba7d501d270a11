// Speed of the capture library's preview drawing, one core: DrawPicture of
// 16 small CIF pictures (planar 4:2:2 converted to packed, time OSD drawn)
// into a 1408 x 1152 video surface, and of one full D1 picture (720-wide
// planar, rows blended, mosaic, video-lost picture over a dark picture,
// logo and time OSD) into a 704 x 576 region, each beside a memcpy of the
// bytes it writes. Reports pictures/s; channels one core refreshes at 25
// pictures/s = pictures/s / 25.
// Usage: preview_bench [benchmark flags]
// Target: each DrawPicture at most 4 x its memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "channel/channel_objects.h"
#include "common/library_state.h"
#include "manager/preview.h"

namespace {

constexpr int kSurfaceWidth = 1408, kSurfaceHeight = 1152;
constexpr int kCifBytes = 352 * 288 * 2;
constexpr int kD1Bytes = 704 * 576 * 2;

std::vector<std::uint8_t> Planar(int width, int height, int luma) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(width) * height * 2);
    std::mt19937 gen(1);
    const std::size_t n = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(luma + gen() % 8);
    for (std::size_t i = n; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(124 + gen() % 8);
    return v;
}

void Rate(benchmark::State& state, int pictures) {
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * pictures,
                                                      benchmark::Counter::kIsRate);
}

// One OSD line: "CAM" and the date and time fields.
void SetOsd(r44::CPreviewChannel& c) {
    std::uint16_t line[] = {16, 16, 'C', 'A', 'M', ' ', 1, '-', 3, '-', 5, ' ', 7, ':', 9, ':', 11, 0};
    const std::uint16_t* lines[] = {line};
    c.SetOsdLines(0xFF, 2, 0, 1, lines, false);
}

struct Surface {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(static_cast<std::size_t>(kSurfaceWidth) * 2 * kSurfaceHeight);
    r44::CPreviewChannel::DrawTarget target(const std::vector<std::uint8_t>& memory) {
        r44::CPreviewChannel::DrawTarget t;
        t.memory = memory.data();
        t.memoryBytes = memory.size();
        t.surface = pixels.data();
        t.pitch = kSurfaceWidth * 2;
        t.width = kSurfaceWidth;
        t.height = kSurfaceHeight;
        return t;
    }
};

void SixteenCif(benchmark::State& state) {
    r44::Library().lines = 576;
    std::vector<std::uint8_t> memory(16 * kCifBytes);
    const auto picture = Planar(352, 288, 100);
    std::vector<std::unique_ptr<r44::CPreviewChannel>> channels;
    for (int i = 0; i < 16; ++i) {
        std::memcpy(memory.data() + static_cast<std::size_t>(i) * kCifBytes, picture.data(), kCifBytes);
        auto c = std::make_unique<r44::CPreviewChannel>(i % 8, nullptr);
        const int x = 352 * (i % 4), y = 288 * (i / 4);
        c->StartOnRect({x, y, x + 351, y + 287});
        c->placement = {true, static_cast<std::uint32_t>(i) * kCifBytes, 352, 352, 288, false, kCifBytes};
        c->framesSinceStart = 2;
        SetOsd(*c);
        channels.push_back(std::move(c));
    }
    Surface s;
    const auto target = s.target(memory);
    for (auto _ : state) {
        for (auto& c : channels) c->DrawPicture(0, target);
        benchmark::ClobberMemory();
    }
    Rate(state, 16);
}

void SixteenCifMemcpy(benchmark::State& state) {
    std::vector<std::uint8_t> memory(16 * kCifBytes, 1);
    Surface s;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) {
            const int x = 352 * (i % 4), y = 288 * (i / 4);
            for (int r = 0; r < 288; ++r)
                std::memcpy(s.pixels.data() + static_cast<std::size_t>(y + r) * kSurfaceWidth * 2 + x * 2,
                            memory.data() + static_cast<std::size_t>(i) * kCifBytes + r * 704, 704);
        }
        benchmark::ClobberMemory();
    }
    Rate(state, 16);
}

void FullD1EveryOverlay(benchmark::State& state) {
    auto& lib = r44::Library();
    lib.lines = 576;
    lib.videoLostMode = 1;
    lib.videoLostDrawing = true;
    const auto memory = Planar(720, 576, 30);  // dark: the video-lost picture is drawn
    r44::CPreviewChannel c(0, nullptr);
    c.StartOnRect({0, 0, 703, 575});
    c.placement = {true, 0, 704, 704, 576, true, 576 * 1440};
    c.framesSinceStart = 2;
    SetOsd(c);
    c.SetMosaic(1, 16, 16, 80, 80);
    std::vector<std::uint8_t> logo(96 * 96 * 3, 200);
    c.SetLogo(100, 100, 96, 96, logo.data(), 0, 0xFF00FF, 1);
    c.EnableLogo(1, 0);
    Surface s;
    auto target = s.target(memory);
    target.videoLost = true;
    for (auto _ : state) {
        c.DrawPicture(0, target);
        benchmark::ClobberMemory();
    }
    Rate(state, 1);
    lib.videoLostDrawing = false;
}

void FullD1Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> memory(kD1Bytes, 1);
    Surface s;
    for (auto _ : state) {
        for (int r = 0; r < 576; ++r)
            std::memcpy(s.pixels.data() + static_cast<std::size_t>(r) * kSurfaceWidth * 2, memory.data() + r * 1408, 1408);
        benchmark::ClobberMemory();
    }
    Rate(state, 1);
}

BENCHMARK(SixteenCif)->Unit(benchmark::kMicrosecond);
BENCHMARK(SixteenCifMemcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(FullD1EveryOverlay)->Unit(benchmark::kMicrosecond);
BENCHMARK(FullD1Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
