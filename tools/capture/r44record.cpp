// r44record: the recording server's side of the capture library, for the
// demo. Starts the boards, captures the first channels for a while in
// callback mode and writes each channel's items into DIR/ch<N>.items (u32
// frame type, u32 length, the item), as r44_to_recording.py reads them.
//
//   r44record DIR [--channels N] [--seconds S]
#include "r4400.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kHandleBase = 0xABCD;

struct Channel {
    std::FILE* file = nullptr;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(300000);
    unsigned long items = 0;
};
std::vector<Channel> gChannels;

// Called on the channel's stream thread, once per waiting item.
void OnStream(int channel, void*) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= gChannels.size()) return;
    Channel& c = gChannels[static_cast<std::size_t>(channel)];
    unsigned length = static_cast<unsigned>(c.buffer.size()), type = 0;
    R44_ReadStreamData(kHandleBase + 4 * static_cast<unsigned>(channel), c.buffer.data(), &length, &type);
    if (length == 0 || !c.file) return;
    const std::uint32_t head[2] = {type, length};
    std::fwrite(head, 4, 2, c.file);
    std::fwrite(c.buffer.data(), 1, length, c.file);
    ++c.items;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: r44record DIR [--channels N] [--seconds S]\n");
        return 2;
    }
    const std::string dir = argv[1];
    int channels = 4, seconds = 20;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--channels")) channels = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "r44record: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const int dsps = R44_InitDSPs();
    if (dsps <= 0) {
        std::fprintf(stderr, "r44record: no capture board started\n");
        return 1;
    }
    channels = std::min(channels, R44_GetTotalChannels());
    if (channels <= 0) {
        std::fprintf(stderr, "r44record: no channel (see R4400log.txt)\n");
        R44_DeInitDSPs();
        return 1;
    }
    gChannels.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        const std::string path = dir + "/ch" + std::to_string(c) + ".items";
        gChannels[static_cast<std::size_t>(c)].file = std::fopen(path.c_str(), "wb");
        if (!gChannels[static_cast<std::size_t>(c)].file) {
            std::fprintf(stderr, "r44record: cannot write %s\n", path.c_str());
            R44_DeInitDSPs();
            return 1;
        }
    }
    R44_RegisterStreamReadCallback(OnStream, nullptr);
    for (int c = 0; c < channels; ++c)
        if (R44_StartVideoCapture(kHandleBase + 4 * static_cast<unsigned>(c)) != 0)
            std::fprintf(stderr, "r44record: channel %d did not start\n", c);
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("\rr44record: %d of %d s", s + 1, seconds);
        std::fflush(stdout);
    }
    std::printf("\n");
    for (int c = 0; c < channels; ++c) R44_StopVideoCapture(kHandleBase + 4 * static_cast<unsigned>(c));
    R44_DeInitDSPs();
    for (int c = 0; c < channels; ++c) {
        Channel& ch = gChannels[static_cast<std::size_t>(c)];
        std::fclose(ch.file);
        std::printf("r44record: channel %d: %lu items\n", c, ch.items);
    }
    return 0;
}
