// Speed of the RGB32 row converters of the SSE path: the reference, SSE2,
// AVX2 and AVX-512 kernel sets (each where the processor has it), over the
// rows of a D1 picture and of a picture whose rows end in a short step.
// Usage: rgb32_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp.h"

namespace {

using r26::video::VideoDsp;
using r26::VideoPath;

enum class Set { kReference, kSse2, kAvx2, kAvx512 };

void convert(benchmark::State& state, Set set) {
    const r26::video::CpuFeatures cpu = r26::video::DetectCpuFeatures();
    if ((set == Set::kSse2 && !cpu.sse2) || (set == Set::kAvx2 && !cpu.avx2) || (set == Set::kAvx512 && !cpu.avx512)) {
        state.SkipWithError("the processor lacks this instruction set");
        return;
    }
    VideoDsp dsp{};
    r26::video::InitReferenceDsp(dsp, VideoPath::Sse);
    if (set >= Set::kSse2) r26::video::InitSse2Dsp(dsp, VideoPath::Sse);
    if (set >= Set::kAvx2) r26::video::InitAvx2Dsp(dsp, VideoPath::Sse);
    if (set >= Set::kAvx512) r26::video::InitAvx512Dsp(dsp, VideoPath::Sse);
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint8_t> luma(pixels), cb(pixels / 4 + width), cr(pixels / 4 + width), out(pixels * 4);
    std::mt19937 gen(1);
    for (auto* plane : {&luma, &cb, &cr})
        for (auto& b : *plane) b = static_cast<std::uint8_t>(gen());
    const auto convertRow = dsp.convertRow[r26::video::kRgb32];
    for (auto _ : state) {
        for (int row = 0; row < height; ++row) {
            const std::size_t chroma = static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(width / 2);
            convertRow(out.data() + static_cast<std::size_t>(row) * width * 4, luma.data() + row * width,
                       cb.data() + chroma, cr.data() + chroma, width);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(convert, reference, Set::kReference)->Args({720, 576})->Args({706, 576});
BENCHMARK_CAPTURE(convert, sse2, Set::kSse2)->Args({720, 576})->Args({706, 576});
BENCHMARK_CAPTURE(convert, avx2, Set::kAvx2)->Args({720, 576})->Args({706, 576});
BENCHMARK_CAPTURE(convert, avx512, Set::kAvx512)->Args({720, 576})->Args({706, 576});

BENCHMARK_MAIN();
