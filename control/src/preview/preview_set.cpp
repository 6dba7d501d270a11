/*
 * Loads, saves and resets the per-window picture records of TPreviewSet, held as one binary
 * registry value, and reads or writes a record's four colour values; MakeColorAdjust copies such
 * values into the datagram that goes to a server channel. Load always starts from the defaults, so
 * a short or unreadable stored value leaves the records it does not cover at their defaults.
 */
#include "preview_set.h"

#include <cstring>
#include <string>

#include "arithmetic.h"
#include "debug_log.h"

namespace control {
namespace {
constexpr const char* kPreviewValue = "Preview";
}

void TPreviewSet::SetDefaults(int i, TPreviewInfo& record) {
    record = TPreviewInfo{};
    // The caption is the one-based window number, so record 0 gets "1" and record 48 gets "49".
    record.Caption.assign(std::to_string(i + 1));
}

void TPreviewSet::ResetAll() {
    for (std::size_t i = 0; i < Records.size(); ++i) SetDefaults(static_cast<int>(i), Records[i]);
}

void TPreviewSet::Load() {
    ResetAll();
    std::array<std::uint8_t, kValueSize> bytes{};
    // At most the 49 records; a longer value is not taken (defaults kept).
    const long got = TArithmetic::ReadRegBinary(Root::LocalMachine, kPreviewKey, kPreviewValue, bytes.data(), bytes.size());
    if (got < 0) WriteDebugLog("Preview value unreadable; picture settings at their defaults");
    // A zero-length read also keeps the defaults; only a failed read is logged.
    if (got <= 0) return;
    // Only the bytes read are copied: a stored value of 152 bytes overwrites records 0 and 1 and
    // leaves records 2..48 at their defaults.
    std::memcpy(Records.data(), bytes.data(), static_cast<std::size_t>(got));
}

int TPreviewSet::Save(int last) const {
    if (last < 0) return -1;
    // Example: last 48 gives 49 records, 3724 bytes; a larger last is capped at kRecordCount, and
    // last 0 writes record 0 alone, 76 bytes.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(last) + 1, kRecordCount);
    return TArithmetic::WriteRegBinary(Root::LocalMachine, kPreviewKey, kPreviewValue, Records.data(),
                                       count * sizeof(TPreviewInfo));
}

TColorValues TPreviewSet::Colors(int i) const {
    // An index outside 0..48 gives TColorValues{}, that is 128 for each of the four values.
    if (i < 0 || static_cast<std::size_t>(i) >= kRecordCount) return {};
    const auto& r = Records[static_cast<std::size_t>(i)];
    return {r.Bright, r.Contrast, r.Saturation, r.Hue};
}

void TPreviewSet::SetColors(int i, const TColorValues& values) {
    if (i < 0 || static_cast<std::size_t>(i) >= kRecordCount) return;
    auto& r = Records[static_cast<std::size_t>(i)];
    r.Bright = values.Bright;
    r.Contrast = values.Contrast;
    r.Saturation = values.Saturation;
    r.Hue = values.Hue;
}

TColorAdjust MakeColorAdjust(std::uint8_t serverChannel, const TColorValues& values) {
    TColorAdjust a;
    a.ServerChannel = serverChannel;
    a.Bright = values.Bright;
    a.Contrast = values.Contrast;
    a.Saturation = values.Saturation;
    a.Hue = values.Hue;
    return a;
}

}  // namespace control
