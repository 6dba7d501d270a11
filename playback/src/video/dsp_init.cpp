#include "dsp.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace r26::video {

CpuFeatures DetectCpuFeatures() {
    CpuFeatures cpu;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) cpu.sse2 = (edx & (1u << 26)) != 0;
#endif
    return cpu;
}

void InitVideoDsp(VideoDsp& dsp, VideoPath path, CpuFeatures cpu) {
    InitReferenceDsp(dsp, path);
    if (cpu.sse2) InitSse2Dsp(dsp, path);
}

}  // namespace r26::video
