/*
 * Collects knob options into sim::DisplayKnobs, builds the image with sim::makeDisplayImage at the
 * requested size (4096 bytes by default) and writes it to the one output path. Each valued option
 * needs a number that fits in 32 bits, --size included. A usage error exits with 2, a failed write
 * with 1, and --help prints the usage to stdout and exits 0.
 */
#include <cerrno>
// r26img: writes a stand-in display board program image ("r2600de.img")
// whose header carries the simulated display program's knobs.
//
//   r26img [--board-code X] [--reply2 X] [--board-id N] [--big-endian]
//          [--first-signal-ms N] [--stop-at CODE] [--size BYTES] OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/display_program.h"

namespace {

constexpr const char* kUsage =
    "usage: r26img [--board-code X] [--reply2 X] [--board-id N] [--big-endian] [--first-signal-ms N]\n"
    "              [--stop-at CODE] [--size BYTES] OUT\n"
    "Writes OUT, a stand-in display program image whose header carries the simulated\n"
    "display program's knobs: the board code and second reply, the board id (the\n"
    "program adds its board's slot), big-endian shared layouts, the delay of the first\n"
    "signal, the start-up step left unanswered (13 withholds the board reply) and the\n"
    "image's size.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal; the whole text must be used and
// must fit, so "12k" and "" fail.
bool number(const char* text, unsigned long long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == 0;
}

}  // namespace

int main(int argc, char** argv) {
    sim::DisplayKnobs knobs;
    unsigned long long size = 4096;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--big-endian") {
            knobs.bigEndian = true;
            continue;
        }
        // Any other "--" word takes the next argument as its value before its name is checked, so
        // an unknown option is refused only after a valid number.
        if (a.rfind("--", 0) == 0) {
            unsigned long long v = 0;
            if (i + 1 >= argc || !number(argv[i + 1], &v) || v > 0xFFFFFFFFull) {
                std::fprintf(stderr, "r26img: %s needs a 32-bit number\n", a.c_str());
                return usage();
            }
            ++i;
            const auto w = static_cast<std::uint32_t>(v);
            if (a == "--board-code") knobs.boardCode = w;
            else if (a == "--reply2") knobs.reply2 = w;
            else if (a == "--board-id") knobs.boardId = w;
            else if (a == "--first-signal-ms") knobs.firstSignalMs = w;
            else if (a == "--stop-at") knobs.stopAt = w;
            else if (a == "--size") size = v;
            else return usage();
            continue;
        }
        // A second bare word is refused: there is only one output path.
        if (!out.empty()) return usage();
        out = a;
    }
    if (out.empty()) return usage();
    const auto bytes = sim::makeDisplayImage(knobs, static_cast<std::size_t>(size));
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "r26img: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    // Success needs the whole write and a clean fclose, because buffered data may only fail when
    // the file is closed.
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "r26img: writing %s failed\n", out.c_str());
        return 1;
    }
    return 0;
}
