// The simulated board as a shared object that platform `devices` loads when
// $DVR_DEVICE_PROVIDER names it (demos, C callers), or from an installed
// tree's drivers folder. $DVR_SIM_DSPS gives the
// DSP count (default 1), $DVR_SIM_BOARD_TYPE the board type of every DSP,
// $DVR_SIM_DSP_IMAGES a folder of program images (*.out) the DSPs accept
// (default: the images installed with it);
// $DVR_SIM_STALL_DSPS, $DVR_SIM_VIDEO_LOST, $DVR_SIM_RING_FULL and
// $DVR_SIM_AUDIO_STOPPED set the fault knobs of the same names;
// $DVR_SIM_PREVIEW_SOURCE and $DVR_SIM_AUDIO_SOURCE name the preview's
// camera frames and sound.
// $DVR_SIM_STREAM_FRAMES names a frame list that every channel's encoder
// plays ($DVR_SIM_STREAM_SIZE "WxH", $DVR_SIM_STREAM_RATE frames a second,
// $DVR_SIM_STREAM_SOUND a sound file cut into $DVR_SIM_STREAM_SOUND_BYTES a
// frame).
#include "sim_capture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// $DVR_SIM_DSP_IMAGES, else the images an installed tree keeps at
// DVR_SIM_IMAGES_FROM_PROVIDER relative to this object's folder.
std::string imagesFolder() {
    if (const char* dir = std::getenv("DVR_SIM_DSP_IMAGES")) return dir;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&imagesFolder), &info) == 0 || !info.dli_fname) return {};
    const std::string self = info.dli_fname;
    const auto slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    return self.substr(0, slash + 1) + DVR_SIM_IMAGES_FROM_PROVIDER;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void dvr_device_provider_init(void) {
    sim::capture::Knobs knobs;
    if (const char* n = std::getenv("DVR_SIM_DSPS")) knobs.dspCount = std::clamp(std::atoi(n), 1, 16);
    if (const char* t = std::getenv("DVR_SIM_BOARD_TYPE"))
        knobs.boardTypes.assign(16, static_cast<std::uint32_t>(std::strtoul(t, nullptr, 0)));
    // A board's DSPs: a D1 DSP encodes two channels (its rings of 0x190000
    // bytes fill the stream memory up to the grab area), the others four.
    if (!knobs.boardTypes.empty() && knobs.boardTypes[0] == 0x704) knobs.boardInfo.assign(16, sim::capture::BoardInfo{2});
    // Faults for demos and trials: DSPs that fall silent (bit i: DSP i), the
    // channels without video (bit c: local channel c on every DSP), rings
    // reported full this many times, sound preview that stops.
    auto number = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) : 0u;
    };
    knobs.stallDsps = number("DVR_SIM_STALL_DSPS");
    if (const std::uint32_t lost = number("DVR_SIM_VIDEO_LOST")) knobs.videoLost.assign(16, lost);
    knobs.streamFaults.ringFull = static_cast<int>(number("DVR_SIM_RING_FULL"));
    knobs.audioStopped = number("DVR_SIM_AUDIO_STOPPED") != 0;
    if (const std::string dir = imagesFolder(); !dir.empty()) {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".out") continue;
            std::ifstream f(e.path(), std::ios::binary);
            knobs.images.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    if (const char* frames = std::getenv("DVR_SIM_STREAM_FRAMES")) {
        auto read = [](const char* path) {
            std::ifstream f(path, std::ios::binary);
            return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        };
        sim::capture::StreamSource source;
        const auto list = read(frames);
        for (std::size_t p = 0; p + 4 <= list.size();) {
            const std::uint32_t n = list[p] | list[p + 1] << 8 | list[p + 2] << 16 | std::uint32_t(list[p + 3]) << 24;
            p += 4;
            if (p + n > list.size()) break;
            source.frames.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(p),
                                       list.begin() + static_cast<std::ptrdiff_t>(p + n));
            p += n;
        }
        if (const char* size = std::getenv("DVR_SIM_STREAM_SIZE"))
            std::sscanf(size, "%ux%u", &source.width, &source.height);
        if (const char* rate = std::getenv("DVR_SIM_STREAM_RATE"))
            source.framesPerSecond = static_cast<std::uint32_t>(std::clamp(std::atoi(rate), 1, 30));
        if (const char* sound = std::getenv("DVR_SIM_STREAM_SOUND")) {
            source.sound = read(sound);
            if (const char* bytes = std::getenv("DVR_SIM_STREAM_SOUND_BYTES"))
                source.soundBytesPerFrame = static_cast<std::uint32_t>(std::clamp(std::atoi(bytes), 0, 2048));
        }
        for (int d = 0; d < knobs.dspCount; ++d)
            for (int c = 0; c < 4; ++c) knobs.streams[d << 8 | c] = source;
    }
    // The cameras from a picture file: frames of 720 x 576 planar 4:2:2, or
    // of 352 x 288 4:2:0 (a fixture's reference pictures) widened to the
    // DSPs' frame, at most 250 of them, played at the channels' frame rate;
    // preview sound from 16-bit PCM.
    auto readFile = [](const char* path) {
        std::ifstream f(path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    if (const char* path = std::getenv("DVR_SIM_PREVIEW_SOURCE")) {
        const auto raw = readFile(path);
        constexpr std::size_t kFull = 720 * 576 * 2, kCif = 352 * 288 * 3 / 2, kFrames = 250;
        std::vector<std::uint8_t>& out = knobs.previewSource;
        if (raw.size() >= kFull && raw.size() % kCif != 0) {
            out.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size() / kFull, kFrames) * kFull));
        } else {
            for (std::size_t f = 0; f < std::min(raw.size() / kCif, kFrames); ++f) {
                const std::uint8_t* in = raw.data() + f * kCif;
                std::uint8_t* frame = &*out.insert(out.end(), kFull, 128);
                for (int r = 0; r < 576; ++r)
                    for (int x = 0; x < 720; ++x) {
                        const int sx = std::min(351, std::max(0, (x - 8) / 2)), sr = r / 2;
                        frame[static_cast<std::size_t>(r) * 720 + x] = in[static_cast<std::size_t>(sr) * 352 + sx];
                        if (x % 2 == 0) {
                            const std::size_t c = static_cast<std::size_t>(sr / 2) * 176 + sx / 2;
                            frame[720 * 576 + static_cast<std::size_t>(r) * 360 + x / 2] = in[352 * 288 + c];
                            frame[720 * 576 * 3 / 2 + static_cast<std::size_t>(r) * 360 + x / 2] = in[352 * 288 * 5 / 4 + c];
                        }
                    }
            }
        }
    }
    if (const char* path = std::getenv("DVR_SIM_AUDIO_SOURCE")) knobs.audioSource = readFile(path);
    static std::shared_ptr<sim::capture::Board> board = std::make_shared<sim::capture::Board>(knobs);
    platform::devices::registerProvider(board);
}
