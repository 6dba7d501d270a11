// Makes the reference streams into the folder given as argument (run by the
// tests as their set-up step).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "mpeg4tool/rewrite.h"
#include "reference_streams.h"
#include "vlc_tables.h"

using namespace r26::test;

namespace {

// std::system returns 0 when the command succeeds. Any other status logs the command and yields
// false.
bool Run(const std::string& command) {
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "reference streams: failed: %s\n", command.c_str());
    return false;
}

// A file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void WriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whether a coefficient has a code of its own in the table (else it needs an
// escape).
bool HasCode(const std::array<r26::video::CoefficientRow, 102>& rows, const mpeg4tool::Coefficient& c) {
    // Searches the table linearly, matching the last flag, the run and the absolute level. The
    // sign is not part of a row.
    for (const auto& row : rows)
        if (row.last == (c.last ? 1 : 0) && row.run == c.run && row.level == std::abs(c.level)) return true;
    return false;
}

// Skipped macroblocks and intra macroblocks are counted only in predicted frames. AC prediction is
// counted in intra macroblocks of any frame, and escapes over every coefficient.
StreamFeatures Count(const std::vector<mpeg4tool::Frame>& frames) {
    StreamFeatures f;
    for (const mpeg4tool::Frame& frame : frames) {
        ++(frame.key ? f.keyFrames : f.predictedFrames);
        for (const mpeg4tool::Macroblock& mb : frame.mbs) {
            if (!frame.key && mb.kind == mpeg4tool::MbKind::Skipped) ++f.skipped;
            if (!frame.key && mb.kind == mpeg4tool::MbKind::Intra) ++f.intraInPredicted;
            if (mb.kind == mpeg4tool::MbKind::Intra && mb.acPred) ++f.acPrediction;
            // Intra macroblocks are checked against the intra table, and every other kind against
            // the inter table.
            const auto& rows = mb.kind == mpeg4tool::MbKind::Intra ? r26::video::kIntraCoefficientRows
                                                                  : r26::video::kInterCoefficientRows;
            for (const mpeg4tool::Block& b : mb.blocks)
                for (const mpeg4tool::Coefficient& c : b.coefs) f.escapes += !HasCode(rows, c);
        }
    }
    return f;
}

bool Make(const std::string& folder, const ReferenceStream& s) {
    // The shared prefix reads no standard input, prints errors only and overwrites existing
    // outputs.
    const std::string ff = std::string(FFMPEG_PROGRAM) + " -nostdin -hide_banner -loglevel error -y ";
    const std::string m4v = StreamPath(folder, s, ".m4v"), twin = StreamPath(folder, s, ".twin.m4v");
    // A moving test pattern with a little noise. In the exact and nodiag
    // tiers its upper left quarter holds still (skipped macroblocks) and a
    // patch flickers (intra macroblocks in predicted frames).
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    std::string source = "testsrc2=size=" + size + ":rate=" + std::to_string(s.rate) +
                         ",scroll=horizontal=0.004:vertical=-0.003,noise=alls=6:allf=t";
    // For the Exact and NoDiag tiers, a half-size picture frozen at its first frame is laid over
    // the upper left. A 48x48 white box is drawn at three quarters across and down, shown while n
    // mod 4 is below 2: frames 0 and 1 on, 2 and 3 off, and so on.
    if (s.tier != Tier::Plain)
        source += "[moving];testsrc2=size=" + std::to_string(s.width / 2) + "x" + std::to_string(s.height / 2) +
                  ":rate=" + std::to_string(s.rate) + ",trim=end_frame=1,loop=-1:1[still];"
                  "[moving][still]overlay=0:0,drawbox=x=iw*3/4:y=ih*3/4:w=48:h=48:color=white@1:t=fill:"
                  "enable='lt(mod(n\\,4)\\,2)'";
    // Encodes without B frames, with a key frame every gop frames and a fixed quantiser, into a
    // raw m4v stream.
    if (!Run(ff + "-f lavfi -i \"" + source + "\" -frames:v " + std::to_string(s.frames) +
             " -c:v mpeg4 -threads 1 -flags +aic+bitexact -bf 0 -g " + std::to_string(s.gop) +
             " -me_range 31 -qscale:v " + std::to_string(s.quantiser) + " -f m4v " + m4v))
        return false;

    mpeg4tool::RewriteOptions options;
    // Exact sets dcOnly and noDiag, NoDiag sets only noDiag, and Plain sets neither.
    options.dcOnly = s.tier == Tier::Exact;
    options.noDiag = s.tier != Tier::Plain;
    options.clamp = true;
    std::vector<std::uint8_t> input = ReadAll(m4v);
    try {
        // Rewrites the same input twice, once per word order. Only the word-order result supplies
        // the twin and the frame list that is counted.
        mpeg4tool::Rewrite word = mpeg4tool::rewriteStream(input, options, mpeg4tool::WordOrder::Word);
        mpeg4tool::Rewrite byte = mpeg4tool::rewriteStream(input, options, mpeg4tool::WordOrder::Byte);
        std::vector<std::uint8_t> frames, byteFrames;
        // Frames are concatenated with nothing between them; each one carries its own byte count.
        for (const auto& f : word.systemFrames) frames.insert(frames.end(), f.begin(), f.end());
        for (const auto& f : byte.systemFrames) byteFrames.insert(byteFrames.end(), f.begin(), f.end());
        WriteAll(StreamPath(folder, s, ".frames"), frames);
        WriteAll(StreamPath(folder, s, ".byte.frames"), byteFrames);
        WriteAll(twin, word.twin);
        StreamFeatures c = Count(word.frames);
        // Writes six integers separated by spaces, in the order CoverTheSyntax reads them back.
        std::ofstream(StreamPath(folder, s, ".features"))
            << c.keyFrames << ' ' << c.predictedFrames << ' ' << c.skipped << ' ' << c.intraInPredicted << ' '
            << c.acPrediction << ' ' << c.escapes << '\n';
    } catch (const std::exception& e) {
        // An exception from the rewriter reports the stream's name and fails this stream.
        std::fprintf(stderr, "reference streams: %s: %s\n", s.name.c_str(), e.what());
        return false;
    }
    // Decodes the twin with ffmpeg's integer inverse transform, bit-exact and on one thread, into
    // raw planar 4:2:0 as the reference.
    return Run(ff + "-flags +bitexact -idct int -threads 1 -i " + twin +
               " -f rawvideo -pix_fmt yuv420p " + StreamPath(folder, s, ".yuv"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: video_reference_streams FOLDER\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = argv[1];
    // Made in a folder of their own and moved in one by one when all are
    // made: a second test run of the same build beside this one reads only
    // whole streams.
    const fs::path work = folder / (".making." + std::to_string(getpid()));
    // The process id keeps concurrent runs out of each other's work folder. Removing it first
    // clears anything left by an earlier process with the same id.
    fs::remove_all(work);
    fs::create_directories(work);
    bool made = true;
    for (const ReferenceStream& s : ReferenceStreams())
        if (!(made = Make(work.string(), s))) break;
    if (made)
        for (const auto& e : fs::directory_iterator(work)) fs::rename(e.path(), folder / e.path().filename());
    // Runs on success and on failure; after a failure nothing has been moved.
    fs::remove_all(work);
    return made ? 0 : 1;
}
