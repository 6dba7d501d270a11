// The shape shared by the vector OSD row kernels: a Steps type draws whole
// steps of a row for a background mode and inversion fixed at compile time
// (Steps::Run<Mode, Invert>(picture, bits, pixels, textWord) returns the
// pixels done); the rest of the row goes to a narrower kernel set.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace r44 {

template <class Steps, bool Invert>
int OsdStepsForMode(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord, int mode) {
    switch (mode) {
    case 0:
        return Steps::template Run<0, Invert>(picture, bits, pixels, textWord);
    case 1:
        return Steps::template Run<1, Invert>(picture, bits, pixels, textWord);
    case 2:
        return Steps::template Run<2, Invert>(picture, bits, pixels, textWord);
    case 3:
        return Steps::template Run<3, Invert>(picture, bits, pixels, textWord);
    default:
        return Steps::template Run<4, Invert>(picture, bits, pixels, textWord);
    }
}

template <class Steps>
void OsdPackedSpanWith(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord,
                       int backgroundMode, bool invert, const ImageKernels& rest) {
    const int done = invert ? OsdStepsForMode<Steps, true>(picture, bits, pixels, textWord, backgroundMode)
                            : OsdStepsForMode<Steps, false>(picture, bits, pixels, textWord, backgroundMode);
    if (done < pixels)
        rest.osdPackedSpan(picture + 2 * done, bits + done / 8, pixels - done, textWord, backgroundMode, invert);
}

}  // namespace r44
