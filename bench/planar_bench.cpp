// Speed of the packed-to-planar converters: the SSE2 kernel against the
// plain reference, at CIF and D1 sizes, one core.
// Usage: planar_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "planar.h"

namespace {

using Kernel = void (*)(r26::PackedOrder, std::uint8_t*, std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                        std::int32_t, std::int32_t, std::int32_t);

// Fills the packed input, two bytes per pixel, from a fixed seed so that every run and kernel sees
// the same bytes. The planar output places U at pixels and V at pixels*5/4: at CIF, Y takes
// 101,376 bytes, U starts at 101,376, V at 126,720, and the total is 152,064.
void convert(benchmark::State& state, Kernel kernel, r26::PackedOrder order) {
    const auto width = static_cast<std::int32_t>(state.range(0));
    const auto height = static_cast<std::int32_t>(state.range(1));
    const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint8_t> packed(pixels * 2), planar(pixels * 3 / 2);
    std::mt19937 gen(1);
    for (auto& b : packed) b = static_cast<std::uint8_t>(gen());
    for (auto _ : state) {
        kernel(order, planar.data(), planar.data() + pixels, planar.data() + pixels * 5 / 4, packed.data(), width,
               height, width);
        // These two calls keep the compiler from discarding the kernel's stores as unused.
        benchmark::DoNotOptimize(planar.data());
        benchmark::ClobberMemory();
    }
    // kIsRate divides the iteration count by elapsed time, giving pictures per second.
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void Yuy2Reference(benchmark::State& s) { convert(s, r26::PackedToPlanar420Reference, r26::PackedOrder::yuyv); }
void Yuy2Sse2(benchmark::State& s) { convert(s, r26::PackedToPlanar420Sse2, r26::PackedOrder::yuyv); }
void UyvyReference(benchmark::State& s) { convert(s, r26::PackedToPlanar420Reference, r26::PackedOrder::uyvy); }
void UyvySse2(benchmark::State& s) { convert(s, r26::PackedToPlanar420Sse2, r26::PackedOrder::uyvy); }

// Each Args pair becomes range(0) as width and range(1) as height: CIF, then D1.
#define SIZES ->Args({352, 288})->Args({704, 576})
BENCHMARK(Yuy2Reference) SIZES;
BENCHMARK(Yuy2Sse2) SIZES;
BENCHMARK(UyvyReference) SIZES;
BENCHMARK(UyvySse2) SIZES;

}  // namespace

BENCHMARK_MAIN();
