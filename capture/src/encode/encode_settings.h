// The encoder channel's settings, picture formats and the board-wide format
// rules: what the exports call beside the object's own operations.
#pragma once

#include "channel/channel_objects.h"
#include "manager/dsp_manager.h"

#include <cstdint>

namespace r44 {

// DSP commands of the encoder settings, logos, mosaic and grabs (the capture
// commands stand in encode_stream.h).
inline constexpr std::uint32_t SET_ENCODE_PARA = 0x1E;
inline constexpr std::uint32_t SET_STREAM_TYPE = 0x24;
inline constexpr std::uint32_t SET_PICTURE_FORMAT = 0x25;
inline constexpr std::uint32_t SET_IBP_MODE = 0x26;
inline constexpr std::uint32_t SET_QUANT = 0x27;
inline constexpr std::uint32_t SET_BITRATE_MODE = 0x28;
inline constexpr std::uint32_t SET_BITRATE = 0x29;
inline constexpr std::uint32_t SET_AUDIO_TYPE = 0x2A;
inline constexpr std::uint32_t GET_PICTURE = 0x32;
inline constexpr std::uint32_t SET_LOGO = 0x41;
inline constexpr std::uint32_t ENABLE_LOGO = 0x42;
inline constexpr std::uint32_t SET_MOSAIC = 0x46;
inline constexpr std::uint32_t TEST_ENC_PARA = 0x62;
inline constexpr std::uint32_t GET_PICTURE_EX = 0x64;
inline constexpr std::uint32_t SWITCH_PICTURE_FORMAT = 0x65;

inline constexpr std::uint32_t kUploadWindow = 0x80000800;
inline constexpr std::uint32_t kUploadPiece = 4096;

// Which picture formats a DSP's class takes on each path; a code outside the
// set becomes the class's default. False: the path is closed to this DSP.
bool AllowedSetFormat(std::uint32_t modelCode, int* code);
bool AllowedSwitchFormat(std::uint32_t modelCode, bool d1Dsp, int* code);

// The export-level picture format rules over the board manager.
// R44_SetEncoderPictureFormat: 1 success (also for a channel already set).
int SetEncoderPictureFormat(CDspManager& m, int globalChannel, int code);
// R44_SetAllEncoderPictureFormat: one worker per DSP, all ended on return.
void SetAllEncoderPictureFormat(CDspManager& m, const int* codes);
// R44_SetEncoderFormat: stop, switch, key frame, start; 1 success.
int SetEncoderFormat(CDspManager& m, int globalChannel, int code);
// Forgets the locked formats (a new start of the library).
void ResetPictureFormatLocks();
bool PictureFormatLocked(int globalChannel);

// An OSD line record as a video head's item block carries it: the text
// colour and invert flag as its colour bytes, the background mode, the
// character size given (0..4), and as many codes as the line has cells.
HeadOsdItem HeadOsdItemOf(const OsdLineRecord& record, int charSize);

// 1 when a logo or mosaic rectangle reaches beyond the channel's picture.
int LogoOutsidePicture(const CEncodeChannel& encoder, int x, int y, int width, int height);
int MosaicOutsidePicture(const CEncodeChannel& encoder, int right, int bottom);

// The capture operations a format switch stops and restarts (the stream
// side's; see encode_settings.cpp).
int StartVideoCapture(CEncodeChannel& encoder);
int StopVideoCapture(CEncodeChannel& encoder);
int CaptureIFrame(CEncodeChannel& encoder);

}  // namespace r44
