// The streams of the tests against ffmpeg: test patterns encoded by ffmpeg's
// MPEG-4 simple-profile encoder, rewritten into the recordings' framing by
// the project's rewriter, and ffmpeg's decode of the rewriter's standard
// twin as the reference pictures.
#pragma once

#include <string>
#include <vector>

namespace r26::test {

enum class Tier {
    Exact,   // DC coefficients only, no diagonal half samples: equal to ffmpeg
    NoDiag,  // no diagonal half samples: only the inverse transforms differ
    Plain,   // unmodified: the diagonal average differs too, and drifts
};

struct ReferenceStream {
    std::string name;
    int width, height, rate, frames, gop, quantiser;
    Tier tier;
};

// CIF and D1, PAL and NTSC, quantisers from 2 to 31.
inline const std::vector<ReferenceStream>& ReferenceStreams() {
    static const std::vector<ReferenceStream> streams = {
        {"exact_cif_pal_q2", 352, 288, 25, 12, 6, 2, Tier::Exact},
        {"exact_cif_ntsc_q9", 352, 240, 30, 12, 6, 9, Tier::Exact},
        {"exact_d1_pal_q26", 704, 576, 25, 8, 4, 26, Tier::Exact},
        {"exact_d1_ntsc_q4", 704, 480, 30, 8, 4, 4, Tier::Exact},
        {"exact_cif_pal_q31", 352, 288, 25, 12, 12, 31, Tier::Exact},
        {"nodiag_cif_pal_q3", 352, 288, 25, 12, 6, 3, Tier::NoDiag},
        {"nodiag_cif_ntsc_q31", 352, 240, 30, 12, 6, 31, Tier::NoDiag},
        {"nodiag_d1_pal_q5", 704, 576, 25, 8, 4, 5, Tier::NoDiag},
        {"nodiag_d1_ntsc_q17", 704, 480, 30, 8, 8, 17, Tier::NoDiag},
        // 50 frames in groups of 25, as the recordings' fixtures have them: over
        // one group of 50 the system's diagonal average drifts a CIF picture
        // at Q 4 to about 43.6 dB (the same stream without diagonal vectors
        // stays near 70 dB).
        {"plain_cif_pal_q4", 352, 288, 25, 50, 25, 4, Tier::Plain},
        {"plain_cif_ntsc_q28", 352, 240, 30, 50, 25, 28, Tier::Plain},
        {"plain_d1_pal_q6", 704, 576, 25, 50, 25, 6, Tier::Plain},
    };
    return streams;
}

// What a stream's macroblocks use, counted by the maker.
struct StreamFeatures {
    int keyFrames = 0, predictedFrames = 0;
    int skipped = 0, intraInPredicted = 0;  // macroblocks of predicted frames
    int acPrediction = 0;                   // intra macroblocks with AC prediction
    int escapes = 0;                        // coefficients no table code holds
};

// Files in the folder: NAME.frames (the frames one after another, each
// delimited by its own byte count), NAME.byte.frames (the same in byte form),
// NAME.yuv (ffmpeg's planar 4:2:0 pictures) and NAME.features.
inline std::string StreamPath(const std::string& folder, const ReferenceStream& s, const std::string& ext) {
    return folder + "/" + s.name + ext;
}

}  // namespace r26::test
