// The simulated board as a shared object that platform `devices` loads when
// $DVR_DEVICE_PROVIDER names it (demos, C callers). $DVR_SIM_DSPS gives the
// DSP count (default 1), $DVR_SIM_BOARD_TYPE the board type of every DSP,
// $DVR_SIM_DSP_IMAGES a folder of program images (*.out) the DSPs accept.
#include "sim_capture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern "C" __attribute__((visibility("default"))) void dvr_device_provider_init(void) {
    sim::capture::Knobs knobs;
    if (const char* n = std::getenv("DVR_SIM_DSPS")) knobs.dspCount = std::clamp(std::atoi(n), 1, 16);
    if (const char* t = std::getenv("DVR_SIM_BOARD_TYPE"))
        knobs.boardTypes.assign(16, static_cast<std::uint32_t>(std::strtoul(t, nullptr, 0)));
    if (const char* dir = std::getenv("DVR_SIM_DSP_IMAGES")) {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".out") continue;
            std::ifstream f(e.path(), std::ios::binary);
            knobs.images.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    static std::shared_ptr<sim::capture::Board> board = std::make_shared<sim::capture::Board>(knobs);
    platform::devices::registerProvider(board);
}
