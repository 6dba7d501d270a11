// The DSP program images the library holds as data (TI COFF executables for
// the C6000), one per program variant.
#pragma once

#include <span>

namespace r44 {

enum class DspProgram { P352, P704, P1352, PF704 };

std::span<const unsigned char> DspProgramImage(DspProgram program);

}  // namespace r44
