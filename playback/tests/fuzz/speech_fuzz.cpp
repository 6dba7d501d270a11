// libFuzzer target: arbitrary bytes through both decoder builds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using r26::SpeechDecoder;
  for (auto build : {SpeechDecoder::Build::Packet, SpeechDecoder::Build::Frame}) {
    SpeechDecoder* d = SpeechDecoder::Make(build);
    if (d == nullptr) return 0;
    const std::size_t step = SpeechDecoder::CodedBytes(build);
    std::vector<std::int16_t> out((size / step + 1) * SpeechDecoder::kSamplesPerFrame);
    d->Decode(data, out.data(), static_cast<int>(size / step));
    SpeechDecoder::Free(d);
  }
  return 0;
}
