/*
 * Sets one channel of the device volume word: the setters check the range, then set rereads the
 * device, replaces that channel's 16-bit half and writes the whole word back.
 */
#include "Volume.h"

#include <stdexcept>

#include "platform/sound.h"

TVolume::TVolume() { Value = platform::sound::waveDeviceVolume().value_or(0); }

void TVolume::SetLeft(int v) {
    if (v < 0 || v > 255) throw std::range_error("Range error of the left channel [0 to 255].");
    set(v, true);
}

void TVolume::SetRight(int v) {
    if (v < 0 || v > 255) throw std::range_error("Range error of the right channel [0 to 255].");
    set(v, false);
}

void TVolume::set(int v, bool left) {
    if (auto now = platform::sound::waveDeviceVolume()) Value = *now;
    // v = 200 gives 51200 (0xC800), and 255 gives 65280, the top of a half.
    const auto half = static_cast<std::uint32_t>(v) * 256;
    Value = left ? (Value & 0xFFFF0000u) | half : (Value & 0x0000FFFFu) | (half << 16);
    platform::sound::setWaveDeviceVolume(Value);
}
