/*
 * Host side of a link to up to kMaxDsps DSP boards through a device driver. One static Link,
 * guarded by one mutex, holds the device table, the up flag, the per-DSP queue cursors and the
 * named event slots. R44Drv_Open finds devices by interface enumeration or legacy names and resets
 * them. Memory access pages the address under a per-DSP named mutex. LoadProgram writes and
 * verifies COFF sections, then starts the DSP. DspMsgInit starts a thread polling the InQueue for
 * messages and events, sends use the OutQueue and a timer doorbell, and an optional console prints
 * the debug queue.
 */
#include "link/link.h"

#include "link/coff.h"
#include "common/log.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace r44 {

namespace dev = platform::devices;
using namespace std::chrono_literals;

namespace {

constexpr int kRetries = 3;
// Waits for the per-DSP named mutex are bounded; DspLock treats a timeout as not owned, and
// callers then return LINK_ERR_HANDLE.
constexpr auto kMutexWait = 300ms;
// Slot lengths of the out, in and debug queues; the last word of each slot holds the DSP address
// of the next slot, read at slot + 24, slot + 16 and slot + 44.
constexpr std::uint32_t kOutSlotSize = 28, kInSlotSize = 20, kDbgSlotSize = 48;
// 12 header bytes plus 93 words of 4 bytes make exactly 384.
constexpr std::size_t kLocalRequest = 384;  // requests up to 93 words are built without allocating
// Largest piece LoadProgram writes and verifies at once (1 MiB), and also the size of its
// read-back buffer.
constexpr std::uint32_t kPieceLimit = 1u << 20;

// Set by DspReadEvent and taken with exchange by DspWaitEvent, so one signal releases one wait.
struct ManualEvent {
    std::atomic<bool> set{false};
};

// The name is compared as 12 raw bytes, so the zero padding after the text is part of the match.
struct EventSlot {
    bool used = false;
    char name[12] = {};
    std::shared_ptr<ManualEvent> event;
};

struct Link {
    std::mutex mutex;  // the table, the flags, the count and the event slots
    std::array<R44DrvDevice, kMaxDsps> devices;
    // Gates every call guarded by check(); Open and Close raise it for a while so that their
    // register writes get through.
    std::atomic<bool> initialised{false};
    std::atomic<int> count{0};
    // Per DSP, the DSP addresses of the current out, in and debug slots, indexed by Cursor; 0
    // means no queue.
    std::array<std::array<std::atomic<std::uint32_t>, 3>, kMaxDsps> cursors{};
    std::array<std::array<EventSlot, kEventSlots>, kMaxDsps> events;
    std::unique_ptr<platform::console::Console> console;
    std::jthread consoleThread;
};

// A function-local static, created on first use and shared by every thread.
Link& link() {
    static Link l;
    return l;
}

enum Cursor { kOut = 0, kIn = 1, kDbg = 2 };

// The range test accepts only entries of the table that hold an open handle, so a caller's own
// R44DrvDevice is refused.
bool valid(R44DrvDevice* d) {
    return d && d->handle && d >= &link().devices[0] && d <= &link().devices[kMaxDsps - 1];
}

// Returns LINK_OK, which is 0, so callers can write if (int e = check(d)) return e.
int check(R44DrvDevice* d) {
    if (!link().initialised) return LINK_ERR_NOT_INIT;
    if (!valid(d)) return LINK_ERR_HANDLE;
    return LINK_OK;
}

// Holds the DSP mutex for a scope, when it was obtained in time.
class DspLock {
public:
    // A null mutex or a timed-out lock leaves owned_ false, and the destructor then unlocks
    // nothing.
    explicit DspLock(R44DrvDevice* d) : mutex_(d->mutex.get()) { owned_ = mutex_ && mutex_->lock(kMutexWait); }
    ~DspLock() {
        if (owned_) mutex_->unlock();
    }
    bool owned() const { return owned_; }

private:
    platform::ipc::NamedMutex* mutex_;
    bool owned_ = false;
};

// A request buffer: three header words and a payload, on the stack when it
// fits.
class RequestBuffer {
public:
    // Requests of up to 384 bytes use the inline array; larger ones use a heap block freed with
    // the buffer. Example: a 100-word write needs 12 + 400 = 412 bytes, so it goes to the heap,
    // and false comes back only if that allocation fails.
    bool make(std::size_t bytes) {
        size_ = bytes;
        if (bytes <= kLocalRequest) {
            data_ = local_;
            return true;
        }
        heap_.reset(new (std::nothrow) std::uint8_t[bytes]);
        data_ = heap_.get();
        return data_ != nullptr;
    }
    std::uint8_t* data() { return data_; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }

private:
    // Aligned to 4 because the buffer holds 32-bit words.
    alignas(4) std::uint8_t local_[kLocalRequest];
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

bool request(R44DrvDevice* d, dev::Request r, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    dev::Call call;
    call.request = r;
    call.in = in;
    call.out = out;
    return dev::control(*d->handle, call);
}

// Zeroing the 128 bytes first means words the driver leaves unfilled read as 0.
bool answer128(R44DrvDevice* d, dev::Request r, std::uint8_t (&out)[128]) {
    std::memset(out, 0, sizeof out);
    return request(d, r, {}, out);
}

// The three words space, address and count go out in one request followed by the payload; failure
// chooses the error code returned when the driver call fails.
int writeRequest(R44DrvDevice* d, dev::Request r, std::uint32_t space, std::uint32_t address, std::uint32_t count,
                 const void* payload, std::size_t bytes, int failure) {
    RequestBuffer buf;
    if (!buf.make(12 + bytes)) return LINK_ERR_NO_MEMORY;
    std::uint32_t head[3] = {space, address, count};
    std::memcpy(buf.data(), head, 12);
    if (bytes) std::memcpy(buf.data() + 12, payload, bytes);
    return request(d, r, buf.span(), {}) ? LINK_OK : failure;
}

// The three-word head goes in, and the driver fills bytes of out; any driver failure maps to
// LINK_ERR_READ.
int readRequest(R44DrvDevice* d, dev::Request r, std::uint32_t space, std::uint32_t address, std::uint32_t count,
                void* out, std::size_t bytes) {
    std::uint32_t head[3] = {space, address, count};
    auto in = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head), 12);
    return request(d, r, in, {static_cast<std::uint8_t*>(out), bytes}) ? LINK_OK : LINK_ERR_READ;
}

// A step tried up to three times; the third failure is logged and, for the
// queue steps, resets the DSP.
template <class F>
int retried(R44DrvDevice* d, const char* text, bool reset, F step) {
    int e = LINK_OK;
    for (int i = 0; i < kRetries; ++i) {
        e = step();
        if (e == LINK_OK) return LINK_OK;
    }
    // Only the last failure is logged; R44Drv_ResetDsp, besides resetting, also wakes every event
    // waiter of the DSP.
    AppendLogLine(text);
    if (reset) R44Drv_ResetDsp(d);
    return e;
}

// A single-word read that resets the DSP after three failures.
int readWord(R44DrvDevice* d, std::uint32_t address, std::uint32_t* v, const char* text) {
    return retried(d, text, true, [&] { return R44Drv_ReadMem(d, 1, address, v); });
}

// Callers pass reset false for the InQueue position word, so a failed update of it does not reset
// the DSP.
int writeWord(R44DrvDevice* d, std::uint32_t address, std::uint32_t v, const char* text, bool reset = true) {
    return retried(d, text, reset, [&] { return R44Drv_WriteMem(d, 1, address, &v); });
}

// Stopping the current stop_source wakes every DspWaitEvent holding its token, and the fresh
// source keeps later waits from ending at once. The link mutex keeps waitToken from reading it
// mid-swap.
void wakeWaiters(R44DrvDevice* d) {
    std::lock_guard lock(link().mutex);
    d->wake.request_stop();
    d->wake = std::stop_source();
}

std::stop_token waitToken(R44DrvDevice* d) {
    std::lock_guard lock(link().mutex);
    return d->wake.get_token();
}

// Indexed by dspIndex, so only devices from the table may be passed.
std::atomic<std::uint32_t>& cursor(R44DrvDevice* d, Cursor c) { return link().cursors[d->dspIndex][c]; }

// Without a handle, valid() rejects the device from then on.
void closeDevice(R44DrvDevice& d) {
    d.handle.reset();
    d.started = 0;
}

}  // namespace

// ---- device table and link ----------------------------------------------

int R44Drv_InitDevice(R44DrvDevice* d) {
    // driverEvent shares the message event, so the driver signals the same object the receive loop
    // resets. The mutex name carries the DSP index (R44Mutex0 for DSP 0), so every opener of that
    // index shares one lock.
    if (!d) return 1;
    try {
        for (auto& o : d->overlapped) o = std::make_shared<dev::Event>();
        d->messageEvent = std::make_shared<dev::Event>();
        d->driverEvent = d->messageEvent;
    } catch (const std::bad_alloc&) {
        return 1;
    }
    d->mutex = platform::ipc::NamedMutex::open("R44Mutex" + std::to_string(d->dspIndex));
    return d->mutex ? 0 : 1;
}

// The receive thread is stopped and joined before the events and mutex it uses are released; the
// handle is left for closeDevice.
int R44Drv_FreeDevice(R44DrvDevice* d) {
    if (!d) return LINK_ERR_HANDLE;
    if (d->receiveThread.joinable()) {
        d->receiveThread.request_stop();
        d->receiveThread.join();
    }
    for (auto& o : d->overlapped) o.reset();
    d->messageEvent.reset();
    d->driverEvent.reset();
    d->mutex.reset();
    return LINK_OK;
}

namespace {

// Opens the index-th DSP by one of the legacy names; LINK_OK or the error of
// the last name tried.
int openLegacy(R44DrvDevice& d, int index) {
    // Example: index 2 tries ZR4400WDM2, then KPDRV3, then the shared device. The shared device is
    // opened once to read the DSP count and closed, then opened again and bound with VxdSelectDsp;
    // index 2 needs a count of at least 3.
    if (index > 15) return LINK_ERR_HANDLE;
    if (d.handle) return LINK_ERR_ALREADY_OPEN;
    if ((d.handle = dev::open("\\\\.\\ZR4400WDM" + std::to_string(index)))) return LINK_OK;
    if ((d.handle = dev::open("\\\\.\\KPDRV" + std::to_string(index + 1)))) return LINK_OK;
    // The old shared device: one handle per DSP, bound to it by a request.
    auto first = dev::open("\\\\.\\KPDRV95.VXD");
    if (!first) return LINK_ERR_OPEN;
    std::uint8_t out[4] = {};
    dev::Call count;
    count.request = dev::Request::VxdDspCount;
    count.out = out;
    if (!dev::control(*first, count)) return LINK_ERR_IOCTL;
    first.reset();
    if (static_cast<std::uint32_t>(index) >= dev::wordAt(out, 0)) return LINK_ERR_OPEN;
    auto bound = dev::open("\\\\.\\KPDRV95.VXD");
    if (!bound) return LINK_ERR_OPEN;
    auto in = dev::words({static_cast<std::uint32_t>(index)});
    dev::Call select;
    select.request = dev::Request::VxdSelectDsp;
    select.in = in;
    if (!dev::control(*bound, select)) return LINK_ERR_IOCTL;
    d.handle = std::move(bound);
    d.driverEvent = d.messageEvent;  // the driver sees the host's own event
    return LINK_OK;
}

}  // namespace

int R44Drv_Open() {
    auto& l = link();
    {
        // Under the link mutex, a second open is refused, and the cursors, handles and count are
        // cleared.
        std::lock_guard lock(l.mutex);
        if (l.initialised) return LINK_ERR_ALREADY_OPEN;
        for (auto& dsp : l.cursors)
            for (auto& c : dsp) c = 0;
        for (auto& d : l.devices) closeDevice(d);
        l.count = 0;
    }
    std::uint32_t dspCount = 0;
    int opened = 0;
    // Only the first opened device is asked; its count decides below whether the link comes up.
    auto askCount = [&](R44DrvDevice& d) {
        std::uint8_t out[128];
        if (!answer128(&d, dev::Request::GetDspCount, out)) {
            AppendLogLine("DeviceIoControl dspnum");
            return false;
        }
        dspCount = dev::wordAt(out, 0);
        return true;
    };
    auto paths = dev::interfaces(kR44InterfaceClass);
    for (int i = 0; i < kMaxDsps; ++i) {
        R44DrvDevice& d = l.devices[i];
        d.dspIndex = i;
        d.started = 0;
        if (R44Drv_InitDevice(&d) != 0) {
            R44Drv_FreeDevice(&d);
            return LINK_ERR_START;
        }
        if (static_cast<std::size_t>(i) >= paths.size()) {
            // The enumeration has no interface at this index: the search ends.
            std::printf("No SP_INTERFACE_DEVICE_DATA available for this GUID instance\n");
            std::fflush(stdout);
        }
        // The loop stops at the first index that has no interface path or fails to open, so the
        // devices opened are always indexes 0 to opened - 1.
        if (static_cast<std::size_t>(i) >= paths.size() || !(d.handle = dev::open(paths[i]))) {
            R44Drv_FreeDevice(&d);
            break;
        }
        ++opened;
        if (opened == 1 && !askCount(d)) return LINK_ERR_IOCTL;
    }
    // Enumeration found nothing, so the legacy names are tried in the same in-order way.
    if (opened == 0) {
        for (int i = 0; i < kMaxDsps; ++i) {
            R44DrvDevice& d = l.devices[i];
            d.dspIndex = i;
            if (R44Drv_InitDevice(&d) != 0) {
                R44Drv_FreeDevice(&d);
                return LINK_ERR_START;
            }
            int e = openLegacy(d, i);
            if (e != LINK_OK) {
                AppendLogLine("R44Drv_Open error = %d", {i});
                R44Drv_FreeDevice(&d);
                closeDevice(d);
                break;
            }
            ++opened;
            if (opened == 1 && !askCount(d)) return LINK_ERR_IOCTL;
        }
    }
    l.count = opened;
    int result = LINK_OK;
    // Example: 2 devices opened with a reported count of 3 give LINK_ERR_START and leave
    // initialised false.
    if (opened > 0 && static_cast<std::uint32_t>(opened) == dspCount) {
        l.initialised = true;
    } else {
        l.initialised = false;
        result = LINK_ERR_START;
    }
    // Reset every opened DSP (the link must count as up for the register
    // writes, whatever the result).
    bool was = l.initialised;
    l.initialised = true;
    for (int i = 0; i < opened; ++i) R44Drv_ResetDsp(&l.devices[i]);
    l.initialised = was;
    // The console opens whatever the result.
    ConsoleOpen();
    return result;
}

int R44Drv_Close() {
    auto& l = link();
    // The console thread reads the debug queues, so it stops before the devices go away.
    ConsoleClose();
    bool was = l.initialised;
    l.initialised = true;  // the clean-up below still talks to the devices
    // For each device with a handle: stop message delivery, end the receive thread and queues,
    // release the events and mutex, reset, then close.
    for (auto& d : l.devices) {
        if (!d.handle) continue;
        d.started = 0;
        R44Drv_ClearMessageEvent(&d);
        DspMsgDeInit(&d);
        R44Drv_FreeDevice(&d);
        R44Drv_ResetDsp(&d);
        closeDevice(d);
    }
    (void)was;
    l.count = 0;
    l.initialised = false;
    return 0;
}

// count reads 0 while the link is down.
int R44Drv_GetDspCount(int* count) {
    if (!link().initialised) {
        if (count) *count = 0;
        return LINK_ERR_NOT_INIT;
    }
    if (count) *count = link().count;
    return LINK_OK;
}

int R44Drv_GetDevice(int dsp, R44DrvDevice** device) {
    // Only the count decides: after an open that found too few devices the
    // opened ones are still handed out (their operations refuse until the
    // link is up).
    if (dsp < 0 || dsp >= link().count || !device) return LINK_ERR_HANDLE;
    *device = &link().devices[dsp];
    return LINK_OK;
}

// The caller's pointer is cleared even if the reset fails; the reset's result is returned.
int R44Drv_ReleaseDevice(R44DrvDevice** device) {
    if (!device || !valid(*device)) return LINK_ERR_HANDLE;
    int e = R44Drv_ResetDsp(*device);
    *device = nullptr;
    return e;
}

// Hands the driver driverEvent, the same object as messageEvent, which the receive loop resets.
int R44Drv_SetMessageEvent(R44DrvDevice* d) {
    if (!valid(d)) return LINK_ERR_HANDLE;
    dev::Call call;
    call.request = dev::Request::SetMessageEvent;
    call.event = d->driverEvent;
    return dev::control(*d->handle, call) ? LINK_OK : LINK_ERR_IOCTL;
}

int R44Drv_ClearMessageEvent(R44DrvDevice* d) {
    if (!valid(d)) return LINK_ERR_HANDLE;
    return request(d, dev::Request::ClearMessageEvent, {}, {}) ? LINK_OK : LINK_ERR_IOCTL;
}

int R44Drv_GetBoardType(R44DrvDevice* d, std::uint32_t* type) {
    if (!valid(d) || !type) return LINK_ERR_HANDLE;
    std::uint8_t out[128];
    if (!answer128(d, dev::Request::GetBoardType, out)) return LINK_ERR_IOCTL;
    *type = dev::wordAt(out, 0);
    return LINK_OK;
}

namespace {

// Shared body of the stream and preview memory queries: one 128-byte answer holding an address and
// a size.
int memoryAnswer(R44DrvDevice* d, dev::Request r, void** host, std::uint32_t* size) {
    if (!valid(d) || !host || !size) return LINK_ERR_HANDLE;
    std::uint8_t out[128];
    if (!answer128(d, r, out)) return LINK_ERR_IOCTL;
    // Word 1 holds the address's low half, word 3 its high half on 64-bit hosts.
    std::uint64_t a = dev::wordAt(out, 1) | (std::uint64_t(dev::wordAt(out, 3)) << 32);
    *host = reinterpret_cast<void*>(static_cast<std::uintptr_t>(a));
    *size = dev::wordAt(out, 2);
    return LINK_OK;
}

}  // namespace

int R44Drv_GetStreamMemory(R44DrvDevice* d, void** host, std::uint32_t* size) {
    return memoryAnswer(d, dev::Request::GetStreamMemory, host, size);
}

int R44Drv_GetPreviewMemory(R44DrvDevice* d, void** host, std::uint32_t* size) {
    return memoryAnswer(d, dev::Request::GetPreviewMemory, host, size);
}

// The named mutex makes the lock request and the bus-address query one unit, so the address read
// belongs to the buffer just locked; the wait has no limit.
int R44Drv_TranslateAddress(R44DrvDevice* d, void* host, std::uint32_t size, std::uint32_t* bus) {
    if (!valid(d) || !bus) return LINK_ERR_HANDLE;
    auto m = platform::ipc::NamedMutex::open("R44XlateMutex");
    if (!m) return LINK_ERR_IOCTL;
    m->lock(-1ms);
    std::uint8_t out[128];
    bool ok = request(d, dev::Request::LockBuffer, {}, {static_cast<std::uint8_t*>(host), size}) &&
              answer128(d, dev::Request::GetBusAddress, out);
    m->unlock();
    if (!ok) return LINK_ERR_IOCTL;
    *bus = dev::wordAt(out, 0);
    return LINK_OK;
}

// ---- memory and registers -----------------------------------------------

int R44Drv_ReadReg(R44DrvDevice* d, std::uint32_t words, std::uint32_t offset, std::uint32_t* buffer) {
    // Registers use space 1 with the offset passed straight through, while memory uses space 0
    // after paging.
    if (int e = check(d)) return e;
    return readRequest(d, dev::Request::ReadDsp, 1, offset, words, buffer, std::size_t(words) * 4);
}

int R44Drv_WriteReg(R44DrvDevice* d, std::uint32_t words, std::uint32_t offset, const std::uint32_t* data) {
    if (int e = check(d)) return e;
    return writeRequest(d, dev::Request::WriteDsp, 1, offset, words, data, std::size_t(words) * 4, LINK_ERR_WRITE);
}

int R44Drv_SetDSPP(R44DrvDevice* d, std::uint32_t address) {
    // The page is the top 10 bits of the address: 0x80008000 >> 22 = 0x200. Failures are retried
    // without resetting the DSP.
    std::uint32_t page = address >> 22;
    return retried(d, "R44Drv_SetDSPP error", false, [&] { return R44Drv_WriteReg(d, 1, kRegPage, &page); });
}

namespace {

// Page setting and access happen under the DSP mutex, so another user of the same DSP cannot
// change the page in between. Example: 0x80048000 gives page 0x200 and offset 0x48000.
template <class F>
int paged(R44DrvDevice* d, std::uint32_t address, F access) {
    if (int e = check(d)) return e;
    DspLock lock(d);
    if (!lock.owned()) return LINK_ERR_HANDLE;
    if (int e = R44Drv_SetDSPP(d, address)) return e;
    return access(address & 0x3FFFFF);
}

}  // namespace

int R44Drv_ReadMem(R44DrvDevice* d, std::uint32_t words, std::uint32_t address, std::uint32_t* buffer) {
    return paged(d, address, [&](std::uint32_t low) {
        return readRequest(d, dev::Request::ReadDsp, 0, low, words, buffer, std::size_t(words) * 4);
    });
}

int R44Drv_WriteMem(R44DrvDevice* d, std::uint32_t words, std::uint32_t address, const std::uint32_t* data) {
    return paged(d, address, [&](std::uint32_t low) {
        return writeRequest(d, dev::Request::WriteDsp, 0, low, words, data, std::size_t(words) * 4, LINK_ERR_WRITE);
    });
}

// The count word and the answer length are both in bytes here, while the word forms pass words and
// words * 4.
int R44Drv_ReadBytes(R44DrvDevice* d, std::uint32_t bytes, std::uint32_t address, void* buffer) {
    return paged(d, address, [&](std::uint32_t low) {
        return readRequest(d, dev::Request::ReadDspBytes, 0, low, bytes, buffer, bytes);
    });
}

int R44Drv_WriteBytes(R44DrvDevice* d, std::uint32_t bytes, std::uint32_t address, const void* data) {
    return paged(d, address, [&](std::uint32_t low) {
        return writeRequest(d, dev::Request::WriteDspBytes, 0, low, bytes, data, bytes, LINK_ERR_WRITE);
    });
}

// Waiters are woken first. HDCR bit 0 is then held high for 100 ms and cleared, and 1 is written
// to HSR; each write gets three tries without a further reset.
int R44Drv_ResetDsp(R44DrvDevice* d) {
    if (int e = check(d)) return e;
    wakeWaiters(d);
    auto put = [&](std::uint32_t offset, std::uint32_t v) {
        return retried(d, "R44Drv_ResetDsp error", false, [&] { return R44Drv_WriteReg(d, 1, offset, &v); });
    };
    if (int e = put(kRegHdcr, 1)) return e;
    platform::clock::sleepFor(100);
    if (int e = put(kRegHdcr, 0)) return e;
    return put(kRegHsr, 1);
}

// Requires HDCR bit 2 and sets bit 0, then programs the external memory interface. It zeroes
// memory, copies every loadable section with read-back, and finally sets bit 1 and marks the DSP
// started.
int LoadProgram(R44DrvDevice* d, std::span<const unsigned char> image) {
    if (int e = check(d)) return e;
    DspLock lock(d);
    if (!lock.owned()) return LINK_ERR_HANDLE;
    std::uint32_t hdcr = 0;
    if (int e = R44Drv_ReadReg(d, 1, kRegHdcr, &hdcr)) return e;
    if (!(hdcr & 4)) return LINK_ERR_LOAD;  // not in PCI boot mode
    if (int e = R44Drv_ReadReg(d, 1, kRegHdcr, &hdcr)) return e;
    hdcr |= 1;
    if (int e = R44Drv_WriteReg(d, 1, kRegHdcr, &hdcr)) return e;
    platform::clock::sleepFor(100);

    // External memory controller.
    static const std::uint32_t emif0[] = {0x00002060, 0xFFFFFFDE, 0xFFFFFFDE};
    static const std::uint32_t emif10[] = {0xFFFFFFDE, 0xFFFFFFDE, 0x57228000, 0x000008F9, 0x0000012B};
    static const std::uint32_t emif48[] = {0, 2};
    static const std::uint32_t emif50[] = {0, 0};
    if (int e = R44Drv_WriteReg(d, 3, 0x00, emif0)) return e;
    if (int e = R44Drv_WriteReg(d, 5, 0x10, emif10)) return e;
    if (int e = R44Drv_WriteReg(d, 2, 0x48, emif48)) return e;
    if (int e = R44Drv_WriteReg(d, 2, 0x50, emif50)) return e;

    // Clear internal memory and the four external banks.
    static const std::vector<std::uint32_t> zeros(0x10000, 0);
    // 0x10000 words are 256 KiB; the banks start 0x40000 bytes apart at 0x80008000, 0x80048000,
    // 0x80088000 and 0x800C8000.
    if (int e = R44Drv_WriteMem(d, 0x10000, 0, zeros.data())) return e;
    for (std::uint32_t k = 0; k < 4; ++k) {
        if (int e = R44Drv_WriteMem(d, 0x10000, 0x80008000 + k * 0x40000, zeros.data())) return e;
    }

    int status = 0;
    auto coff = ParseCoffImage(image, &status);
    if (!coff) return LINK_ERR_LOAD;
    std::unique_ptr<std::uint8_t[]> verify(new (std::nothrow) std::uint8_t[kPieceLimit]);
    if (!verify) {
        FreeCoffImage(coff);
        return LINK_ERR_LOAD;
    }
    for (const auto& s : coff->sections) {
        if (!IsLoadableSection(s)) continue;
        int failures = 0;
        std::uint32_t done = 0;
        // Pieces stop at the 4 MiB page end as well as at 1 MiB, because paged() sets one page per
        // access. Example: address 0x803FF000 with 0x2000 bytes left gives toPageEnd 0x1000, so
        // the piece is two of 0x1000.
        while (done < s.size) {
            std::uint32_t address = s.physicalAddress + done;
            std::uint32_t toPageEnd = 0x400000 - (address & 0x3FFFFF);
            std::uint32_t n = std::min({s.size - done, toPageEnd, kPieceLimit});
            const std::uint8_t* piece = s.data.data() + done;
            // A failed write or read-back counts as a failed comparison.
            bool same = R44Drv_WriteBytes(d, n, address, piece) == LINK_OK &&
                        R44Drv_ReadBytes(d, n, address, verify.get()) == LINK_OK &&
                        std::memcmp(verify.get(), piece, n) == 0;
            if (same) {
                done += n;
            } else if (++failures >= 5) {
                FreeCoffImage(coff);
                return LINK_ERR_LOAD;
            }
        }
    }
    FreeCoffImage(coff);
    if (int e = R44Drv_ReadReg(d, 1, kRegHdcr, &hdcr)) return e;
    hdcr |= 2;
    if (int e = R44Drv_WriteReg(d, 1, kRegHdcr, &hdcr)) return e;
    // With started set, the receive loop, console loop, sends and event calls work on this DSP.
    d->started = 1;
    return LINK_OK;
}

// ---- message link -------------------------------------------------------

namespace {

// Polls every 1 ms until stopped. The high byte of the InQueue flag picks the kind: 0x100 drains
// messages to the callback and 0x200 drains events to their slots. Any other flag, including an
// empty slot, leaves it polling.
void receiveLoop(std::stop_token st, R44DrvDevice* d) {
    while (platform::clock::sleepFor(1, st)) {
        if (d->stop || st.stop_requested()) break;
        if (!d->started) continue;
        std::uint32_t flag = 0;
        if (R44Drv_ReadMem(d, 1, cursor(d, kIn), &flag) != LINK_OK) continue;
        bool handled = false;
        if ((flag & 0xFF00) == 0x100) {
            std::uint32_t m[3];
            while (!st.stop_requested() && DspReadMessage(d, m) == LINK_OK) {
                // callback and user are loaded atomically for each message, so they may change
                // while the thread runs; with no callback, the message is still consumed.
                if (auto cb = d->callback.load()) cb(m[0], m[1], m[2], d->user.load());
            }
            handled = true;
        } else if ((flag & 0xFF00) == 0x200) {
            while (!st.stop_requested() && DspReadEvent(d) == LINK_OK) {
            }
            handled = true;
        }
        if (handled && d->messageEvent) d->messageEvent->reset();
    }
}

// A queue cursor of 0: DspMsgInit has not set the queues up (or DspMsgDeInit
// cleared them). DSP address 0 holds the program, which queue traffic there
// would overwrite.
constexpr std::uint32_t kNoQueue = 0;

// Slot numbers are global, dspIndex * kEventSlots + i, so a slot number from another DSP is
// refused.
bool ownSlot(R44DrvDevice* d, int slot) { return slot >= 0 && slot / kEventSlots == d->dspIndex && slot < kMaxDsps * kEventSlots; }

// Puts one packet into the OutQueue and rings the doorbell.
struct PostErrors {
    int flagRead, filled, packet, flag;
};

// The packet goes to slot + 4 before the flag is set to kind | 2, so the flag marks a slot full
// only over a written packet. The next-slot word then becomes the out cursor, and err maps each
// failing step to the caller's code.
int post(R44DrvDevice* d, const std::uint32_t packet[5], std::uint32_t kind, PostErrors err) {
    DspLock lock(d);
    if (!lock.owned()) return LINK_ERR_HANDLE;
    std::uint32_t slot = cursor(d, kOut);
    if (slot == kNoQueue) return LINK_ERR_NOT_STARTED;
    std::uint32_t flag = 0;
    if (readWord(d, slot, &flag, "ReadOutQueueFlag error")) return err.flagRead;
    if (flag & 0xFF) return err.filled;  // the DSP has not taken the last packet
    if (retried(d, "WriteOutQueuePacket error", true, [&] { return R44Drv_WriteMem(d, 5, slot + 4, packet); }))
        return err.packet;
    if (writeWord(d, slot, kind | 2, "WriteOutQueueFlag error")) return err.flag;
    std::uint32_t next = 0;
    if (readWord(d, slot + kOutSlotSize - 4, &next, "ReadOutQueueNext error")) return LINK_ERR_WRITE;
    cursor(d, kOut) = next;
    // The doorbell: the DSP timer runs one count short of its period and
    // interrupts the DSP.
    static const std::uint32_t timer[3] = {0x200, 0xFFFFFFFF, 0xFFFFFFFE};
    static const std::uint32_t go = 0x280;
    if (int e = R44Drv_WriteMem(d, 3, kDoorbellTimer, timer)) return e;
    return R44Drv_WriteMem(d, 1, kDoorbellTimer, &go);
}

// Frees the current InQueue slot and moves to the next one.
int consumeInSlot(R44DrvDevice* d, std::uint32_t slot) {
    if (int e = writeWord(d, slot, 0, "WriteInQueueFlag error")) return e;
    if (int e = writeWord(d, kInQueuePosition, slot, "ReadInQueueNext error", false)) return e;
    std::uint32_t next = 0;
    if (int e = readWord(d, slot + kInSlotSize - 4, &next, "ReadInQueueNext error")) return e;
    cursor(d, kIn) = next;
    return LINK_OK;
}

}  // namespace

// Points all three cursors at their first slots, tells the DSP where the InQueue starts, clears
// this DSP's event slots and hands the event to the driver. It then restarts the receive thread.
int DspMsgInit(R44DrvDevice* d) {
    if (int e = check(d)) return e;
    d->callback = nullptr;
    d->user = nullptr;
    d->stop = 0;
    cursor(d, kOut) = kOutQueueFirst;
    cursor(d, kIn) = kInQueueFirst;
    cursor(d, kDbg) = kDbgQueueFirst;
    if (int e = writeWord(d, kInQueuePosition, kInQueueFirst, "ReadInQueueNext error", false)) return e;
    {
        std::lock_guard lock(link().mutex);
        // Waiters already holding a slot's shared_ptr keep their event alive after this clear.
        for (auto& s : link().events[d->dspIndex]) s = EventSlot{};
    }
    if (int e = R44Drv_SetMessageEvent(d)) return e;
    d->messageEvent->reset();
    // An earlier receive thread is stopped and joined, so only one thread polls this DSP.
    if (d->receiveThread.joinable()) {
        d->receiveThread.request_stop();
        d->receiveThread.join();
    }
    try {
        // Linux gives ordinary processes no higher priority; 1 ms polling
        // keeps the latency.
        d->receiveThread = std::jthread(receiveLoop, d);
    } catch (const std::system_error&) {
        return LINK_ERR_START;
    }
    return LINK_OK;
}

int DspMsgDeInit(R44DrvDevice* d) {
    if (int e = check(d)) return e;
    // stop and the wake both end pending DspWaitEvent calls.
    d->stop = 1;
    wakeWaiters(d);
    if (d->receiveThread.joinable()) {
        d->receiveThread.request_stop();  // ends its sleep at once
        d->receiveThread.join();
    }
    // Zero cursors make later queue calls return their queue errors at once instead of touching
    // DSP address 0.
    cursor(d, kOut) = 0;
    cursor(d, kIn) = 0;
    cursor(d, kDbg) = 0;
    return LINK_OK;
}

int DspRegisterMsgCallback(R44DrvDevice* d, DspMsgCallback callback, void* user) {
    if (int e = check(d)) return e;
    d->user = user;
    d->callback = callback;
    return LINK_OK;
}

namespace {
// Per-thread send patience in ms and a count of failed sends; PatientSends sets the patience for
// its scope and restores the old value, so scopes nest.
thread_local std::uint32_t tPatienceMs = 0;
thread_local std::uint32_t tLostSends = 0;
}  // namespace

PatientSends::PatientSends(std::uint32_t ms) : previous_(tPatienceMs), lostBefore_(tLostSends) { tPatienceMs = ms; }
PatientSends::~PatientSends() { tPatienceMs = previous_; }
// Failed sends on this thread since this object was made.
std::uint32_t PatientSends::lost() const { return tLostSends - lostBefore_; }

int DspSendMsg(R44DrvDevice* d, const std::uint32_t message[5]) {
    if (int e = check(d)) return e;
    if (!d->started) return LINK_ERR_NOT_STARTED;
    int e = post(d, message, 0x100, {LINK_ERR_WRITE, LINK_ERR_QUEUE, LINK_ERR_WRITE, LINK_ERR_WRITE});
    // Only a full OutQueue is retried, once per ms up to tPatienceMs times. With patience 0, a
    // full queue fails at once and counts as lost.
    for (std::uint32_t waited = 0; e == LINK_ERR_QUEUE && waited < tPatienceMs; ++waited) {
        platform::clock::sleepFor(1);
        e = post(d, message, 0x100, {LINK_ERR_WRITE, LINK_ERR_QUEUE, LINK_ERR_WRITE, LINK_ERR_WRITE});
    }
    if (e != LINK_OK) ++tLostSends;
    return e;
}

// The slot must hold kind 0x100 with low byte 2 (full); three words are read from slot + 4, then
// the slot is freed.
int DspReadMessage(R44DrvDevice* d, std::uint32_t message[3]) {
    if (int e = check(d)) return e;
    std::uint32_t slot = cursor(d, kIn);
    if (slot == kNoQueue) return LINK_ERR_QUEUE;
    std::uint32_t flag = 0;
    if (readWord(d, slot, &flag, "ReadInQueueFlag error")) return LINK_ERR_QUEUE;
    if ((flag & 0xFF00) != 0x100 || (flag & 0xFF) != 2) return LINK_ERR_QUEUE;
    if (int e = retried(d, "ReadInQueuePacket error", true, [&] { return R44Drv_ReadMem(d, 3, slot + 4, message); }))
        return e;
    return consumeInSlot(d, slot);
}

// Takes the first free slot of this DSP. The 12th byte stays 0, so two names sharing their first
// 11 characters match the same event.
int DspOpenEvent(R44DrvDevice* d, const char* name, int* slot) {
    if (int e = check(d)) return e;
    if (!name || !slot) return LINK_ERR_EVENT;
    std::lock_guard lock(link().mutex);
    auto& slots = link().events[d->dspIndex];
    for (int i = 0; i < kEventSlots; ++i) {
        if (slots[i].used) continue;
        EventSlot s;
        s.used = true;
        s.event = std::make_shared<ManualEvent>();
        std::strncpy(s.name, name, 11);  // at most 11 characters, zero padded
        slots[i] = std::move(s);
        *slot = d->dspIndex * kEventSlots + i;
        return LINK_OK;
    }
    return LINK_ERR_EVENT;
}

int DspWaitEvent(R44DrvDevice* d, int slot) {
    if (int e = check(d)) return e;
    if (!d->started) return LINK_ERR_NOT_STARTED;
    if (!ownSlot(d, slot)) return LINK_ERR_HANDLE;
    // The shared_ptr is copied under the mutex, so the event outlives the wait even if DspMsgInit
    // clears the slot.
    std::shared_ptr<ManualEvent> ev;
    {
        std::lock_guard lock(link().mutex);
        ev = link().events[d->dspIndex][slot % kEventSlots].event;
    }
    if (!ev) return LINK_ERR_HANDLE;
    // A limited wait that also ends when the link stops or the DSP is reset.
    const std::stop_token wake = waitToken(d);
    // Unsigned tick subtraction keeps the limit right across a wrap of the tick counter.
    const std::uint32_t start = platform::clock::tickCount();
    for (;;) {
        if (ev->set.exchange(false)) return LINK_OK;
        if (d->stop || wake.stop_requested() || !d->started) return LINK_ERR_EVENT;
        if (platform::clock::tickCount() - start >= kEventWaitLimitMs) return LINK_ERR_EVENT;
        // The sleep ends early when the wake token is stopped by a reset or DspMsgDeInit.
        platform::clock::sleepFor(1, wake);
    }
}

// The 12-byte zero-padded name fills the first three words of a five-word packet of kind 0x200;
// every error after the flag read becomes LINK_ERR_EVENT.
int DspSignalEvent(R44DrvDevice* d, int slot) {
    if (int e = check(d)) return e;
    if (!d->started) return LINK_ERR_NOT_STARTED;
    if (!ownSlot(d, slot)) return LINK_ERR_HANDLE;
    std::uint32_t packet[5] = {};
    {
        std::lock_guard lock(link().mutex);
        auto& s = link().events[d->dspIndex][slot % kEventSlots];
        if (!s.used) return LINK_ERR_HANDLE;
        std::memcpy(packet, s.name, 12);
    }
    return post(d, packet, 0x200, {LINK_ERR_WRITE, LINK_ERR_EVENT, LINK_ERR_EVENT, LINK_ERR_EVENT});
}

// Reads the 12-byte name and sets the first registered slot with the same bytes; the slot is
// consumed whether or not one matched.
int DspReadEvent(R44DrvDevice* d) {
    if (int e = check(d)) return e;
    std::uint32_t slot = cursor(d, kIn);
    if (slot == kNoQueue) return LINK_ERR_EVENT;
    std::uint32_t flag = 0;
    if (readWord(d, slot, &flag, "ReadInQueueFlag error")) return LINK_ERR_EVENT;
    if ((flag & 0xFF00) != 0x200 || (flag & 0xFF) != 2) return LINK_ERR_EVENT;
    char name[12];
    if (int e = retried(d, "ReadInQueuePacket error", true, [&] { return R44Drv_ReadBytes(d, 12, slot + 4, name); }))
        return e;
    {
        std::lock_guard lock(link().mutex);
        for (auto& s : link().events[d->dspIndex]) {
            if (s.used && std::memcmp(s.name, name, 12) == 0) {
                s.event->set = true;
                break;
            }
        }  // a name nobody registered is dropped
    }
    return consumeInSlot(d, slot);
}

// Frees the slot by keeping the kind byte and clearing the full byte, e.g. flag 0x0302 becomes
// 0x0300. It makes no retries or resets, and text gets 40 bytes with no terminator added.
int DspReadDebugMessage(R44DrvDevice* d, char text[40]) {
    if (int e = check(d)) return e;
    std::uint32_t slot = cursor(d, kDbg);
    if (slot == kNoQueue) return LINK_ERR_NO_DEBUG;
    std::uint32_t flag = 0;
    if (R44Drv_ReadMem(d, 1, slot, &flag) != LINK_OK || (flag & 0xFF) != 2) return LINK_ERR_NO_DEBUG;
    if (int e = R44Drv_ReadBytes(d, 40, slot + 4, text)) return e;
    std::uint32_t freed = flag & 0xFF00;
    if (int e = R44Drv_WriteMem(d, 1, slot, &freed)) return e;
    std::uint32_t next = 0;
    if (int e = R44Drv_ReadMem(d, 1, slot + kDbgSlotSize - 4, &next)) return e;
    cursor(d, kDbg) = next;
    return LINK_OK;
}

// ---- console ------------------------------------------------------------

namespace {

// Accepts a DWORD of 1 (bytes 01 00 00 00) or the string "1" with trailing zeros stripped; a
// missing value or anything else leaves the console off.
bool consoleSwitchOn() {
    auto reg = platform::registry::current();
    if (!reg) return false;
    auto v = reg->value(platform::registry::Root::LocalMachine, "SoftWare\\QLD", "Console");
    if (!v) return false;
    if (v->type == platform::registry::ValueType::Dword && v->data.size() == 4) {
        return v->data[0] == 1 && v->data[1] == 0 && v->data[2] == 0 && v->data[3] == 0;
    }
    if (v->type == platform::registry::ValueType::String) {
        std::string s(v->data.begin(), v->data.end());
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s == "1";
    }
    return false;
}

// Every 10 ms, drains the debug queue of each started device, one line per message with the DSP
// index and local time, pausing 1 ms between lines; a stop request ends it within one sleep.
void consoleLoop(std::stop_token st) {
    auto& l = link();
    while (platform::clock::sleepFor(10, st)) {
        for (auto& d : l.devices) {
            if (!d.handle || !d.started) continue;
            char text[41] = {};
            while (!st.stop_requested() && DspReadDebugMessage(&d, text) == LINK_OK) {
                // The 41-byte buffer leaves room for this terminator after the 40 bytes read.
                text[40] = 0;
                auto t = platform::clock::localTime();
                char line[96];
                // The prefix is about 22 characters, so 96 bytes hold it and 40 characters of
                // text; snprintf cuts anything longer.
                std::snprintf(line, sizeof line, "DSP=%d tm=%02d:%02d:%02d-- %s", d.dspIndex, t.hour, t.minute,
                              t.second, text);
                l.console->writeLine(line);
                if (!platform::clock::sleepFor(1, st)) return;
            }
        }
    }
}

}  // namespace

void ConsoleOpen() {
    auto& l = link();
    // Opens only once; a call while the console is up does nothing.
    if (l.console || !consoleSwitchOn()) return;
    l.console = platform::console::open("R4400 Console", 80, 9999);
    l.consoleThread = std::jthread(consoleLoop);
}

// The thread is joined before the console is destroyed, since the loop writes to it.
void ConsoleClose() {
    auto& l = link();
    if (l.consoleThread.joinable()) {
        l.consoleThread.request_stop();
        l.consoleThread.join();
    }
    l.console.reset();
}

// True from ConsoleOpen until ConsoleClose joins the thread.
bool ConsoleRunning() { return link().consoleThread.joinable(); }

}  // namespace r44
