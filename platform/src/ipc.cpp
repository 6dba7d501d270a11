/*
 * Provides named mutexes that are recursive per thread and exclude both the other threads of this
 * process and other processes. All handles opened for one name in a process share one Shared
 * record through a weak-pointer table. Threads wait for it on a condition variable, and processes
 * contend through flock on a lock file in lockFolder. lock first waits for the in-process depth to
 * reach zero, then polls the file lock. unlock drops one level, and only the owning thread can
 * call it usefully.
 */
#include "platform/ipc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace platform::ipc {

// One per name in the process: which thread owns it how often, and the lock
// file that holds it against other processes.
struct NamedMutex::Shared {
    std::string path;
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
    pid_t pid = 0;  // the process that opened fd
};

namespace {

std::mutex tableMutex;
// Maps each name to the Shared of this process's handles. Weak pointers let a Shared go once the
// last handle for that name is destroyed.
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& table() {
    static std::map<std::string, std::weak_ptr<NamedMutex::Shared>> t;
    return t;
}

// A file name for any mutex name: letters and digits kept, the rest as %XX.
std::string fileName(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            // Four bytes hold '%', two hex digits and the terminator: a space becomes "%20".
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out + ".lock";
}

}  // namespace

std::string lockFolder() {
    if (const char* d = std::getenv("DVR_IPC_DIR"); d && *d) return d;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/dvrstation-ipc";
    return "/tmp/dvrstation-ipc-" + std::to_string(getuid());
}

NamedMutex::NamedMutex(std::string name, std::shared_ptr<Shared> shared)
    : name_(std::move(name)), shared_(std::move(shared)) {}

NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name, bool* existed) {
    std::string folder = lockFolder();
    ::mkdir(folder.c_str(), 0700);
    std::string path = folder + "/" + fileName(name);
    std::lock_guard lock(tableMutex);
    auto& slot = table()[std::string(name)];
    auto shared = slot.lock();
    // true when this process already has a handle for the name, or when the lock file is already
    // on disk.
    if (existed) *existed = static_cast<bool>(shared) || ::access(path.c_str(), F_OK) == 0;
    // After fork the child inherits the table and the descriptor. An inherited descriptor shares
    // the parent's flock, so the child opens the file again.
    if (shared && shared->pid != ::getpid()) shared.reset();  // a forked child locks on its own
    if (!shared) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        shared = std::make_shared<Shared>();
        shared->path = path;
        shared->fd = fd;
        shared->pid = ::getpid();
        slot = shared;
    }
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), shared));
}

bool NamedMutex::lock(std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    // A negative limit waits forever. Zero tries once, since wait_until checks free before waiting
    // and the flock loop attempts before testing the deadline.
    const bool forever = limit.count() < 0;
    const auto deadline = clock::now() + (forever ? std::chrono::milliseconds(0) : limit);
    auto& s = *shared_;
    std::unique_lock lock(s.mutex);
    const auto me = std::this_thread::get_id();
    // A thread that already owns the mutex just counts one more level; each level needs its own
    // unlock.
    if (s.depth > 0 && s.owner == me) {
        ++s.depth;
        return true;
    }
    // First among the threads of this process...
    auto free = [&] { return s.depth == 0; };
    if (forever) {
        s.cv.wait(lock, free);
    } else if (!s.cv.wait_until(lock, deadline, free)) {
        return false;
    }
    // ...then against the other processes.
    for (;;) {
        // flock has no timeout, so it is polled every millisecond. s.mutex stays held meanwhile,
        // so other threads of this process block on it.
        if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) break;
        if (!forever && clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.owner = me;
    s.depth = 1;
    return true;
}

void NamedMutex::unlock() {
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    // An unlock from a thread that does not own the mutex does nothing.
    if (s.depth == 0 || s.owner != std::this_thread::get_id()) return;
    if (--s.depth == 0) {
        ::flock(s.fd, LOCK_UN);
        s.owner = {};
        // One waiter is woken; it then competes with other processes for the file lock.
        s.cv.notify_one();
    }
}

}  // namespace platform::ipc
