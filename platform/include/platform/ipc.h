// Named mutexes shared between processes.
//
// A mutex is owned by a thread and may be taken again by its owner (each
// take needs its release). Across processes it is held through a lock on a
// file in a per-user folder, which the system frees when the holding process
// dies, so a crashed holder never blocks the others.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ipc {

class NamedMutex {
public:
    // Creates the mutex, or opens it when another holder made it first
    // (`existed` tells which). nullptr when the lock file cannot be made.
    static std::unique_ptr<NamedMutex> open(std::string_view name, bool* existed = nullptr);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Takes the mutex within `limit` (negative: without limit); false when
    // the time passed.
    bool lock(std::chrono::milliseconds limit);
    void unlock();
    const std::string& name() const { return name_; }

    struct Shared;

private:
    explicit NamedMutex(std::string name, std::shared_ptr<Shared> shared);
    std::string name_;
    std::shared_ptr<Shared> shared_;
};

// Folder of the lock files: $DVR_IPC_DIR, else $XDG_RUNTIME_DIR/dvrstation-ipc,
// else /tmp/dvrstation-ipc-<uid>.
std::string lockFolder();

}  // namespace platform::ipc
