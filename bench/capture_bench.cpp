// Speed of the capture library's host image work on D1 pictures, one core:
// the converters to packed 4:2:2, levels kept (plain and vector kernels)
// beside libswscale's same conversion (planar 4:2:2 to UYVY, video range
// both) and a memcpy of the output; eight large OSD lines drawn
// on a D1 picture beside a memcpy of the picture.
// Usage: capture_bench [benchmark flags]
// Targets: converters at least as fast as swscale; OSD at most twice the memcpy.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "image/image.h"
#include "image/osd.h"

namespace {

constexpr int kWidth = 704;
constexpr int kHeight = 576;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

std::vector<std::uint8_t> Random(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 gen(1);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

void Rate(benchmark::State& state) {
    state.counters["pictures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Planar422(benchmark::State& state, const r44::ImageKernels* kernels) {
    r44::UseImageKernels(kernels);
    auto src = Random(kPixels * 2);
    std::vector<std::uint8_t> dst(kPixels * 2);
    for (auto _ : state) {
        r44::ConvertPlanar422ToUyvy(dst.data(), src.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    r44::UseImageKernels(nullptr);
    Rate(state);
}

void D1(benchmark::State& state, const r44::ImageKernels* kernels, bool interpolated) {
    r44::UseImageKernels(kernels);
    auto src = Random(720 * kHeight * 2);
    std::vector<std::uint8_t> dst(kPixels * 2);
    for (auto _ : state) {
        if (interpolated)
            r44::ConvertD1ToUyvyInterpolated(dst.data(), src.data(), kHeight);
        else
            r44::ConvertD1ToUyvyBlended(dst.data(), src.data(), kHeight);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    r44::UseImageKernels(nullptr);
    Rate(state);
}

void PlainPlanar422(benchmark::State& s) { Planar422(s, &r44::PlainImageKernels()); }
void VectorPlanar422(benchmark::State& s) { Planar422(s, r44::VectorImageKernels()); }
void PlainD1Blended(benchmark::State& s) { D1(s, &r44::PlainImageKernels(), false); }
void VectorD1Blended(benchmark::State& s) { D1(s, r44::VectorImageKernels(), false); }
void VectorD1Interpolated(benchmark::State& s) { D1(s, r44::VectorImageKernels(), true); }

// libswscale: planar 4:2:2 to UYVY, same size, video range in and out (the
// ranges are set before the context is made, as swscale takes them then).
void SwscalePlanar422(benchmark::State& state) {
    SwsContext* ctx = sws_alloc_context();
    av_opt_set_int(ctx, "srcw", kWidth, 0);
    av_opt_set_int(ctx, "srch", kHeight, 0);
    av_opt_set_int(ctx, "dstw", kWidth, 0);
    av_opt_set_int(ctx, "dsth", kHeight, 0);
    av_opt_set_int(ctx, "src_format", AV_PIX_FMT_YUV422P, 0);
    av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_UYVY422, 0);
    av_opt_set_int(ctx, "sws_flags", SWS_POINT, 0);
    av_opt_set_int(ctx, "src_range", 0, 0);
    av_opt_set_int(ctx, "dst_range", 0, 0);
    if (sws_init_context(ctx, nullptr, nullptr) < 0) {
        state.SkipWithError("swscale cannot make the conversion");
        sws_freeContext(ctx);
        return;
    }
    auto src = Random(kPixels * 2);
    std::vector<std::uint8_t> dst(kPixels * 2);
    const std::uint8_t* planes[3] = {src.data(), src.data() + kPixels, src.data() + kPixels * 3 / 2};
    const int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    std::uint8_t* out[1] = {dst.data()};
    const int outStrides[1] = {kWidth * 2};
    for (auto _ : state) {
        sws_scale(ctx, planes, strides, 0, kHeight, out, outStrides);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
    Rate(state);
}

void MemcpyPacked(benchmark::State& state) {
    auto src = Random(kPixels * 2);
    std::vector<std::uint8_t> dst(kPixels * 2);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Rate(state);
}

// Eight lines of 40 large characters (time, text and a wide run) with a
// luma-halving background, drawn on a packed D1 picture.
void OsdEightLargeLines(benchmark::State& state) {
    auto records = std::make_unique<r44::OsdLineRecord[]>(8);
    std::vector<std::vector<std::uint16_t>> lines(8);
    std::vector<const std::uint16_t*> rows;
    for (int i = 0; i < 8; ++i) {
        auto& l = lines[static_cast<std::size_t>(i)];
        l = {16, static_cast<std::uint16_t>(16 + 64 * i)};
        for (int c = 1; c <= 14; ++c) l.push_back(static_cast<std::uint16_t>(c));  // the date and time
        for (const char* t = " Camera 01 gate "; *t; ++t) l.push_back(static_cast<std::uint16_t>(*t));
        for (int c = 0; c < 4; ++c) l.push_back(0xC8D5);  // wide characters
        l.push_back(0);
        rows.push_back(l.data());
    }
    r44::BuildOsdLines(rows.data(), records.get(), 3, 8);
    for (int i = 0; i < 8; ++i) {
        records[i].backgroundMode = 2;
        r44::ColorRefToYCbCr(0xFFFFFF, records[i].textColour);
    }
    auto picture = Random(kPixels * 2);
    r44::PictureDescriptor d;
    d.kind = 1;
    d.width = kWidth;
    d.height = kHeight;
    d.pixels = picture.data();
    d.pitch = kWidth * 2;
    const platform::clock::LocalTime t{2026, 12, 1, 14, 21, 30, 5, 0};
    for (auto _ : state) {
        r44::DrawOsdOnPicture(records.get(), d, 8, 2, t);
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    Rate(state);
}

}  // namespace

BENCHMARK(PlainPlanar422);
BENCHMARK(VectorPlanar422);
BENCHMARK(SwscalePlanar422);
BENCHMARK(PlainD1Blended);
BENCHMARK(VectorD1Blended);
BENCHMARK(VectorD1Interpolated);
BENCHMARK(MemcpyPacked);
BENCHMARK(OsdEightLargeLines);

BENCHMARK_MAIN();
