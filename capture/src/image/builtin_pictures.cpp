/*
 * Builds six test-pattern pictures in planar 4:4:4 on first use and keeps them for the program's
 * lifetime, indexed by Builtin. The two video-lost pictures are also packed once, through
 * PrepareKeyedLogo, into UYVY followed by a keying mask.
 */
#include "image/builtin_pictures.h"

#include "image/image.h"

namespace r44 {

namespace {

// Drawn once from a few rules: a dark field with a light frame, and bands
// whose position and colour tell the pictures apart.
BuiltinPicture Make(int width, int height, int variant) {
    BuiltinPicture p{width, height, std::vector<std::uint8_t>(3 * static_cast<std::size_t>(width) * height)};
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const bool frame = x < 2 || y < 2 || x >= width - 2 || y >= height - 2;
            // Bands are 8 columns wide every 32, shifted 8 columns per variant step, and fill only
            // the middle half of the rows; variant 1 puts them at x = 24..31, 56..63 and so on.
            const bool band = ((x / 8 + variant) % 4 == 0) && y > height / 4 && y < height - height / 4;
            std::uint8_t luma = frame ? 235 : band ? 180 : 16;
            std::uint8_t cb = 128, cr = 128;
            if (band) {
                // Only variant modulo 4 matters here and in the band test, so variants 4 and 5
                // draw the same pattern as 0 and 1.
                cb = static_cast<std::uint8_t>(variant & 1 ? 90 : 166);
                cr = static_cast<std::uint8_t>(variant & 2 ? 200 : 110);
            }
            p.planes[i] = luma;
            p.planes[plane + i] = cb;
            p.planes[2 * plane + i] = cr;
        }
    }
    return p;
}

}  // namespace

const BuiltinPicture& GetBuiltinPicture(Builtin which) {
    // The enum value is the index, so this order must follow the Builtin enumerators.
    static const BuiltinPicture pictures[] = {Make(256, 64, 0), Make(256, 64, 1), Make(128, 32, 2),
                                              Make(128, 32, 3), Make(256, 64, 4), Make(256, 64, 5)};
    return pictures[static_cast<int>(which)];
}

const std::vector<std::uint8_t>& PreparedVideoLostPicture(int mode) {
    static const auto prepare = [](Builtin which) {
        const BuiltinPicture& p = GetBuiltinPicture(which);
        std::vector<std::uint8_t> prepared;
        if (p.width != 256 || p.height != 64) return prepared;
        const std::size_t plane = static_cast<std::size_t>(p.width) * p.height;
        prepared.assign(4 * plane, 0);
        // Pixels whose Y, Cb and Cr all equal the key colour's get mask 0 and the rest 255.
        PrepareKeyedLogo(p.planes.data(), p.planes.data() + plane, p.planes.data() + 2 * plane, 0, p.width, p.height,
                         true, prepared.data());
        return prepared;
    };
    static const std::vector<std::uint8_t> pictures[2] = {prepare(Builtin::VideoLost1), prepare(Builtin::VideoLost2)};
    static const std::vector<std::uint8_t> none;
    return mode == 1 || mode == 2 ? pictures[mode - 1] : none;
}

}  // namespace r44
