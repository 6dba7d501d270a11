// TVideoClient: the nine playback calls of the live view, forwarded to the
// playback library's ZR_PLAY_ interface. Stateless; the playback port is
// always the preview slot. Tests put a double in its place.
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace control {

class TVideoClient {
public:
    virtual ~TVideoClient() = default;
    virtual bool OpenStream(int port, const void* head, std::uint32_t length, std::uint32_t bufferSize);
    // False while the library's source buffer is full (the caller retries).
    virtual bool InputData(int port, const void* data, std::uint32_t length);
    virtual bool SetPicQuality(int port, int quality);
    virtual bool Play(int port, platform::window::Handle window);
    virtual bool PlaySound(int port);
    virtual bool CloseSound(int port);
    virtual bool ResetSourceBuffer(int port);
    virtual bool Stop(int port);
    virtual bool CloseStream(int port);
};

}  // namespace control
