// m4rewrite: rewrites a standard MPEG-4 simple-profile elementary stream into
// the recordings' video framing and writes its standard twin.
#include "mpeg4tool/fileio.h"
#include "mpeg4tool/rewrite.h"

#include "recwriter/recwriter.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Usage text, printed on request and after every argument error.
const char* kUsage =
    "usage: m4rewrite [--dconly] [--nodiag] [--clamp] [--byte-form] [--frames FILE]\n"
    "                 [--twin FILE] [--rounding-cleared FILE] [--info] INPUT.m4v\n"
    "  --frames FILE  the frames in the recordings' framing as a frame list (each\n"
    "                 a u32 little-endian byte count and the frame; word form\n"
    "                 unless --byte-form), as recwrite --video-from reads it\n"
    "  --twin FILE    the standard twin: the same macroblocks in standard syntax\n"
    "                 with rounding type 0, for a reference decoder\n"
    "  --rounding-cleared FILE  the input with vop_rounding_type cleared and nothing\n"
    "                 else changed: decoded, it must equal the decoded twin\n"
    "  --dconly       keep only the DC coefficient of every block\n"
    "  --nodiag       move vectors off diagonal half-sample positions (luma and chroma)\n"
    "  --clamp        limit vectors to -31..31 half samples\n"
    "  --info         print one line per frame\n";

}  // namespace

// Exit status is 0 on success, 2 for bad arguments and 1 for a refused stream or a file that
// cannot be read or written.
int main(int argc, char** argv) {
    mpeg4tool::RewriteOptions opt;
    mpeg4tool::WordOrder order = mpeg4tool::WordOrder::Word;
    std::string input, framesPath, twinPath, clearedPath;
    bool info = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value; with none left it reports the option and
        // exits with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "m4rewrite: " << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--dconly") opt.dcOnly = true;
        else if (a == "--nodiag") opt.noDiag = true;
        else if (a == "--clamp") opt.clamp = true;
        else if (a == "--byte-form") order = mpeg4tool::WordOrder::Byte;
        else if (a == "--frames") framesPath = value();
        else if (a == "--twin") twinPath = value();
        else if (a == "--rounding-cleared") clearedPath = value();
        else if (a == "--info") info = true;
        else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "m4rewrite: unknown option " << a << "\n" << kUsage;
            return 2;
        } else if (input.empty()) input = a;
        else {
            std::cerr << "m4rewrite: more than one input\n" << kUsage;
            return 2;
        }
    }
    if (input.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::vector<uint8_t> data;
    if (!mpeg4tool::readWholeFile(input, data)) {
        std::cerr << "m4rewrite: cannot read " << input << "\n";
        return 1;
    }
    // A frame at a time: only the output is held, not the frames' data.
    std::vector<std::vector<uint8_t>> systemFrames;
    std::vector<uint8_t> cleared;
    // The cleared copy starts as the whole input, and clearRounding clears single bits in it per
    // predicted VOP, so every other byte matches the input.
    if (!clearedPath.empty()) cleared = data;
    std::vector<uint8_t> twin;
    try {
        // Both the reader and the twin writer work over data, which stays alive until they are
        // done; the twin writer copies the bytes between VOPs from it and puts each VOP's
        // rewritten form in its place.
        mpeg4tool::StandardStreamReader reader(data);
        mpeg4tool::TwinWriter twinWriter(data);
        int index = 0;
        while (auto f = reader.next()) {
            // rewriteFrame applies the options to f->frame in place, so the twin written next
            // carries the same macroblocks as the system frame; reversing the two calls would give
            // a twin without the options.
            systemFrames.push_back(mpeg4tool::rewriteFrame(f->frame, index, opt, order));
            if (!twinPath.empty()) twinWriter.add(reader.vol(), f->vop, f->frame);
            if (!clearedPath.empty()) mpeg4tool::clearRounding(cleared, f->vop);
            if (info) {
                // The picture size and time resolution come from the VOL header read before the
                // first VOP.
                if (index == 0)
                    std::printf("%dx%d, time resolution %d\n", reader.vol().width, reader.vol().height,
                                reader.vol().timeResolution);
                std::printf("frame %d: %s q %d, %zu bytes\n", index, f->frame.key ? "key" : "predicted",
                            f->frame.quant, systemFrames.back().size());
            }
            ++index;
        }
        // finish adds the bytes after the last VOP, so the twin keeps the input's trailing
        // headers.
        if (!twinPath.empty()) twin = twinWriter.finish();
    } catch (const mpeg4tool::Refused& e) {
        std::cerr << "m4rewrite: " << input << ": " << e.what() << "\n";
        return 1;
    }
    if (!framesPath.empty() && !recwriter::writeFrameList(framesPath, systemFrames)) {
        std::cerr << "m4rewrite: cannot write " << framesPath << "\n";
        return 1;
    }
    if (!twinPath.empty() && !mpeg4tool::writeWholeFile(twinPath, twin)) {
        std::cerr << "m4rewrite: cannot write " << twinPath << "\n";
        return 1;
    }
    if (!clearedPath.empty() && !mpeg4tool::writeWholeFile(clearedPath, cleared)) {
        std::cerr << "m4rewrite: cannot write " << clearedPath << "\n";
        return 1;
    }
    return 0;
}
