// TVolume: the master volume of wave-output device 0, a 32-bit word with
// the left channel in the low 16 bits and the right one in the high 16 bits.
#pragma once

#include <cstdint>

class TVolume {
public:
    // Value := the device's current volume.
    TVolume();

    // v in 0..255 becomes v x 256 in the channel's half, the other half as
    // the device has it now; outside that range a std::range_error and no
    // change.
    void SetLeft(int v);
    void SetRight(int v);

    std::uint32_t Value = 0;

private:
    void set(int v, bool left);
};
