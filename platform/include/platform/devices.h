// Devices of outside drivers: interfaces of a device class listed in index
// order, devices opened by path, and control requests sent to them.
//
// The drivers themselves are providers registered in this process: a test
// registers a simulator directly; a demo or a C caller names a shared object
// in $DVR_DEVICE_PROVIDER, whose `dvr_device_provider_init` registers its
// providers when the first look-up happens. Without that variable the shared
// objects of an installed tree's drivers folder (dvrstation/devices beside
// the platform library) are loaded so; an empty one loads none. This header
// is all a library and a simulated driver share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::devices {

// The capture board driver's control requests (device type 0x22). The code is
// the one the driver speaks and is kept for logs.
enum class Request : std::uint32_t {
    ReadDsp = 0x222014,            // in: space, address, word count; out: words
    WriteDsp = 0x222018,           // in: space, address, word count, words
    VxdDspCount = 0x222040,        // out: 1 word, DSP count (legacy device)
    VxdSelectDsp = 0x222044,       // in: 1 word, DSP index (legacy device)
    ReadDspBytes = 0x222050,       // in: 0, address, byte count; out: bytes
    WriteDspBytes = 0x222054,      // in: 0, address, byte count, bytes
    SetMessageEvent = 0x222084,    // event: the event the driver sets on an interrupt
    ClearMessageEvent = 0x222094,  // the driver forgets the event
    GetPreviewMemory = 0x2220C0,   // out 128 bytes: word 1 host address (low), 2 size, 3 high
    LockBuffer = 0x2220C6,         // out: the host buffer to translate (direct output)
    GetBusAddress = 0x2220C8,      // out 128 bytes: word 0 bus address of the locked buffer
    GetDspCount = 0x2220CC,        // out 128 bytes: word 0 DSP count
    GetStreamMemory = 0x2220D0,    // out 128 bytes: word 1 host address (low), 2 size, 3 high
    GetBoardType = 0x2220D4,       // out 128 bytes: word 0 board type
};

// A readable name of a request ("READ_DSP"), "?" for an unknown code.
const char* requestName(Request r);

// An auto-reset event as a driver sees it: set by the driver, waited on and
// reset by its owner.
class Event {
public:
    void set();
    void reset();
    bool isSet();
    // Waits until set (and clears it) or until the time passed or a stop was
    // requested; true when it was set. The limit runs on platform::clock, so
    // that under a test clock the waiter is one of its sleepers.
    bool wait(std::chrono::milliseconds limit, std::stop_token stop = {});

private:
    std::mutex mutex_;
    std::vector<std::stop_source*> waiters_;  // a set ends their sleeps
    bool set_ = false;
};

// How a request ended. A request that would complete later (Pending) is a
// failure to every caller here: they rely on completion at once.
enum class Status { Done, Pending, Failed };

struct Call {
    Request request{};
    std::span<const std::uint8_t> in;
    std::span<std::uint8_t> out;
    std::shared_ptr<Event> event;  // SetMessageEvent only
    std::size_t returned = 0;      // bytes of `out` the driver filled
};

class Device {
public:
    virtual ~Device() = default;
    virtual Status control(Call& call) = 0;
};

class Provider {
public:
    virtual ~Provider() = default;
    // Device paths of the present interfaces of a class ("{GUID}"), in index
    // order.
    virtual std::vector<std::string> interfaces(std::string_view classGuid) = 0;
    // Opens a device by an interface path or a legacy name ("\\.\NAME");
    // nullptr when this provider has no such device.
    virtual std::unique_ptr<Device> open(std::string_view path) = 0;
};

void registerProvider(std::shared_ptr<Provider> provider);
void unregisterProvider(const std::shared_ptr<Provider>& provider);

// All providers' interfaces of the class, in registration then index order.
std::vector<std::string> interfaces(std::string_view classGuid);
// The first provider that knows the path opens it.
std::unique_ptr<Device> open(std::string_view path);

// Sends one request; true only when it completed at once.
bool control(Device& device, Call& call);

// Word helpers for the requests' little-endian buffers.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> w);
std::uint32_t wordAt(std::span<const std::uint8_t> bytes, std::size_t index);
void putWord(std::span<std::uint8_t> bytes, std::size_t index, std::uint32_t value);

}  // namespace platform::devices

extern "C" {
// What a provider's shared object exports.
typedef void (*dvr_device_provider_init_fn)(void);
}
