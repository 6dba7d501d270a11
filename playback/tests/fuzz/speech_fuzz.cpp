// libFuzzer target: the speech decoders on packets of every audio type.
//
// Input: byte 0 the audio type as a recording's head gives it (1 G.729
// packets, 2 A-law, 3 G.729 frames, any other the frame build, as the
// library does), byte 1 how many coded frames each Decode call takes (1 to
// 8) and, in bits 4..6, the misalignment of the caller's decoder block; then
// the coded bytes. Decoders live in a block of exactly their size, so the
// sanitiser sees any access beyond it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sound.h"
#include "speech_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using r26::SpeechDecoder;
    if (size < 2) return 0;
    const std::uint8_t type = data[0];
    const int perCall = 1 + (data[1] & 7);
    const std::size_t shift = (data[1] >> 4) & 7;
    data += 2;
    size -= 2;

    if (type == 2) {
        // A-law has no state: every byte is one sample.
        std::vector<std::int16_t> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = platform::sound::alawToLinear(data[i]);
        return 0;
    }
    const auto build = type == 1 ? SpeechDecoder::Build::Packet : SpeechDecoder::Build::Frame;
    std::vector<std::uint8_t> block(SpeechDecoder::BlockBytes(build) + shift);
    SpeechDecoder* d = SpeechDecoder::Make(build, block.data() + shift);
    if (d == nullptr) return 0;
    const std::size_t step = SpeechDecoder::CodedBytes(build);
    while (size >= step) {
        const int count = static_cast<int>(std::min<std::size_t>(size / step, static_cast<std::size_t>(perCall)));
        std::vector<std::uint8_t> coded(data, data + static_cast<std::size_t>(count) * step);
        std::vector<std::int16_t> samples(static_cast<std::size_t>(count) * SpeechDecoder::kSamplesPerFrame);
        d->Decode(coded.data(), samples.data(), count);
        data += coded.size();
        size -= coded.size();
    }
    SpeechDecoder::Free(d);
    // Its own block, too.
    SpeechDecoder::Free(SpeechDecoder::Make(build));
    return 0;
}
