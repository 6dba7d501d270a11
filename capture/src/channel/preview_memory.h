// What a channel's preview and audio preview tell their DSP, and where the
// DSP leaves their pictures and sound: shared by the channel's objects and
// the board-wide preview surfaces above them.
#pragma once

#include <cstdint>

namespace r44 {

// DSP commands of the preview and the video input.
inline constexpr std::uint32_t START_AUDIO_PREVIEW = 0x0A;
inline constexpr std::uint32_t STOP_AUDIO_PREVIEW = 0x0B;
inline constexpr std::uint32_t SET_PREVIEW_WINDOW = 0x0F;
inline constexpr std::uint32_t STOP_PREVIEW = 0x10;
inline constexpr std::uint32_t SET_VIDEO_PARA = 0x11;
inline constexpr std::uint32_t SET_VIDEO_CLIP = 0x18;
inline constexpr std::uint32_t SET_VIDEO_SHARP = 0x1A;
inline constexpr std::uint32_t SET_NIGHT_FILTER = 0x5B;

// The preview memory: three banks of pictures; the third ends where the
// second preview area (image-stream slots) begins.
inline constexpr std::uint32_t kPreviewBank = 0x195000;
inline constexpr std::uint32_t kPreviewBankRoom = 0x480000 - 2 * kPreviewBank;
inline constexpr std::uint32_t kPreviewSlotWords = 0x3EE0;
inline constexpr std::uint32_t kAudioPreviewAddress = 0x80000000;

}  // namespace r44
