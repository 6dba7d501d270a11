// The TriMedia Manager user library stand-in: each call becomes a request to
// the display board driver in the simulated kernel, sent in the process's
// simulated process through its one device handle.
#include "extlib/tmman.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnholt/driver_entry.h"
#include "platform/kernel.h"
#include "platform/kernel_io.h"
#include "extlib/tmman_host.h"
#include "varnholt/requests.h"
#include "varnholt/status.h"
#include "sim/display_program.h"
#include "sim/station.h"

namespace k = platform::kernel;
using namespace varnholt;

namespace {

constexpr int kNoDevice = statusNoDevice;
constexpr int kBadHandle = statusInvalidHandle;
constexpr int kFailed = 0x1000;  // a request the I/O manager refused

// One record per frame-memory window the library mapped: host (user)
// address, the window's bus address and length, and the system base under
// which the DSP of the request sees host memory.
struct Window {
    std::uint32_t host = 0, bus = 0, length = 0, systemBase = 0;
};

struct State {
    std::mutex mutex;
    std::unique_ptr<k::Process> process;
    std::uint32_t handle = 0;
    std::unique_ptr<tmmanhost::BootedStation> own;  // booted from the environment
    std::map<std::uint32_t, std::uint32_t> systemBase;  // DSP handle -> SystemBaseAddress
    std::map<std::pair<std::uint32_t, std::uint32_t>, Window> windows;  // (DSP handle, kind) -> window
};

State& state() {
    static State* s = new State;  // lives to the process's end: threads may still call in
    return *s;
}

// Calls a test arranged to fail (tmmanhost::failCall).
struct FailedCall {
    std::string call, name;
    int remaining;
};
struct FailedCalls {
    std::mutex mutex;
    std::vector<FailedCall> list;
};
FailedCalls& failedCalls() {
    static FailedCalls* f = new FailedCalls;
    return *f;
}
bool failing(const char* call, const char* name) {
    FailedCalls& f = failedCalls();
    std::lock_guard lock(f.mutex);
    for (auto it = f.list.begin(); it != f.list.end(); ++it) {
        if (it->call != call || (!it->name.empty() && (!name || it->name != name))) continue;
        if (--it->remaining > 0) return false;
        f.list.erase(it);
        return true;
    }
    return false;
}

k::Process& processLocked(State& s) {
    if (!s.process) s.process = std::make_unique<k::Process>(static_cast<std::uint32_t>(getpid()));
    return *s.process;
}

void closeDeviceLocked(State& s) {
    if (s.handle && s.process) {
        k::ProcessScope scope(s.process.get());
        k::closeDevice(s.handle);
    }
    s.handle = 0;
    s.systemBase.clear();
    s.windows.clear();
}

// Opens the device once; boots the station of DVR_DISPLAY_STATION first when
// the process runs no machine.
bool ensureDevice() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.handle) return true;
    if (!k::booted()) {
        const char* path = std::getenv("DVR_DISPLAY_STATION");
        if (!path || !*path) return false;
        std::string error;
        auto desc = sim::loadStationDesc(path, &error);
        if (!desc) {
            std::fprintf(stderr, "R26tmman32D: station description %s: %s\n", path, error.c_str());
            return false;
        }
        try {
            s.own = tmmanhost::bootStation(*desc);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "R26tmman32D: station %s does not boot: %s\n", path, e.what());
            return false;
        }
    }
    k::Process& p = processLocked(s);
    k::ProcessScope scope(&p);
    std::uint32_t h = 0;
    if (k::openDevice(kControlLinkName, &h) != k::kSuccess) return false;
    s.handle = h;
    return true;
}

// A request with a buffer of `length` bytes in the process's memory; the
// words are sent and replaced by the reply. False when the I/O manager or
// the driver refused the request as a whole.
bool request(std::uint32_t code, std::uint32_t* words, std::uint32_t length) {
    if (!ensureDevice()) return false;
    State& s = state();
    k::Process* p;
    std::uint32_t h;
    {
        std::lock_guard lock(s.mutex);
        p = s.process.get();
        h = s.handle;
    }
    k::ProcessScope scope(p);
    void* buffer = p->allocate(length);
    if (!buffer) return false;
    std::memcpy(buffer, words, length);
    std::uint32_t got = 0;
    const k::Status st = k::deviceIoControl(h, code, buffer, length, buffer, length, &got);
    std::memcpy(words, buffer, length);
    p->free(buffer);
    return st == k::kSuccess;
}

// Word 0 of the reply, or a failure code when the request itself failed.
int status(std::uint32_t code, std::uint32_t* w, std::uint32_t length) {
    if (!request(code, w, length)) return state().handle ? kFailed : kNoDevice;
    return static_cast<int>(w[0]);
}

void putName(std::uint32_t* w, const char* name) {
    // Words 2..5: at most 15 characters and the NUL; a longer name is sent
    // without its NUL and the driver refuses it.
    std::memset(w + 2, 0, 16);
    if (name) std::memcpy(w + 2, name, std::min<std::size_t>(std::strlen(name) + 1, 16));
}

int createObject(const char* call, std::uint32_t code, std::uint32_t dsp, const char* name, std::uint32_t sync,
                 std::uint32_t kind, std::uint32_t* handle) {
    if (failing(call, name)) {
        if (handle) *handle = 0;
        return kFailed;
    }
    std::uint32_t w[9] = {0, dsp};
    putName(w, name);
    w[6] = sync;
    w[7] = kind;
    const int st = status(code, w, sizeof w);
    if (handle) *handle = st == 0 ? w[8] : 0;
    return st;
}

int simple(std::uint32_t code, std::uint32_t handle) {
    std::uint32_t w[2] = {0, handle};
    return status(code, w, sizeof w);
}

int mapWindow(std::uint32_t code, std::uint32_t dsp, std::uint32_t kind, std::uint32_t length, std::uint32_t* host) {
    if (!host) return kBadHandle;
    *host = 0;
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        auto it = s.windows.find({dsp, kind});
        if (it != s.windows.end()) {
            *host = it->second.host;
            return 0;
        }
    }
    // Word 0 receives the user address, word 1 the bus address; a failed
    // mapping leaves them as sent.
    std::uint32_t w[2] = {0, dsp};
    if (!request(code, w, sizeof w) || w[0] == 0) return ensureDevice() ? kFailed : kNoDevice;
    std::lock_guard lock(s.mutex);
    Window win{w[0], w[1], length, 0};
    auto base = s.systemBase.find(dsp);
    if (base != s.systemBase.end()) win.systemBase = base->second;
    s.windows[{dsp, kind}] = win;
    *host = w[0];
    return 0;
}

}  // namespace

extern "C" {

int tmmanInitNew(void) { return ensureDevice() ? 1 : 0; }

uint32_t tmmanDSPGetNum(void) {
    std::uint32_t w[2] = {};
    return status(kIoctlDSPGetNum, w, sizeof w) == 0 ? w[1] : 0;
}

int tmmanDSPOpen(uint32_t index, uint32_t* handle) {
    if (failing("tmmanDSPOpen", nullptr)) {
        if (handle) *handle = 0;
        return kFailed;
    }
    std::uint32_t w[3] = {0, index};
    const int st = status(kIoctlDSPOpen, w, sizeof w);
    if (handle) *handle = st == 0 ? w[2] : 0;
    if (st != 0) return st;
    std::uint32_t a[29] = {0, w[2]};
    if (status(kIoctlDSPGetAdapterInfo, a, sizeof a) == 0) {
        std::lock_guard lock(state().mutex);
        state().systemBase[w[2]] = a[5];
    }
    return 0;
}

int tmmanDSPClose(uint32_t handle) { return simple(kIoctlDSPClose, handle); }

int tmmanDSPGetInfo(uint32_t handle, tmmanDSPInfo* info) {
    std::uint32_t w[23] = {0, handle};
    int st = status(kIoctlDSPInfo, w, sizeof w);
    if (st == 0 && w[2] == 0 && w[4] != 0) {
        // A driver set to map no SDRAM at open ("MapSDRAM" 0) maps it for
        // the process on request; the view then stays until the close.
        std::uint32_t m[2] = {0, handle};
        if (status(kIoctlMapSDRAM, m, sizeof m) == 0) {
            std::uint32_t again[23] = {0, handle};
            if (status(kIoctlDSPInfo, again, sizeof again) == 0) std::memcpy(w, again, sizeof w);
        }
    }
    if (info) {
        std::memset(info, 0, sizeof *info);
        if (st == 0) std::memcpy(info->words, w + 2, 13 * 4);
    }
    return st;
}

int tmmanDSPGetEndianess(uint32_t handle, uint32_t* endianness) {
    std::uint32_t w[3] = {0, handle};
    const int st = failing("tmmanDSPGetEndianess", nullptr) ? kFailed : status(kIoctlDSPGetEndianess, w, sizeof w);
    if (endianness) *endianness = st == 0 ? w[2] : 0;
    return st;
}

int tmmanDSPLoadM(uint32_t handle, uint32_t address, const void* image, uint32_t length) {
    if (!image || length < 4) return kBadHandle;
    if (failing("tmmanDSPLoadM", nullptr)) return kFailed;
    tmmanDSPInfo info;
    int st = tmmanDSPGetInfo(handle, &info);
    if (st != 0) return st;
    const std::uint32_t sdramUser = info.words[0], sdramPhysical = info.words[1], sdramLength = info.words[2];
    std::uint32_t offset = address == 0xFFFFFFFFu ? 0 : address - sdramPhysical;
    if (!sdramUser || offset > sdramLength || length > sdramLength - offset) return kFailed;
    // The image goes in through the process's SDRAM view; a stand-in image
    // gets SharedData's DSP address in its header, as the linker's symbol
    // would be patched, and names its byte order.
    auto* at = reinterpret_cast<std::uint8_t*>(std::uintptr_t(sdramUser) + offset);
    std::memcpy(at, image, length);
    std::uint32_t endianness = 1;
    if (auto knobs = sim::readDisplayImage(at, length)) {
        std::uint32_t internal[11] = {0, handle};
        st = status(kIoctlDSPGetInternalInfo, internal, sizeof internal);
        if (st != 0) return st;
        std::memcpy(at + 4 * sim::image::kWordShared, &internal[7], 4);
        endianness = knobs->bigEndian ? 2 : 1;
    }
    std::uint32_t w[6] = {0, handle, endianness, kHostMajorVersion, kHostMinorVersion, sdramPhysical + offset};
    return status(kIoctlDSPLoad, w, sizeof w);
}

int tmmanDSPStart(uint32_t handle) {
    return failing("tmmanDSPStart", nullptr) ? kFailed : simple(kIoctlDSPStart, handle);
}
int tmmanDSPStop(uint32_t handle) { return simple(kIoctlDSPStop, handle); }
int tmmanDSPReset(uint32_t handle) { return simple(kIoctlDSPReset, handle); }

int tmmanDSPGetVdAddr(uint32_t handle, uint32_t* host) { return mapWindow(kIoctlVdMemory, handle, 0, kVdBytes, host); }
int tmmanDSPGetPAddr(uint32_t handle, uint32_t* host) { return mapWindow(kIoctlPMemory, handle, 1, kPBytes, host); }
int tmmanDSPGetVpAddr(uint32_t handle, uint32_t* host) {
    // The request names no DSP; the library keeps the window per DSP so that
    // each translates with its own system base.
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.systemBase.count(handle)) {
            if (host) *host = 0;
            return kBadHandle;
        }
    }
    return mapWindow(kIoctlVideoPrevMemory, handle, 2, kVpBytes, host);
}

int tmmanTranslateAdapterAddress(uint32_t host, uint32_t length, uint32_t* dsp) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& [key, w] : s.windows) {
        if (host >= w.host && host - w.host <= w.length && length <= w.length - (host - w.host)) {
            static const char* const kinds[] = {"Vd", "P", "Vp"};
            if (failing("tmmanTranslateAdapterAddress", kinds[key.second])) return kFailed;
            if (dsp) *dsp = w.bus + (host - w.host) + w.systemBase;
            return 0;
        }
    }
    return kBadHandle;
}

uint32_t tmmanPhysicalToMapped(const uint32_t range[3], uint32_t physical) {
    if (!range || physical < range[1] || physical - range[1] >= range[2]) return 0;
    return range[0] + (physical - range[1]);
}

int tmmanEventCreate(uint32_t dsp, const char* name, uint32_t syncHandle, uint32_t syncKind, uint32_t* handle) {
    return createObject("tmmanEventCreate", kIoctlEventCreate, dsp, name, syncHandle, syncKind, handle);
}
int tmmanEventDestroy(uint32_t handle) { return simple(kIoctlEventDestroy, handle); }
int tmmanEventSignal(uint32_t handle) { return simple(kIoctlEventSignal, handle); }

int tmmanMessageCreate(uint32_t dsp, const char* name, uint32_t syncHandle, uint32_t syncKind, uint32_t* handle) {
    return createObject("tmmanMessageCreate", kIoctlMessageCreate, dsp, name, syncHandle, syncKind, handle);
}
int tmmanMessageDestroy(uint32_t handle) { return simple(kIoctlMessageDestroy, handle); }

int tmmanMessageSend(uint32_t handle, const void* message24) {
    if (!message24) return kBadHandle;
    std::uint32_t w[8] = {0, handle};
    std::memcpy(w + 2, message24, 24);
    return status(kIoctlMessageSend, w, sizeof w);
}

int tmmanMessageReceive(uint32_t handle, void* message24) {
    std::uint32_t w[8] = {0, handle};
    const int st = status(kIoctlMessageReceive, w, sizeof w);
    if (st == 0 && message24) std::memcpy(message24, w + 2, 24);
    return st;
}

int tmmanSharedMemoryCreate(uint32_t dsp, const char* name, uint32_t length, uint32_t* mapped, uint32_t* handle) {
    if (failing("tmmanSharedMemoryCreate", name)) {
        if (mapped) *mapped = 0;
        if (handle) *handle = 0;
        return kFailed;
    }
    std::uint32_t w[10] = {0, dsp};
    putName(w, name);
    w[6] = length;
    int st = status(kIoctlSharedMemoryCreate, w, sizeof w);
    if (mapped) *mapped = 0;
    if (handle) *handle = st == 0 ? w[9] : 0;
    if (st != 0) return st;
    // The memory lies in MemoryBlock, which the process sees through its view.
    std::uint32_t internal[11] = {0, dsp};
    const int ist = status(kIoctlDSPGetInternalInfo, internal, sizeof internal);
    if (ist != 0 || !internal[8]) {
        tmmanSharedMemoryDestroy(w[9]);
        if (handle) *handle = 0;
        return ist != 0 ? ist : kFailed;
    }
    if (mapped) *mapped = internal[8] + w[7];
    return 0;
}

int tmmanSharedMemoryDestroy(uint32_t handle) { return simple(kIoctlSharedMemoryDestroy, handle); }

}  // extern "C"

namespace tmmanhost {

k::Process& process() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return processLocked(s);
}

std::uint32_t createEvent(bool manualReset, bool initial) { return process().createEvent(manualReset, initial); }
bool setEvent(std::uint32_t h) { return process().setEvent(h); }
bool resetEvent(std::uint32_t h) { return process().resetEvent(h); }
bool closeEvent(std::uint32_t h) { return process().closeHandle(h); }

std::uint32_t waitEvent(std::uint32_t h, std::uint32_t timeoutMs) {
    k::Process& p = process();
    if (!p.eventByHandle(h)) return 0xFFFFFFFFu;
    return p.waitEvent(h, timeoutMs) == k::kSuccess ? 0 : kWaitTimeout;
}

std::uint32_t waitAll(const std::vector<std::uint32_t>& handles, std::uint32_t timeoutMs) {
    return process().waitEvents(handles, true, timeoutMs) == k::kSuccess ? 0 : kWaitTimeout;
}

std::uint32_t waitAny(const std::vector<std::uint32_t>& handles, std::uint32_t timeoutMs, std::size_t* which) {
    return process().waitEvents(handles, false, timeoutMs, which) == k::kSuccess ? 0 : kWaitTimeout;
}

void closeDevice() {
    State& s = state();
    std::unique_ptr<BootedStation> own;
    {
        std::lock_guard lock(s.mutex);
        closeDeviceLocked(s);
        own = std::move(s.own);
    }
    own.reset();
}

void failCall(const std::string& call, const std::string& name, int nth) {
    FailedCalls& f = failedCalls();
    std::lock_guard lock(f.mutex);
    f.list.push_back({call, name, nth < 1 ? 1 : nth});
}

void clearFailedCalls() {
    FailedCalls& f = failedCalls();
    std::lock_guard lock(f.mutex);
    f.list.clear();
}

std::uint32_t deviceHandle() {
    std::lock_guard lock(state().mutex);
    return state().handle;
}

namespace {

std::vector<k::CmResource> resourcesOf(const sim::BoardDesc& b) {
    std::vector<k::CmResource> r;
    k::CmResource irq{k::CmResource::Interrupt};
    irq.level = 5;
    irq.vector = b.vector;
    if (b.bridge != sim::BridgeKind::None) r.push_back({k::CmResource::Memory, b.bridgeCsrPhysical, 0x1000});
    r.push_back({k::CmResource::Memory, b.sdramPhysical, static_cast<std::uint32_t>(b.sdramBytes)});
    r.push_back({k::CmResource::Memory, b.mmioPhysical, static_cast<std::uint32_t>(b.mmioBytes)});
    if (b.xioBytes) r.push_back({k::CmResource::Memory, b.xioPhysical, static_cast<std::uint32_t>(b.xioBytes)});
    r.push_back(irq);
    return r;
}

class Booted final : public BootedStation {
public:
    explicit Booted(const sim::StationDesc& desc) : station_(desc) {
        for (std::size_t i = 0; i < station_.boardCount(); ++i) sim::installDisplayProgram(station_.board(i));
        k::Status st = k::kSuccess;
        driver_ = k::loadDriver("Varnholt", DriverEntry, &st);
        if (!driver_) throw std::runtime_error("the driver does not load");
        for (std::size_t i = 0; i < station_.boardCount(); ++i) {
            auto r = resourcesOf(station_.board(i).desc());
            k::DeviceObject* pdo = k::pnp::reportDevice(r, r);
            if (k::pnp::addDevice(driver_, pdo) != k::kSuccess || k::pnp::start(pdo) != k::kSuccess) {
                // Nothing of the process was opened on a machine that never
                // started, and the first open boots it holding the process's
                // lock: only the driver goes.
                unloadDriver();
                throw std::runtime_error("board " + std::to_string(i) + " does not start");
            }
        }
    }
    ~Booted() override { unload(); }
    sim::Station& station() override { return station_; }

private:
    void unload() {
        State& s = state();
        {
            std::lock_guard lock(s.mutex);
            closeDeviceLocked(s);
            if (s.process) {
                // Its memory lies in this machine: it goes first.
                k::closeProcessHandles(s.process.get());
                s.process.reset();
            }
        }
        unloadDriver();
    }
    void unloadDriver() {
        for (std::size_t i = 0; i < station_.boardCount(); ++i) station_.board(i).setProgram(nullptr);
        if (driver_) k::unloadDriver(driver_);
        driver_ = nullptr;
    }
    sim::Station station_;
    k::DriverObject* driver_ = nullptr;
};

}  // namespace

std::unique_ptr<BootedStation> bootStation(const sim::StationDesc& desc) { return std::make_unique<Booted>(desc); }

}  // namespace tmmanhost
