/*
 * Forwards each playback call to the ZR_PLAY_ function of the same name, with the same port and
 * arguments. A nonzero result from the library becomes true and zero becomes false. No state is
 * kept between calls, so the order of calls rests with the callers.
 */
#include "video_client.h"

#include "r26dec.h"

namespace control {

bool TVideoClient::OpenStream(int port, const void* head, std::uint32_t length, std::uint32_t bufferSize) {
    return ZR_PLAY_OpenStream(port, head, length, bufferSize) != 0;
}
// The library's fourth argument is always passed as 0 here.
bool TVideoClient::InputData(int port, const void* data, std::uint32_t length) {
    return ZR_PLAY_InputData(port, data, length, 0) != 0;
}
bool TVideoClient::SetPicQuality(int port, int quality) { return ZR_PLAY_SetPicQuality(port, quality) != 0; }
bool TVideoClient::Play(int port, platform::window::Handle window) { return ZR_PLAY_Play(port, window) != 0; }
bool TVideoClient::PlaySound(int port) { return ZR_PLAY_PlaySound(port) != 0; }
bool TVideoClient::CloseSound(int port) { return ZR_PLAY_CloseSound(port) != 0; }
bool TVideoClient::ResetSourceBuffer(int port) { return ZR_PLAY_ResetSourceBuffer(port) != 0; }
bool TVideoClient::Stop(int port) { return ZR_PLAY_Stop(port) != 0; }
bool TVideoClient::CloseStream(int port) { return ZR_PLAY_CloseStream(port) != 0; }

}  // namespace control
