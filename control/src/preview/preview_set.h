// The per-window picture settings (TPreviewInfo, 49 of them in TPreviewSet,
// stored as the registry value `Preview`) and the colour adjustment
// datagram a window's settings are sent to the server with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net_client_set.h"
#include "records.h"

namespace control {

#pragma pack(push, 1)

struct TPreviewInfo {
    std::uint32_t Bright = 128;
    std::uint32_t Contrast = 128;
    std::uint32_t Saturation = 128;
    std::uint32_t Hue = 128;
    PString<20> Caption;
    std::uint8_t Reserved37 = 0;
    std::uint8_t Reserved38[16] = {};
    std::uint8_t Reserved54 = 1;
    std::uint8_t Reserved55 = 1;
    std::uint8_t ShowIdlePicture = 1;
    std::uint8_t Reserved57 = 0;
    std::uint32_t Reserved58 = 7;
    std::uint32_t Reserved62 = 1;
    std::uint32_t Reserved66 = 8;
    std::uint32_t Reserved70 = 23;
    std::uint8_t Reserved74[2] = {};
};

// One UDP datagram: the picture settings of one server channel.
struct TColorAdjust {
    std::uint8_t ServerChannel = 0;
    std::uint8_t Reserved1[3] = {};
    std::uint32_t Bright = 0;
    std::uint32_t Contrast = 0;
    std::uint32_t Saturation = 0;
    std::uint32_t Hue = 0;
    std::uint8_t Reserved20[8] = {};
};

#pragma pack(pop)

static_assert(sizeof(TPreviewInfo) == 76);
static_assert(offsetof(TPreviewInfo, Caption) == 16 && offsetof(TPreviewInfo, Reserved37) == 37 &&
              offsetof(TPreviewInfo, Reserved54) == 54 && offsetof(TPreviewInfo, ShowIdlePicture) == 56 &&
              offsetof(TPreviewInfo, Reserved58) == 58 && offsetof(TPreviewInfo, Reserved70) == 70);
static_assert(sizeof(TColorAdjust) == 28);
static_assert(offsetof(TColorAdjust, Bright) == 4 && offsetof(TColorAdjust, Hue) == 16);

// The four colour values of a window, 0..255 each.
struct TColorValues {
    std::uint32_t Bright = 128;
    std::uint32_t Contrast = 128;
    std::uint32_t Saturation = 128;
    std::uint32_t Hue = 128;
};

class TPreviewSet {
public:
    static constexpr std::size_t kRecordCount = kMaxChannels;
    static constexpr std::size_t kValueSize = kRecordCount * sizeof(TPreviewInfo);  // 3724

    TPreviewSet() { Load(); }

    // Every record := defaults, then the stored value over them (a shorter
    // value fills the first records; a value that cannot be read leaves the
    // defaults).
    void Load();
    // Writes records 0..last as the value `Preview`: 0, or -1 (logged).
    int Save(int last = static_cast<int>(kRecordCount) - 1) const;
    static void SetDefaults(int i, TPreviewInfo& record);
    void ResetAll();

    TColorValues Colors(int i) const;
    void SetColors(int i, const TColorValues& values);

    std::array<TPreviewInfo, kRecordCount> Records{};
};

// The datagram for a server channel and its four values.
TColorAdjust MakeColorAdjust(std::uint8_t serverChannel, const TColorValues& values);

}  // namespace control
