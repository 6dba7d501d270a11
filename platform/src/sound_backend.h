// The real sound back end, kept apart so that only its file includes ALSA.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/sound.h"

namespace platform::sound::alsa {

// nullptr when the default ALSA device cannot be opened.
std::unique_ptr<PcmBuffer> openPcm(std::uint32_t bytes);
std::unique_ptr<WaveOut> openWave();

// The mixer's playback volume in the wave-output layout; nullopt / false
// when the card has no usable mixer element.
std::optional<std::uint32_t> mixerVolume();
bool setMixerVolume(std::uint32_t volume);

// The sample a PCM volume (hundredths of a decibel) makes of s.
std::int16_t applyVolume(std::int16_t s, std::int32_t hundredthsOfDb);

}  // namespace platform::sound::alsa
