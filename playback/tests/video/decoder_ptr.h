// A decoder owned by a test, freed however the test ends.
#pragma once

#include <memory>

#include "video_decoder.h"

namespace r26::test {

struct DecoderDeleter {
    void operator()(VideoDecoder* d) const { FreeVideoDecoder(d); }
};
using DecoderPtr = std::unique_ptr<VideoDecoder, DecoderDeleter>;

}  // namespace r26::test
