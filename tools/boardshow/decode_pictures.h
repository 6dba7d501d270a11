// Decodes a recording's pictures through the playback library's decode
// callback (planar 4:2:0), as a caller of the display board would get them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"
#include "r26dec.h"

namespace boardshow {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;  // Y, then Cb and Cr of half width and height
};

namespace detail {
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Picture> pictures;
    std::size_t limit = 0;
};
inline Sink*& sink(int port) {
    static Sink* sinks[128] = {};
    return sinks[port];
}
inline void onPicture(std::int32_t port, const std::uint8_t* data, std::int32_t, const DecFrameInfo* info,
                      std::int32_t, std::int32_t) {
    Sink* s = port >= 0 && port < 128 ? sink(port) : nullptr;
    if (!s || info->Type != R26_FORMAT_PLANAR420) return;
    const std::size_t n = std::size_t(info->Width) * std::size_t(info->Height) * 3 / 2;
    std::lock_guard lock(s->mutex);
    if (s->pictures.size() >= s->limit) return;
    s->pictures.push_back({info->Width, info->Height, std::vector<std::uint8_t>(data, data + n)});
    s->changed.notify_all();
}
}  // namespace detail

// Up to `limit` pictures of the recording from its start, or fewer when the
// file ends first; an empty list when it cannot be played.
inline std::vector<Picture> decodePictures(const std::string& recording, std::size_t limit, int port = 0) {
    detail::Sink sink;
    sink.limit = limit;
    detail::sink(port) = &sink;
    constexpr std::uint32_t kFileEnd = 0x503;
    platform::window::ScopedMemoryWindow win;
    std::vector<Picture> out;
    if (R26_OpenFile(port, recording.c_str()) == 1) {
        R26_SetFileEndMsg(port, win.handle(), kFileEnd);
        R26_SetDecCallBack(port, detail::onPicture, 1);
        if (R26_Play(port, win.handle()) == 1) {
            // Until the limit or the file's end.
            for (;;) {
                {
                    std::unique_lock lock(sink.mutex);
                    if (sink.changed.wait_for(lock, std::chrono::milliseconds(50),
                                              [&] { return sink.pictures.size() >= limit; }))
                        break;
                }
                if (win.window().waitFor(kFileEnd, 1)) break;
            }
            R26_Stop(port);
        }
        R26_CloseFile(port);
        R26_SetDecCallBack(port, nullptr, 0);
    }
    detail::sink(port) = nullptr;
    std::lock_guard lock(sink.mutex);
    return std::move(sink.pictures);
}

}  // namespace boardshow
