// r44record: the recording server's side of the capture library, for the
// demo. Starts the boards, captures the first channels for a while in
// callback mode and writes each channel's items into DIR/ch<N>.items (u32
// frame type, u32 length, the item), as r44_to_recording.py reads them.
//
//   r44record DIR [options]   (r44record --help lists them)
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

// Channel c's handle is this base plus 4 * c, the same sum OnStream, the start loop and the stop
// loop each compute, so they must stay in step or a channel's items are read through another
// channel's handle.
constexpr unsigned kHandleBase = 0xABCD;

// One recorded channel: its open .items file, a reused read buffer whose size is the largest item
// one read accepts, and the number of items written so far.
struct Channel {
    std::FILE* file = nullptr;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(300000);
    unsigned long items = 0;
};
// Sized once in main before OnStream is registered and never resized afterwards, so stream threads
// index it without a lock; each call touches only the entry of its own channel.
std::vector<Channel> gChannels;

// Called on the channel's stream thread, once per waiting item.
void OnStream(int channel, void*) {
    // A channel outside the recorded range (the board may have more) is ignored.
    if (channel < 0 || static_cast<std::size_t>(channel) >= gChannels.size()) return;
    Channel& c = gChannels[static_cast<std::size_t>(channel)];
    // length goes in as the buffer's capacity and comes back as the item's size; type receives the
    // item's frame type.
    unsigned length = static_cast<unsigned>(c.buffer.size()), type = 0;
    R44_ReadStreamData(kHandleBase + 4 * static_cast<unsigned>(channel), c.buffer.data(), &length, &type);
    // An empty read writes no record and does not count as an item.
    if (length == 0 || !c.file) return;
    // Each record is two native-endian 32-bit words, type then length, then the item's bytes; an
    // item of type 1 and 1200 bytes takes 8 + 1200 bytes of the file.
    const std::uint32_t head[2] = {type, length};
    std::fwrite(head, 4, 2, c.file);
    std::fwrite(c.buffer.data(), 1, length, c.file);
    ++c.items;
}

}  // namespace

const char kUsage[] =
    "usage: r44record DIR [options]\n"
    "Records the first channels of the capture board into DIR/ch<N>.items.\n"
    "  --channels N       channels to record (4)\n"
    "  --seconds S        how long (20)\n"
    "  --sub              also the sub streams\n"
    "  --motion           motion detection over the whole picture\n"
    "  --osd TEXT         an OSD line at (16, 16) with the date and time after TEXT\n"
    "  --sound TYPE       encoder sound type 0 or 1\n"
    "The simulated board's faults (with DVR_DEVICE_PROVIDER naming it):\n"
    "  --sim-stall MASK   DSPs that fall silent (bit i: DSP i)\n"
    "  --sim-video-lost MASK  local channels without video on every DSP\n"
    "  --sim-ring-full N  stream rings reported full N times\n"
    "  --sim-audio-stopped    the DSPs send no preview sound\n"
    "  -h, --help         this text\n"
    "The simulated board: DVR_DEVICE_PROVIDER=<build>/bin/libsim_capture_provider.so,\n"
    "DVR_SIM_DSP_IMAGES=tools/dspimages, and for its encoders to send anything\n"
    "DVR_SIM_STREAM_FRAMES=<build>/fixtures/cif_pal_exact.frames DVR_SIM_STREAM_SIZE=352x288\n"
    "(without a frame list every channel records 0 items).\n";

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::printf("%s", kUsage);
        return 0;
    }
    const std::string dir = argv[1];
    int channels = 4, seconds = 20, soundType = -1;
    bool sub = false, motion = false;
    std::string osd;
    // Options without a value are matched before the hasValue check, so "--sub" may come last
    // while a trailing "--seconds" is reported as needing a value.
    for (int i = 2; i < argc; ++i) {
        const std::string o = argv[i];
        const bool hasValue = i + 1 < argc;
        // Moves i onto the value so the loop's ++i steps past it.
        auto value = [&] { return argv[++i]; };
        if (o == "--help" || o == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (o == "--sub") {
            sub = true;
        } else if (o == "--motion") {
            motion = true;
        } else if (o == "--sim-audio-stopped") {
            setenv("DVR_SIM_AUDIO_STOPPED", "1", 1);
        } else if (!hasValue) {
            std::fprintf(stderr, "r44record: %s needs a value\n%s", o.c_str(), kUsage);
            return 2;
        } else if (o == "--channels") {
            // atoi gives 0 for text that is not a number, and a count of 0 or less ends the run at
            // the channel check below.
            channels = std::atoi(value());
        } else if (o == "--seconds") {
            seconds = std::atoi(value());
        } else if (o == "--osd") {
            osd = value();
        } else if (o == "--sound") {
            soundType = std::atoi(value());
        } else if (o == "--sim-stall") {
            setenv("DVR_SIM_STALL_DSPS", value(), 1);
        } else if (o == "--sim-video-lost") {
            setenv("DVR_SIM_VIDEO_LOST", value(), 1);
        } else if (o == "--sim-ring-full") {
            setenv("DVR_SIM_RING_FULL", value(), 1);
        } else {
            std::fprintf(stderr, "r44record: unknown option %s\n%s", o.c_str(), kUsage);
            return 2;
        }
    }
    const int dsps = R44_InitDSPs();
    if (dsps <= 0) {
        std::fprintf(stderr, "r44record: no capture board started\n");
        return 1;
    }
    // The request is cut to the board's channels; asking for 8 on a 4-channel board records 4.
    channels = std::min(channels, R44_GetTotalChannels());
    if (channels <= 0) {
        std::fprintf(stderr, "r44record: no channel (see R4400log.txt)\n");
        R44_DeInitDSPs();
        return 1;
    }
    gChannels.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        const std::string path = dir + "/ch" + std::to_string(c) + ".items";
        // Every file is created or truncated before any capture starts; when one cannot be opened,
        // the run ends after the board is shut down.
        gChannels[static_cast<std::size_t>(c)].file = std::fopen(path.c_str(), "wb");
        if (!gChannels[static_cast<std::size_t>(c)].file) {
            std::fprintf(stderr, "r44record: cannot write %s\n", path.c_str());
            R44_DeInitDSPs();
            return 1;
        }
    }
    // Registered only once every file is open, so each item that arrives has a file to go to.
    R44_RegisterStreamReadCallback(OnStream, nullptr);
    // One OSD line: the text, then the date and time fields (code 1 the
    // year, 3 month, 5 day, 7 hour, 9 minute, 11 second).
    std::vector<unsigned short> line = {16, 16};
    // The line holds x and y (16, 16), then at most 20 text bytes, one per entry, then the date
    // and time codes, then a 0 terminator; "Cam" gives {16, 16, 'C', 'a', 'm', ' ', 1, '-', 3,
    // '-', 5, ' ', 7, ':', 9, ':', 11, 0}.
    for (unsigned char ch : osd.substr(0, 20)) line.push_back(ch);
    if (!osd.empty()) line.insert(line.end(), {' ', 1, '-', 3, '-', 5, ' ', 7, ':', 9, ':', 11});
    line.push_back(0);
    unsigned short* lines[1] = {line.data()};
    // Each setting that is refused is reported, and the channel is still set up and captured.
    for (int c = 0; c < channels; ++c) {
        const unsigned h = kHandleBase + 4 * static_cast<unsigned>(c);
        if (soundType >= 0 && R44_SetEncodeAudioType(h, soundType) != 0)
            std::fprintf(stderr, "r44record: channel %d: sound type refused\n", c);
        if (!osd.empty() && (R44_SetOsdDisplayMode(h, 255, 2, 0, 1, lines) != 0 || R44_SetOsd(h, 1) != 0))
            std::fprintf(stderr, "r44record: channel %d: OSD refused\n", c);
        if (R44_StartVideoCapture(h) != 0) std::fprintf(stderr, "r44record: channel %d did not start\n", c);
        // Selecting 1 around the start directs it to the sub stream, and selecting 0 afterwards
        // sends the later calls to the main stream again.
        if (sub) {
            R44_SetupSubChannel(h, 1);
            if (R44_StartVideoCapture(h) != 0) std::fprintf(stderr, "r44record: channel %d: no sub stream\n", c);
            R44_SetupSubChannel(h, 0);
        }
        if (motion) {
            const R44MotionRect all = {0, 0, 352, 288};
            if (R44_SetupMotionDetection(h, &all, 1) != 0 || R44_StartMotionDetection(h) != 0)
                std::fprintf(stderr, "r44record: channel %d: no motion detection\n", c);
        }
    }
    // Items arrive on the stream threads meanwhile; the carriage return rewrites the progress line
    // in place.
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("\rr44record: %d of %d s", s + 1, seconds);
        std::fflush(stdout);
    }
    std::printf("\n");
    // Stops in the reverse order of the start: motion detection, the sub stream, then the main
    // stream.
    for (int c = 0; c < channels; ++c) {
        const unsigned h = kHandleBase + 4 * static_cast<unsigned>(c);
        if (motion) R44_StopMotionDetection(h);
        if (sub) {
            R44_SetupSubChannel(h, 1);
            R44_StopVideoCapture(h);
            R44_SetupSubChannel(h, 0);
        }
        R44_StopVideoCapture(h);
    }
    R44_DeInitDSPs();
    // The files are closed only after every capture is stopped and the board is shut down.
    for (int c = 0; c < channels; ++c) {
        Channel& ch = gChannels[static_cast<std::size_t>(c)];
        std::fclose(ch.file);
        std::printf("r44record: channel %d: %lu items\n", c, ch.items);
    }
    return 0;
}
