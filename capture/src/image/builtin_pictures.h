// Pictures the library carries as data, in planar 4:4:4 (Y, U, V planes):
// the default logos written to every DSP at boot (two large, two small) and
// the two pictures drawn over a channel whose video input is lost.
#pragma once

#include <cstdint>
#include <vector>

namespace r44 {

struct BuiltinPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> planes;  // 3 x width x height
};

enum class Builtin { LargeLogo0, LargeLogo1, SmallLogo0, SmallLogo1, VideoLost1, VideoLost2 };

const BuiltinPicture& GetBuiltinPicture(Builtin which);
// Video-lost picture 1 or 2 packed for drawing (UYVY with its mask, key
// black); empty for another mode or a picture that is not 256 x 64.
const std::vector<std::uint8_t>& PreparedVideoLostPicture(int mode);

}  // namespace r44
