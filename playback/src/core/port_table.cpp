/*
 * Keeps the 128 playback ports and the utility port in one static table built on first use, with
 * an entry per port for its open state and handle, all guarded by one mutex. An open takes a
 * handle from newHandle, records it with markOpened on success, and markClosed clears it;
 * ResolvePort maps a caller's value to a port index through these entries.
 */
#include "port_table.h"

#include <array>
#include <mutex>

namespace r26 {

namespace {

struct PortHandleEntry {
    std::uint32_t handle = 0;
    bool free = true;
    bool openedByHandle = false;
};

struct PortTable {
    std::array<PlayPort, kPortCount> ports;
    PlayPort utility;
    std::mutex mutex;
    std::array<PortHandleEntry, kPortCount> entries;
    std::uint32_t generation = 0;

    PortTable() {
        for (int i = 0; i < kPortCount; ++i) ports[static_cast<std::size_t>(i)].setPortNum(i);
    }
};

PortTable& table() {
    static PortTable t;
    return t;
}

// Handles are small integers well above the port numbers: a generation
// count and the port index, so that a handle of a closed port never reaches
// the port's next file.
constexpr std::uint32_t kHandleBase = 0x1000;

std::uint32_t makeHandle(int index, std::uint32_t generation) {
    // Index fills the low 7 bits (0..127) and the generation is kept to 23 bits. For example,
    // index 5 with generation 1 gives 0x1000 + (1 << 7 | 5) = 4229.
    return kHandleBase + ((generation & 0x7FFFFF) << 7 | static_cast<std::uint32_t>(index));
}

}  // namespace

PlayPort& port(int index) { return table().ports[static_cast<std::size_t>(index)]; }
PlayPort& utilityPort() { return table().utility; }

int ResolvePort(std::int32_t value) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (value >= 0 && value < kPortCount) {
        return t.entries[static_cast<std::size_t>(value)].openedByHandle ? kNoPort : value;
    }
    if (value == 0) return kNoPort;
    // Only taken entries match, so a closed port's handle resolves to kNoPort.
    for (int i = 0; i < kPortCount; ++i) {
        const auto& e = t.entries[static_cast<std::size_t>(i)];
        if (!e.free && e.handle == static_cast<std::uint32_t>(value)) return i;
    }
    return kNoPort;
}

std::uint32_t newHandle(int index) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return makeHandle(index, ++t.generation);
}

void markOpened(int index, std::uint32_t handle, bool byHandle) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.entries[static_cast<std::size_t>(index)] = {handle, false, byHandle};
}

void markClosed(int index) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Resetting to the defaults marks the entry free with handle 0 and clears the by-handle flag.
    t.entries[static_cast<std::size_t>(index)] = {};
}

bool entryFree(int index) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.entries[static_cast<std::size_t>(index)].free;
}

}  // namespace r26
