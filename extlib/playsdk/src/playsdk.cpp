// Each player is a playback port in the file form of stream play: the
// library paces the pictures by their frame rate and refuses input while
// its ring is nearly full, which is what makes the network worker wait.
#include "extlib/playsdk.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "r26dec.h"

namespace playsdk {

namespace {

constexpr int kHeadBytes = 64;

std::mutex mutex;  // opening and freeing players
std::array<std::atomic<bool>, kPlayers> open{};

// The index of a handle of an open player, or -1.
int indexOf(int handle) {
    const int i = handle - kFirstPort;
    if (i < 0 || i >= kPlayers || !open[i]) return -1;
    return i;
}

void free(int i) {
    open[i] = false;
    R26_Stop(kFirstPort + i);
    R26_CloseStream(kFirstPort + i);
}

}  // namespace

int OpenStream(int* player, const void* data, int length, platform::window::Handle window, int left, int top, int right,
               int bottom, int, int, int) {
    if (!player || !data || length < kHeadBytes) return 1;
    const int i = *player;
    if (i < 0 || i >= kPlayers) return 1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (std::memcmp(bytes, "TORVAQLD", 8) != 0) return 1;
    std::lock_guard lock(mutex);
    const int port = kFirstPort + i;
    if (open[i]) free(i);
    R26_CloseStream(port);
    R26_Create(port, window, left, top, right, bottom);
    // A pause of the network is no end of the recording: the play waits for
    // more rather than ending at an empty ring.
    if (!R26_SetStreamOpenMode(port, STREAM_FILE) || !R26_OpenStream(port, bytes, kHeadBytes, 0)) return 1;
    R26_SetEndlessStream(port, 1);
    if (!R26_Play(port, window)) {
        R26_CloseStream(port);
        return 1;
    }
    if (length > kHeadBytes && !R26_InputData(port, bytes + kHeadBytes, static_cast<std::uint32_t>(length - kHeadBytes), 0)) {
        R26_Stop(port);
        R26_CloseStream(port);
        return 1;
    }
    open[i] = true;
    *player = port;
    return 0;
}

int StreamWriteToBuf(int handle, const void* data, int length) {
    const int i = indexOf(handle);
    if (i < 0) return -1;
    if (!data || length < 0) return -1;
    if (length == 0) return 0;
    if (R26_InputData(handle, data, static_cast<std::uint32_t>(length), 0)) return 0;
    return indexOf(handle) < 0 ? -1 : 1;
}

int PlayControl(int handle, platform::window::Handle window, int code, int parameter) {
    const int i = indexOf(handle);
    if (i < 0) return 1;
    switch (code) {
    case 1:
        if (!R26_Play(handle, window)) return 1;
        R26_SetPlaySpeed(handle, 1, 0);
        return 0;
    case 2:
        return R26_Pause(handle) ? 0 : 1;
    case 3:
        return R26_Play(handle, window) ? 0 : 1;
    case 4: {
        std::lock_guard lock(mutex);
        if (indexOf(handle) < 0) return 1;
        free(i);
        return 0;
    }
    case 5:
        if (parameter < 1 || parameter > 4) return 1;
        return R26_SetPlaySpeed(handle, 1 << parameter, 0) ? 0 : 1;
    case 6:
        if (parameter < -4 || parameter > -1) return 1;
        return R26_SetPlaySpeed(handle, 1 << -parameter, 1) ? 0 : 1;
    case 7:
        return R26_OneByOne(handle) ? 0 : 1;
    default:
        return 1;
    }
}

int GetSetPosTimeFrame(int handle, int mode, std::uint32_t* time, std::uint32_t* position, std::uint32_t* frames) {
    if (indexOf(handle) < 0 || mode != 3) return 1;
    if (time) *time = R26_GetPlayedTimeEx(handle);
    if (position) *position = static_cast<std::uint32_t>(R26_GetPlayPos(handle) * 1000.0f);
    if (frames) *frames = R26_GetPlayedFrames(handle);
    return 0;
}

int OpenCloseAudio(int handle, int on, std::uint16_t volume) {
    if (indexOf(handle) < 0) return 1;
    if (!on) return R26_CloseSound(handle) ? 0 : 1;
    if (!R26_PlaySound(handle)) return 1;
    R26_SetVolume(handle, volume);
    return 0;
}

int CaptureBMP(int handle, const char* path) {
    if (indexOf(handle) < 0 || !path) return 1;
    return R26_SnapShot(handle, path) ? 0 : 1;
}

int CloseStream(int* handle) {
    if (!handle) return 1;
    std::lock_guard lock(mutex);
    const int i = indexOf(*handle);
    *handle = -1;
    if (i < 0) return 1;
    free(i);
    return 0;
}

}  // namespace playsdk
