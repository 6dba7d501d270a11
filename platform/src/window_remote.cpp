/*
 * Lets one user's processes share windows through the runtime folder. The file handles holds the
 * next free handle under flock. The windows folder holds one entry per published top-level window,
 * named by its handle and holding the owner's pid and the title. Each publishing process listens
 * on its own proc-<pid>.sock, and a Server thread answers ping, post and bringForward for the
 * handles it recorded. find, title and send read entries and ask the owner over its socket; an
 * owner that no longer listens has its entry removed.
 */
#include "window_remote.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "user_runtime.h"

namespace platform::window::remote {
namespace {

constexpr Handle kFirstHandle = 0x00010010;

// Sent as one SEQPACKET record of 20 bytes in host byte order; the server rejects a record of any
// other length.
struct Packet {
    std::uint32_t request;
    std::uint32_t handle;
    std::uint32_t message;
    std::uint32_t wParam;
    std::uint32_t lParam;
};

std::string socketPath(const std::string& folder, long pid) { return folder + "/proc-" + std::to_string(pid) + ".sock"; }

// Eight lowercase hex digits, e.g. handle 0x10010 gives windows/00010010; find accepts only names
// of this form, which skips .new files.
std::string entryPath(const std::string& folder, Handle h) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", h);
    return folder + "/windows/" + name;
}

// Fails when the path with its terminating zero does not fit in sun_path; then no socket is made
// or reached.
bool fillAddress(sockaddr_un& addr, const std::string& path) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// O_NOFOLLOW refuses a symlink in place of the file. Reading stops at end of file, on error, or
// once the text has reached 64 KiB.
std::optional<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

struct Entry {
    Handle handle = 0;
    long pid = 0;
    std::string title;
    std::int64_t published = 0;  // ns
};

// An entry is the pid, a newline, then the title; everything after the first newline is the title,
// so a title may hold newlines. A pid that is not a number gives nullopt, and a failed stat leaves
// published at 0, which sorts first in find.
std::optional<Entry> readEntry(const std::string& folder, Handle h) {
    const std::string path = entryPath(folder, h);
    auto text = readFile(path);
    if (!text) return std::nullopt;
    const auto nl = text->find('\n');
    if (nl == std::string::npos) return std::nullopt;
    Entry e;
    e.handle = h;
    try {
        e.pid = std::stol(text->substr(0, nl));
    } catch (...) {
        return std::nullopt;
    }
    e.title = text->substr(nl + 1);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) e.published = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return e;
}

// Serves the requests of the user's other processes to this process's
// published windows, one connection and one packet at a time.
class Server {
public:
    // If any step fails, listen_ stays at -1, so ready() is false and server() deletes the object;
    // the thread starts only once the socket listens.
    explicit Server(std::string folder) : folder_(std::move(folder)) {
        path_ = socketPath(folder_, ::getpid());
        sockaddr_un addr;
        if (!fillAddress(addr, path_)) return;
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listen_ < 0) return;
        ::unlink(path_.c_str());  // a socket left by a gone process of the same number
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0) {
            ::close(listen_);
            listen_ = -1;
            return;
        }
        ::chmod(path_.c_str(), 0600);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }

    // Stops serving, removes the socket and this process's published
    // windows; later requests find nothing. Runs once, at exit.
    void shutdown() {
        // stopMutex_ orders shutdown against add: once stopped_ is set no handle can be recorded,
        // so the entries unlinked below are all there will be.
        std::lock_guard stopping(stopMutex_);
        if (stopped_) return;
        stopped_ = true;
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (listen_ >= 0) {
            ::close(listen_);
            ::unlink(path_.c_str());
            listen_ = -1;
        }
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        std::lock_guard lock(mutex_);
        for (Handle h : published_) ::unlink(entryPath(folder_, h).c_str());
        published_.clear();
    }

    bool ready() const { return listen_ >= 0; }
    const std::string& folder() const { return folder_; }

    // Refused once shutdown has begun; publish then removes the entry it just wrote.
    bool add(Handle h) {
        std::lock_guard stopping(stopMutex_);
        if (stopped_) return false;
        std::lock_guard lock(mutex_);
        published_.insert(h);
        return true;
    }
    void remove(Handle h) {
        std::lock_guard lock(mutex_);
        published_.erase(h);
    }
    bool isPublished(Handle h) {
        std::lock_guard lock(mutex_);
        return published_.count(h) != 0;
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Clients are served one at a time on this thread, so a silent client holds it for at
            // most the 1 second receive timeout.
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // SO_PEERCRED gives the uid of the connecting process; a peer of another user gets no
        // answer at all.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Packet p{};
        if (::recv(fd, &p, sizeof p, 0) != static_cast<ssize_t>(sizeof p)) return;
        bool ok = false;
        // Only handles this process published are served, so a registered but unpublished window
        // cannot be reached. A request value outside the enum matches no case and answers 0.
        if (isPublished(p.handle)) {
            switch (static_cast<Request>(p.request)) {
            case Request::ping: ok = local::exists(p.handle); break;
            case Request::post: ok = local::post({p.handle, p.message, p.wParam, p.lParam}); break;
            case Request::bringForward: ok = local::bringForward(p.handle); break;
            }
        }
        // One byte, 1 for success; MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
        const char answer = ok ? 1 : 0;
        ::send(fd, &answer, 1, MSG_NOSIGNAL);
    }

    std::string folder_;
    std::string path_;
    int listen_ = -1;
    int stop_ = -1;
    std::thread thread_;
    std::mutex stopMutex_;
    bool stopped_ = false;
    std::mutex mutex_;
    std::set<Handle> published_;
};

std::mutex serverMutex;

// The server lives until the process ends: windows may still be
// unregistered while static objects are destroyed, so it is never freed;
// at exit it stops and removes what it published.
Server* serverInstance = nullptr;

void stopServer() {
    if (serverInstance) serverInstance->shutdown();
}

// Tried only once per process: if the folder is missing or the socket fails, every later call
// returns nullptr. mkdir fails on an existing folder, and that failure is ignored.
Server* server() {
    std::lock_guard lock(serverMutex);
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (auto folder = runtime::userFolder()) {
            ::mkdir((*folder + "/windows").c_str(), 0700);
            auto* s = new Server(*folder);
            if (s->ready()) {
                serverInstance = s;
                std::atexit(stopServer);
            } else {
                delete s;
            }
        }
    }
    return serverInstance;
}

// 0 when the process is gone (nobody listens), else 1 + the answer.
int ask(const std::string& folder, long pid, const Packet& p) {
    sockaddr_un addr;
    if (!fillAddress(addr, socketPath(folder, pid))) return 0;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Example: a gone process leaves no listener, so connect fails and 0 comes back, and callers
    // delete its entry. A live process that answers 0 or times out gives 1, and its entry is kept.
    int result = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char answer = 0;
        result = 1;
        if (::send(fd, &p, sizeof p, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof p) && ::recv(fd, &answer, 1, 0) == 1)
            result = 1 + (answer == 1 ? 1 : 0);
    }
    ::close(fd);
    return result;
}

}  // namespace

std::optional<Handle> reserveHandles(std::uint32_t count) {
    const auto folder = runtime::userFolder();
    if (!folder || count == 0) return std::nullopt;
    const std::string path = *folder + "/handles";
    // The file holds one native 32-bit counter; flock makes the read-and-advance atomic among all
    // of the user's processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    std::optional<Handle> first;
    if (::flock(fd, LOCK_EX) == 0) {
        std::uint32_t next = kFirstHandle;
        // A short read, as from a freshly created empty file, starts at the first handle.
        if (::pread(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) next = kFirstHandle;
        // Even handles above 0x10000; the counter starts again when it would
        // leave the 32-bit range.
        if (next < kFirstHandle || next % 2 != 0 || next > 0xFFFF0000u - 2 * count) next = kFirstHandle;
        // Example: a fresh file with count 256 returns 0x10010 and stores 0x10210.
        const std::uint32_t after = next + 2 * count;
        if (::pwrite(fd, &after, sizeof after, 0) == static_cast<ssize_t>(sizeof after)) first = next;
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return first;
}

bool publish(Handle handle, const std::string& title) {
    Server* s = server();
    if (!s) return false;
    const std::string path = entryPath(s->folder(), handle);
    // Written to a temporary file and renamed over the entry, so readers never see a half-written
    // entry; publishing a handle again replaces its title and time.
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, std::to_string(::getpid()) + "\n" + title);
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The entry exists on disk before the handle is recorded, so a request arriving in between is
    // answered 0.
    if (!s->add(handle)) {  // the process is ending
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

void unpublish(Handle handle) {
    Server* s = server();
    if (!s || !s->isPublished(handle)) return;
    s->remove(handle);
    ::unlink(entryPath(s->folder(), handle).c_str());
}

namespace {

// Whether the entry's window lives; entries of gone processes are removed.
bool alive(const std::string& folder, const Entry& e) {
    // This process's own entries are checked in its table without a socket round trip; an own
    // entry no longer in the table counts as dead but is not deleted.
    if (e.pid == ::getpid()) return local::exists(e.handle);
    const int r = ask(folder, e.pid, {static_cast<std::uint32_t>(Request::ping), e.handle, 0, 0, 0});
    // Only an owner that does not listen loses its entry; an answer of 0 keeps it.
    if (r == 0) ::unlink(entryPath(folder, e.handle).c_str());
    return r == 2;
}

}  // namespace

std::optional<Handle> find(const std::string& part) {
    const auto folder = runtime::userFolder();
    if (!folder) return std::nullopt;
    std::vector<Entry> entries;
    if (DIR* dir = ::opendir((*folder + "/windows").c_str())) {
        while (dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (name.size() != 8 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
            if (auto e = readEntry(*folder, static_cast<Handle>(std::stoul(name, nullptr, 16)))) entries.push_back(*e);
        }
        ::closedir(dir);
    }
    // Oldest publication first, with the handle breaking ties, so the longest-published live match
    // wins; an empty part matches every title.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.published, a.handle) < std::tie(b.published, b.handle);
    });
    for (const auto& e : entries)
        if (e.title.find(part) != std::string::npos && alive(*folder, e)) return e.handle;
    return std::nullopt;
}

std::optional<std::string> title(Handle handle) {
    const auto folder = runtime::userFolder();
    if (!folder) return std::nullopt;
    auto e = readEntry(*folder, handle);
    if (!e || !alive(*folder, *e)) return std::nullopt;
    return e->title;
}

bool send(Handle handle, Request request, std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam) {
    const auto folder = runtime::userFolder();
    if (!folder) return false;
    auto e = readEntry(*folder, handle);
    if (!e) return false;
    if (e->pid == ::getpid()) return false;  // this process's own windows are reached directly
    const int r = ask(*folder, e->pid, {static_cast<std::uint32_t>(request), handle, message, wParam, lParam});
    // A connect failure means the owner is gone, so its entry is deleted; the result is true only
    // when the owner answered 1.
    if (r == 0) ::unlink(entryPath(*folder, handle).c_str());
    return r == 2;
}

}  // namespace platform::window::remote
