// The CRT server stand-in: one server per DSP serves its program's standard
// streams. The server is kept with the event its parameters hand over (word
// 6) and sets that event when it ends.
#include <cstdint>
#include <map>
#include <mutex>

#include "extlib/tmman.h"
#include "extlib/tmman_host.h"

namespace {

struct Server {
    std::uint32_t dsp = 0;
    std::uint32_t event = 0;
};

struct Servers {
    std::mutex mutex;
    bool initialised = false;
    std::uint32_t next = 1;
    std::map<std::uint32_t, Server> live;
};

Servers& servers() {
    static Servers* s = new Servers;
    return *s;
}

}  // namespace

extern "C" {

int cruntimeInit(void) {
    std::lock_guard lock(servers().mutex);
    servers().initialised = true;
    return 1;
}

int cruntimeCreate(uint32_t index, uint32_t argc, const char* const* argv, const uint32_t params[8],
                   uint32_t* session) {
    if (session) *session = 0;
    if (!params || !session || (argc && !argv)) return 0;
    Servers& s = servers();
    std::lock_guard lock(s.mutex);
    if (!s.initialised) return 0;
    for (const auto& [id, server] : s.live)
        if (server.dsp == index) return 0;  // one server per DSP
    const std::uint32_t id = s.next++;
    s.live[id] = Server{index, params[6]};
    *session = id;
    return 1;
}

int cruntimeDestroy(uint32_t session, uint32_t* exitCode) {
    Server server;
    {
        Servers& s = servers();
        std::lock_guard lock(s.mutex);
        auto it = s.live.find(session);
        if (it == s.live.end()) return 0;
        server = it->second;
        s.live.erase(it);
    }
    if (exitCode) *exitCode = 0;
    if (server.event) tmmanhost::setEvent(server.event);
    return 1;
}

int cruntimeExit(void) {
    std::map<std::uint32_t, Server> ended;
    {
        Servers& s = servers();
        std::lock_guard lock(s.mutex);
        ended.swap(s.live);
        s.initialised = false;
    }
    for (const auto& [id, server] : ended)
        if (server.event) tmmanhost::setEvent(server.event);
    return 1;
}

}  // extern "C"

namespace tmmanhost {
int crtServerCount() {
    std::lock_guard lock(servers().mutex);
    return static_cast<int>(servers().live.size());
}
}  // namespace tmmanhost
