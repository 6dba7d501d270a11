// libFuzzer target: a whole recording file through the exported interface.
//
// Input: 8 control bytes, then the file.
//   byte 0: bit 0 plays into the window (else by decode callback alone),
//           bit 1 asks for planar pictures in the callback, bit 2 opens the
//           sound, bits 3..5 how many times play is made faster (0..7),
//           bit 6 pauses before the moves;
//   bytes 1..7: where the seeks go (time, position, frame, file offset,
//           snapshot count) and the seed of the choices left.
// The file is opened, its index awaited, played at a high speed, moved by
// time, position, frame number and file offset, stepped back, snapped and
// closed. Every call must return; the index must be reported.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fuzz_env.h"
#include "platform/sound.h"
#include "r26dec.h"

namespace {

constexpr std::int32_t kPort = 0;
constexpr std::uint32_t kFileEnd = 0x0500;
constexpr std::size_t kControlBytes = 8;

r26fuzz::Signal decoded;

void onDecoded(std::int32_t, const std::uint8_t* data, std::int32_t size, const DecFrameInfo* info, std::int32_t,
               std::int32_t) {
    if (info == nullptr) std::abort();
    r26fuzz::touch(data, size);
    decoded.raise();
}

void onSnapshot(std::int32_t, std::int32_t size, const std::uint8_t* picture, std::int32_t, std::int32_t,
                std::int32_t) {
    r26fuzz::touch(picture, size);
}

void trap(const char* what) {
    std::fprintf(stderr, "file fuzz: %s did not happen\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kControlBytes) return 0;
    auto& env = r26fuzz::Env::get();
    const std::uint8_t* control = data;
    const std::string path = (env.dir() / "input.mpg").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + kControlBytes),
                  static_cast<std::streamsize>(size - kControlBytes));
    }
    platform::sound::VirtualSound sound;
    env.window().takeAll();
    decoded.reset();

    R26_SetMsgWnd(kPort, env.handle());
    if (R26_OpenFile(kPort, path.c_str()) != 1) return 0;
    // The index thread always reports, built or not.
    if (!env.window().waitFor(WM_FILEINDEXREADY, 20000)) trap("the index report");

    r26fuzz::Choices choices(control[7] | std::uint32_t{control[6]} << 8);
    R26_SetFileEndMsg(kPort, env.handle(), kFileEnd);
    R26_SetDecCallBack(kPort, onDecoded, (control[0] & 2) ? 1 : 0);
    R26_SetSnapShotCallBack(kPort, onSnapshot);
    if (R26_Play(kPort, (control[0] & 1) ? env.handle() : 0) == 1) {
        if (control[0] & 4) R26_OpenSound(kPort);
        for (int i = 0; i < ((control[0] >> 3) & 7); ++i) R26_Fast(kPort);
        decoded.waitFor(1, 100);

        if (control[0] & 0x40) R26_Pause(kPort);
        const std::uint32_t total = R26_GetFileTime(kPort);
        const std::uint32_t frames = R26_GetFileTotalFrames(kPort);
        const std::uint64_t length = size - kControlBytes;
        R26_SetPlayedTimeEx(kPort, total ? (control[1] * (total * 1000 + 1000)) / 255 : control[1]);
        R26_SetPlayPos(kPort, static_cast<float>(control[2]) / 255.0f);
        R26_SetCurrentFrameNum(kPort, frames ? (control[3] * (frames + 2)) / 255 : control[3]);
        R26_SetFilePos(kPort, static_cast<std::uint32_t>((control[4] * (length + 64)) / 255));
        R26_OneByOne(kPort);
        for (std::uint32_t i = choices.below(4); i > 0; --i) R26_OneByOneBack(kPort);
        R26_SnapShot(kPort, (env.dir() / "snap.bmp").string().c_str());
        R26_SnapFileEx(kPort, 0, 1 + static_cast<std::int32_t>(control[5] % 3), (env.dir() / "series.bmp").string().c_str());
        R26_Play(kPort, (control[0] & 1) ? env.handle() : 0);
        R26_SetPlayTime(kPort, choices.next() % (total * 1000 + 2000));
        if (choices.below(2)) R26_Pause(kPort);
        decoded.waitFor(2, 50);
        R26_Stop(kPort);
    }
    R26_CloseFile(kPort);
    R26_SetDecCallBack(kPort, nullptr, 0);
    R26_SetSnapShotCallBack(kPort, nullptr);
    R26_SetMsgWnd(kPort, 0);
    return 0;
}
