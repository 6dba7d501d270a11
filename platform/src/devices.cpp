/*
 * Gathers device providers, either registered directly or loaded once from shared objects, and
 * routes interface listing and device opening through them in registration order. Calls work on a
 * copied snapshot of the list, so a provider stays alive and no lock is held while it runs. Event
 * is an auto-reset flag: set wakes every waiter, and the first waiter to see the flag clears it.
 * The word helpers pack 32-bit values four bytes each.
 */
#include "platform/devices.h"

#include "platform/clock.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace platform::devices {

namespace {

struct Table {
    std::mutex mutex;
    std::vector<std::shared_ptr<Provider>> providers;
    bool environmentTried = false;
};

Table& table() {
    static Table t;
    return t;
}

// A failure to open the file or to find the init symbol is reported on stderr and skipped; the
// handle is never closed, so the provider's code stays valid.
void loadProvider(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "devices: cannot load %s: %s\n", path, dlerror());
        return;
    }
    auto init = reinterpret_cast<dvr_device_provider_init_fn>(dlsym(handle, "dvr_device_provider_init"));
    if (!init) {
        std::fprintf(stderr, "devices: %s has no dvr_device_provider_init\n", path);
        return;
    }
    init();  // the object stays loaded for the process
}

// The installed drivers: every shared object in dvrstation/devices beside
// this library's own file, in name order. The build tree has no such folder.
std::vector<std::string> installedProviders() {
    Dl_info info{};
    // dladdr on this function's own address gives the path of the file that holds it. Errors go to
    // ec, so a missing folder yields an empty list.
    if (dladdr(reinterpret_cast<void*>(&installedProviders), &info) == 0 || !info.dli_fname) return {};
    const std::string self = info.dli_fname;
    const auto slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(self.substr(0, slash) + "/dvrstation/devices", ec))
        if (e.path().extension() == ".so" && e.is_regular_file(ec)) found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Loads the provider named by the environment once, when nothing is
// registered yet; without the variable, the installed ones. An empty
// variable loads none.
void loadFromEnvironment() {
    {
        // The flag is set under the lock, but loading happens after the lock is dropped, so a
        // provider's init can call registerProvider, which takes the same mutex.
        std::lock_guard lock(table().mutex);
        if (table().environmentTried || !table().providers.empty()) return;
        table().environmentTried = true;
    }
    if (const char* path = std::getenv("DVR_DEVICE_PROVIDER")) {
        if (*path) loadProvider(path);
        return;
    }
    for (const auto& path : installedProviders()) loadProvider(path.c_str());
}

std::vector<std::shared_ptr<Provider>> snapshot() {
    loadFromEnvironment();
    std::lock_guard lock(table().mutex);
    return table().providers;
}

}  // namespace

const char* requestName(Request r) {
    switch (r) {
    case Request::ReadDsp: return "READ_DSP";
    case Request::WriteDsp: return "WRITE_DSP";
    case Request::VxdDspCount: return "VXD_DSP_COUNT";
    case Request::VxdSelectDsp: return "VXD_SELECT_DSP";
    case Request::ReadDspBytes: return "READ_DSP_BYTES";
    case Request::WriteDspBytes: return "WRITE_DSP_BYTES";
    case Request::SetMessageEvent: return "SET_MESSAGE_EVENT";
    case Request::ClearMessageEvent: return "CLEAR_MESSAGE_EVENT";
    case Request::GetPreviewMemory: return "GET_PREVIEW_MEMORY";
    case Request::LockBuffer: return "LOCK_BUFFER";
    case Request::GetBusAddress: return "GET_BUS_ADDRESS";
    case Request::GetDspCount: return "GET_DSP_COUNT";
    case Request::GetStreamMemory: return "GET_STREAM_MEMORY";
    case Request::GetBoardType: return "GET_BOARD_TYPE";
    }
    return "?";
}

void Event::set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    for (std::stop_source* w : waiters_) w->request_stop();
}

void Event::reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::isSet() {
    std::lock_guard lock(mutex_);
    return set_;
}

// Clamps the limit to 0..0xFFFFFFFF ms and measures time with wrapping tick differences. Each pass
// lists a stop_source in waiters_ so that set can cut the sleep short, and relays the caller's
// stop token to it. Example: with limit 100, a waiter woken at 30 by a set that another waiter
// consumed sleeps the remaining 70. A negative limit returns false at once unless the flag is
// already set.
bool Event::wait(std::chrono::milliseconds limit, std::stop_token stop) {
    const auto total = static_cast<std::uint32_t>(
        std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 0xFFFFFFFF));
    const std::uint32_t start = platform::clock::tickCount();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (set_) {
            set_ = false;
            return true;
        }
        // A set taken by another waiter wakes this one too: it waits out
        // the rest of its own limit.
        const std::uint32_t spent = platform::clock::tickCount() - start;
        if (spent >= total || stop.stop_requested()) return false;
        std::stop_source wake;
        waiters_.push_back(&wake);
        lock.unlock();
        {
            std::stop_callback relay(stop, [&] { wake.request_stop(); });
            platform::clock::sleepFor(total - spent, wake.get_token());
        }
        lock.lock();
        // The stop_source lives on this frame, so it must leave waiters_ before the next pass or
        // the return.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &wake));
    }
}

void registerProvider(std::shared_ptr<Provider> provider) {
    std::lock_guard lock(table().mutex);
    table().providers.push_back(std::move(provider));
}

void unregisterProvider(const std::shared_ptr<Provider>& provider) {
    std::lock_guard lock(table().mutex);
    auto& p = table().providers;
    p.erase(std::remove(p.begin(), p.end(), provider), p.end());
}

std::vector<std::string> interfaces(std::string_view classGuid) {
    std::vector<std::string> all;
    for (auto& p : snapshot()) {
        auto mine = p->interfaces(classGuid);
        all.insert(all.end(), mine.begin(), mine.end());
    }
    return all;
}

std::unique_ptr<Device> open(std::string_view path) {
    for (auto& p : snapshot()) {
        // The first provider that returns a device wins.
        if (auto d = p->open(path)) return d;
    }
    return nullptr;
}

bool control(Device& device, Call& call) {
    // returned is zeroed first, so the caller never reads a count left from an earlier call.
    call.returned = 0;
    return device.control(call) == Status::Done;
}

// words({1, 2}) gives 8 bytes, each value in machine byte order.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> w) {
    std::vector<std::uint8_t> out(w.size() * 4);
    std::size_t i = 0;
    for (auto v : w) putWord(out, i++, v);
    return out;
}

std::uint32_t wordAt(std::span<const std::uint8_t> bytes, std::size_t index) {
    // An index whose four bytes do not fit reads as 0; e.g. index 1 needs at least 8 bytes.
    if (bytes.size() < (index + 1) * 4) return 0;
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + index * 4, 4);
    return v;  // the machine is little-endian, as the requests are
}

void putWord(std::span<std::uint8_t> bytes, std::size_t index, std::uint32_t value) {
    // A write whose four bytes do not fit is ignored.
    if (bytes.size() < (index + 1) * 4) return;
    std::memcpy(bytes.data() + index * 4, &value, 4);
}

}  // namespace platform::devices
