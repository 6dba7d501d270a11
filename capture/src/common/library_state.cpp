/*
 * Keeps the process-wide library state in one static built on first use, and sets its video
 * standard, line count, last error and verbose switch.
 */
#include "common/library_state.h"

#include "platform/registry.h"

#include <cstring>

namespace r44 {

LibraryState& Library() {
    static LibraryState state;
    return state;
}

void SetLastError(int error) { Library().lastError = error; }

void SetVideoStandard(int standard) {
    const bool ntsc = standard == kNtsc;
    // Any value but kNtsc, zero included, selects PAL with 576 lines.
    Library().videoStandard = ntsc ? kNtsc : kPal;
    Library().lines = ntsc ? 480 : 576;
}

bool ReadVerboseSwitch() {
    auto reg = platform::registry::current();
    bool on = false;
    if (reg) {
        auto v = reg->value(platform::registry::Root::LocalMachine, "SOFTWARE\\QLD", "console");
        // A missing registry, key or value, or data not four bytes long, leaves the switch off.
        if (v && v->data.size() == 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, v->data.data(), 4);
            on = word != 0;
        }
    }
    Library().verbose = on;
    return on;
}

}  // namespace r44
