// libFuzzer target: a pushed stream through the exported interface.
//
// Input: byte 0 (bit 0 file mode, else real time; bit 1 plays into the
// window, else by decode callback alone; bit 2 opens the sound; bit 3 ends
// with a buffer reset before the close), bytes 1 and 2 the seed of the chunk
// sizes, byte 3 the length of the head that follows; then the head, then the
// stream, handed to R26_InputData in chunks of 1 to 4,096 bytes. A chunk the
// buffer refuses is offered again a few times, as a caller would, then
// dropped. Every call must return.
#include <chrono>
#include <cstdint>
#include <thread>

#include "fuzz_env.h"
#include "platform/sound.h"
#include "r26dec.h"

namespace {

constexpr std::int32_t kPort = 1;

void onDecoded(std::int32_t, const std::uint8_t* data, std::int32_t size, const DecFrameInfo*, std::int32_t,
               std::int32_t) {
    r26fuzz::touch(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    auto& env = r26fuzz::Env::get();
    const std::uint8_t flags = data[0];
    r26fuzz::Choices chunks(data[1] | std::uint32_t{data[2]} << 8);
    const std::size_t headLength = std::min<std::size_t>(data[3], size - 4);
    const std::uint8_t* head = data + 4;
    const std::uint8_t* stream = head + headLength;
    std::size_t left = size - 4 - headLength;

    platform::sound::VirtualSound sound;
    env.window().takeAll();
    R26_SetStreamOpenMode(kPort, (flags & 1) ? STREAM_FILE : STREAM_REALTIME);
    if (R26_OpenStream(kPort, head, static_cast<std::uint32_t>(headLength), 0) != 1) return 0;
    R26_SetDecCallBack(kPort, onDecoded, 1);
    if (R26_Play(kPort, (flags & 2) ? env.handle() : 0) == 1 && (flags & 4)) R26_OpenSound(kPort);
    while (left > 0) {
        const std::size_t n = std::min<std::size_t>(left, 1 + chunks.below(4096));
        for (int tries = 0; tries < 4; ++tries) {
            if (R26_InputData(kPort, stream, static_cast<std::uint32_t>(n), 0) == 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stream += n;
        left -= n;
    }
    if (flags & 8) R26_ResetSourceBuffer(kPort);
    R26_Stop(kPort);
    R26_CloseStream(kPort);
    R26_SetDecCallBack(kPort, nullptr, 0);
    return 0;
}
