// The display board library's picture paths: InputFrame of 704 x 576 and
// 720 x 576 pictures into the mapped Vd window of a simulated DSP with an
// instant consumer (the bench frees the slot), beside memcpy of the same
// bytes into the same window; the packed converters beside the plain loop
// and libswscale's yuyv422 to yuv420p; and pictures per second shown over 64
// channels of a 32-DSP station with the simulated display programs.
// Targets: planar input at most 1.2 x memcpy; packed at most 2 x memcpy of
// the packed picture; converters at least as fast as swscale; 1,600 pictures
// a second over 64 channels.
#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "card_set.h"
#include "convert.h"
#include "extlib/tmman_host.h"
#include "sim/display_program.h"
#include "sim/station.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n) {
    std::mt19937 rng(1);
    Bytes b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
}

std::string stationText(int boards) {
    std::string s = "machine ram=" + std::to_string(64 + 8 * boards) + "M buses=2\n";
    for (int i = 0; i < boards; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "board bus=%d device=%d vector=%d sdram=0x%X:4M mmio=0x%X:2M\n", i / 16,
                      4 + i % 16, 32 + i, 0x80000000u + unsigned(i) * 0x01000000u, 0xC0000000u + unsigned(i) * 0x00400000u);
        s += line;
    }
    return s + "registry key=\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Varnholt\\Parameters "
               "name=ZRDecDspCount dword=" + std::to_string(boards) + "\n";
}

// A station of `boards` display DSPs, started, in a folder of its own.
struct Station {
    explicit Station(int boards) {
        folder = fs::temp_directory_path() / ("boardlink-bench-" + std::to_string(getpid()));
        fs::create_directories(folder);
        fs::current_path(folder);
        std::string error;
        auto desc = sim::parseStationDesc(stationText(boards), &error);
        if (!desc) {
            std::fprintf(stderr, "station: %s\n", error.c_str());
            return;
        }
        booted = tmmanhost::bootStation(*desc);
        const auto image = sim::makeDisplayImage(sim::DisplayKnobs{}, 4096);
        std::ofstream("r2600de.img", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 4096);
        // Device numbers repeat on the two buses: each board gets an id of its own.
        for (int i = 0; i < boards; ++i) {
            sim::DisplayKnobs knobs;
            knobs.boardId = 100 + std::uint32_t(i);
            sim::setBoardKnobs(booted->station().board(std::size_t(i)), knobs);
        }
        ok = ZR26_InitCards() == 1;
        if (!ok) {
            std::ifstream log("hwlog.txt");
            for (std::string line; std::getline(log, line);) std::fprintf(stderr, "hwlog: %s\n", line.c_str());
            std::fprintf(stderr, "DSPs: %d\n", ZR26_GetDSPs());
        }
    }
    ~Station() {
        ZR26_ReleaseCards();
        booted.reset();
        fs::remove_all(folder);
    }
    fs::path folder;
    std::unique_ptr<tmmanhost::BootedStation> booted;
    bool ok = false;
};

void Rate(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    state.counters["pictures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// InputFrame straight into the unit (no doorbell), the slot freed after each.
void Input(benchmark::State& state, int w, int h, int type) {
    Station st(1);
    if (!st.ok || ZR26_OpenChannel(0) != 1) {
        state.SkipWithError("the station did not start");
        return;
    }
    boardlink::CDspUnit* unit = boardlink::CardSet()->unit(0);
    const bool packed = type == 2 || type == 3;
    const Bytes pic = randomBytes(std::size_t(w) * h * (packed ? 2 : 3) / (packed ? 1 : 2));
    auto* slots = reinterpret_cast<std::uint8_t*>(std::uintptr_t(unit->frameSlot(0)));
    for (auto _ : state) {
        if (unit->InputFrame(0, pic.data(), w, h, type) != 1) {
            state.SkipWithError("refused");
            break;
        }
        for (int k = 0; k < 3; ++k) slots[std::size_t(k) * boardlink::kSlotStride] = 0,
                                    slots[std::size_t(k) * boardlink::kSlotStride + 1] = 0;
    }
    Rate(state, pic.size());
}

void Memcpy(benchmark::State& state, std::size_t bytes) {
    Station st(1);
    if (!st.ok) {
        state.SkipWithError("the station did not start");
        return;
    }
    auto* vd = reinterpret_cast<std::uint8_t*>(std::uintptr_t(boardlink::CardSet()->unit(0)->frameSlot(0)));
    const Bytes pic = randomBytes(bytes);
    // Through the same three slots in turn, as the input goes.
    std::size_t k = 0;
    for (auto _ : state) {
        std::memcpy(vd + k * boardlink::kSlotStride + 8, pic.data(), bytes);
        k = (k + 1) % 3;
        benchmark::ClobberMemory();
    }
    Rate(state, bytes);
}

void InputPlanar704(benchmark::State& s) { Input(s, 704, 576, 1); }
void InputPlanar720(benchmark::State& s) { Input(s, 720, 576, 1); }
void InputYuyv704(benchmark::State& s) { Input(s, 704, 576, 2); }
void MemcpyPlanar704(benchmark::State& s) { Memcpy(s, 704 * 576 * 3 / 2); }
void MemcpyPlanar720(benchmark::State& s) { Memcpy(s, 720 * 576 * 3 / 2); }
void MemcpyPacked704(benchmark::State& s) { Memcpy(s, 704 * 576 * 2); }

constexpr int kW = 704, kH = 576;

void Convert(benchmark::State& state, int which) {
    const Bytes src = randomBytes(std::size_t(kW) * kH * 2);
    Bytes dst(std::size_t(kW) * kH * 3 / 2);
    std::uint8_t *y = dst.data(), *u = y + kW * kH, *v = u + kW * kH / 4;
    for (auto _ : state) {
        if (which == 0) boardlink::ConvertPackedToI420Reference(y, u, v, src.data(), kW, kH, kW, true);
        else if (which == 1) boardlink::ConvertYuyvToI420(y, u, v, src.data(), kW, kH, kW);
        else boardlink::ConvertUyvyToI420(y, u, v, src.data(), kW, kH, kW);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Rate(state, src.size());
}
void PlainYuyv(benchmark::State& s) { Convert(s, 0); }
void VectorYuyv(benchmark::State& s) { Convert(s, 1); }
void VectorUyvy(benchmark::State& s) { Convert(s, 2); }

void SwscaleYuyv(benchmark::State& state) {
    SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_YUYV422, kW, kH, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    const Bytes src = randomBytes(std::size_t(kW) * kH * 2);
    Bytes dst(std::size_t(kW) * kH * 3 / 2);
    const std::uint8_t* in[1] = {src.data()};
    const int inStride[1] = {2 * kW};
    std::uint8_t* out[3] = {dst.data(), dst.data() + kW * kH, dst.data() + kW * kH * 5 / 4};
    const int outStride[3] = {kW, kW / 2, kW / 2};
    for (auto _ : state) {
        sws_scale(ctx, in, inStride, 0, kH, out, outStride);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
    Rate(state, src.size());
}

// 16 and 64 channels of 352 x 288 pictures for a fixed time: pictures placed and
// shown per second by the simulated programs (each refusal is retried on the
// next round, as a caller at 25 a second per channel would drop it).
// The argument is the number of DSPs (64 channels: 32).
void Channels(benchmark::State& state) {
    const int dsps = int(state.range(0)), channels = 2 * dsps;
    Station st(dsps);
    if (!st.ok) {
        state.SkipWithError("the station did not start");
        return;
    }
    for (int ch = 0; ch < channels; ++ch) ZR26_OpenChannel(ch);
    sim::OutputKnobs k;
    k.keepPictures = false;
    for (int b = 0; b < dsps; ++b) sim::setOutputKnobs(st.booted->station().board(std::size_t(b)), k);
    sim::clearShownPictures();
    const Bytes pic = randomBytes(352 * 288 * 3 / 2);
    std::size_t placed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t shownBefore = 0;
        for (int ch = 0; ch < channels; ++ch) shownBefore += sim::shownCount(ch);
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            for (int ch = 0; ch < channels; ++ch) placed += ZR26_InputData(ch, pic.data(), 352, 288, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::size_t shown = 0;
        for (int ch = 0; ch < channels; ++ch) shown += sim::shownCount(ch);
        state.counters["shown/s"] = double(shown - shownBefore) / 2.0;
        state.counters["placed/s"] = double(placed) / 2.0;
        placed = 0;
    }
}

}  // namespace

BENCHMARK(MemcpyPlanar704);
BENCHMARK(InputPlanar704);
BENCHMARK(MemcpyPlanar720);
BENCHMARK(InputPlanar720);
BENCHMARK(MemcpyPacked704);
BENCHMARK(InputYuyv704);
BENCHMARK(PlainYuyv);
BENCHMARK(VectorYuyv);
BENCHMARK(VectorUyvy);
BENCHMARK(SwscaleYuyv);
BENCHMARK(Channels)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
