#include "dsp.h"

#include <cstdlib>
#include <cstring>

namespace r26::video {

CpuFeatures DetectCpuFeatures() {
    CpuFeatures cpu;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    cpu.sse2 = __builtin_cpu_supports("sse2") != 0;
    cpu.avx2 = cpu.sse2 && __builtin_cpu_supports("avx2") != 0;  // includes the system's support of the registers
    cpu.avx512 = cpu.avx2 && __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0;
#endif
    return cpu;
}

CpuFeatures CapCpuFeatures(CpuFeatures cpu, const char* cap) {
    if (cap == nullptr) return cpu;
    if (std::strcmp(cap, "reference") == 0) return CpuFeatures{};
    if (std::strcmp(cap, "sse2") == 0) cpu.avx2 = cpu.avx512 = false;
    if (std::strcmp(cap, "avx2") == 0) cpu.avx512 = false;
    return cpu;
}

CpuFeatures LibraryCpuFeatures() {
    static const CpuFeatures features = CapCpuFeatures(DetectCpuFeatures(), std::getenv("DVR_SIMD"));
    return features;
}

namespace {
// Taken when the library loads, so that a later change of the environment
// changes nothing.
[[maybe_unused]] const CpuFeatures kReadAtLoad = LibraryCpuFeatures();
}  // namespace

const char* CpuFeaturesName(CpuFeatures cpu) {
    return cpu.avx512 ? "avx512" : cpu.avx2 ? "avx2" : cpu.sse2 ? "sse2" : "reference";
}

// Where the compiler cannot build a kernel set, it installs nothing.
#if !defined(__SSE2__)
void InitSse2Dsp(VideoDsp&, VideoPath) {}
#endif
#if !defined(__x86_64__) && !defined(__i386__)
void InitAvx2Dsp(VideoDsp&, VideoPath) {}
void InitAvx512Dsp(VideoDsp&, VideoPath) {}
#endif

void InitVideoDsp(VideoDsp& dsp, VideoPath path, CpuFeatures cpu) {
    InitReferenceDsp(dsp, path);
    if (!cpu.sse2) return;
    InitSse2Dsp(dsp, path);
    if (!cpu.avx2) return;
    InitAvx2Dsp(dsp, path);
    if (cpu.avx512) InitAvx512Dsp(dsp, path);
}

}  // namespace r26::video
