// A whole simulated machine for the driver's life cycle and client
// requests: boards reported by the bus with their resources, the driver
// loaded through the I/O manager, and processes that open the control
// device and send requests with buffers in their own memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "board_resources.h"
#include "dsp_managers.h"
#include "platform/kernel_io.h"
#include "requests.h"

namespace varnholt::test {

// Returns nullopt when the key cannot be opened or the value query fails. The key is closed before
// the query status is checked, so it is closed on both of those paths.
inline std::optional<std::uint32_t> registryDword(const std::string& key, const char* name) {
    k::RegistryKey h;
    if (k::registryOpenKey(key, &h) != k::kSuccess) return std::nullopt;
    k::RegistryValue v;
    const k::Status st = k::registryQueryValue(h, name, &v);
    k::registryCloseKey(h);
    if (st != k::kSuccess) return std::nullopt;
    return v.dword;
}

// The members are built in declaration order: the clock first, then the machine from the registry
// values. The constructor then installs the clock, creates the boards on that machine, loads the
// driver and reports each board to the bus. pdos[i] therefore belongs to boards[i], and every
// per-board helper takes that same index. The destructor undoes these steps in reverse.
struct Rig {
    // By default there is one board, boardNumber(0). When ringTrace is true, the registry values
    // pass through withRingTrace before the machine is described.
    explicit Rig(std::vector<sim::BoardDesc> descs = {boardNumber(0)}, std::vector<k::RegistryValueDesc> values = {},
                 bool ringTrace = true)
        : machine(makeDesc(ringTrace ? withRingTrace(std::move(values)) : std::move(values))) {
        clock.setAutoAdvance(true);
        // The clock is installed process-wide, so the destructor must uninstall it once the driver
        // and boards are gone.
        platform::clock::install(&clock);
        for (const auto& d : descs) boards.push_back(std::make_unique<sim::DisplayBoard>(machine, d));
        k::Status st;
        driver = k::loadDriver("Varnholt", DriverEntry, &st);
        // A failed load is only an expectation failure, so construction still continues with
        // whatever driver pointer came back.
        EXPECT_EQ(st, k::kSuccess);
        // The same resource list is passed as both resource arguments of the reported device.
        for (const auto& b : boards) pdos.push_back(k::pnp::reportDevice(resourcesOf(b->desc()), resourcesOf(b->desc())));
    }
    ~Rig() {
        // Each board's DSP program is cleared before the driver is unloaded and before the boards
        // are destroyed.
        for (auto& b : boards) b->setProgram(nullptr);
        // unload() nulls driver, so a test that already unloaded is not unloaded a second time.
        if (driver) unload();
        boards.clear();
        platform::clock::install(nullptr);
    }
    static k::MachineDesc makeDesc(std::vector<k::RegistryValueDesc> registry) {
        return BootedDriver::desc(std::move(registry));
    }
    // AddDevice and start for board i.
    k::Status add(std::size_t i) { return k::pnp::addDevice(driver, pdos[i]); }
    k::Status start(std::size_t i) { return k::pnp::start(pdos[i]); }
    // start is sent only after a successful add, and the first failing status is returned. For
    // example, if add returns an error, start is never attempted.
    k::Status bringUp(std::size_t i) {
        k::Status st = add(i);
        return st == k::kSuccess ? start(i) : st;
    }
    k::Status send(std::size_t i, k::PnpMinor minor) { return k::pnp::send(pdos[i], minor); }
    TMManDevice* device(std::uint32_t n) { return tmmanGlobal()->dsps[n].load(); }
    void unload() {
        for (auto& b : boards) {
            b->setProgram(nullptr);
        }
        k::unloadDriver(driver);
        driver = nullptr;
    }
    // This matches a substring, so a partial line also counts as traced.
    bool traced(const std::string& line) {
        const char *older, *start;
        std::uint32_t olderLength, position;
        debugGetHostBuffer(&older, &olderLength, &start, &position);
        // The older part may be null. Joining it with the current part up to position lets the
        // search also see text that lies across the join.
        const std::string all = std::string(older ? older : "", olderLength) + std::string(start, position);
        return all.find(line) != std::string::npos;
    }

    platform::clock::TestClock clock;
    k::Machine machine;
    std::vector<std::unique_ptr<sim::DisplayBoard>> boards;
    k::DriverObject* driver = nullptr;
    std::vector<k::DeviceObject*> pdos;
};

// A process with the control device open and a request buffer in its memory.
struct Proc {
    // The buffer and the open handle are created inside this process's scope, so both belong to
    // it. Any failure to open is kept in openStatus rather than aborting the constructor.
    explicit Proc(std::uint32_t id) : process(id) {
        k::ProcessScope scope(&process);
        buffer = static_cast<std::uint32_t*>(process.allocate(0x9000));
        openStatus = k::openDevice(kControlLinkName, &handle);
    }
    ~Proc() { close(); }
    // Calling close again is harmless, because a handle of 0 means nothing is open.
    void close() {
        if (!handle) return;
        k::ProcessScope scope(&process);
        k::closeDevice(handle);
        handle = 0;
    }
    // Sends words (word 0 first) in a buffer of `length` bytes; the IRP status.
    k::Status call(std::uint32_t code, std::vector<std::uint32_t> in, std::uint32_t length = 0,
                   std::uint32_t* returned = nullptr) {
        k::ProcessScope scope(&process);
        // When no length is given, it is the larger of the input size and 64, widened to the
        // request's shape when known. For example, 3 words give 12 bytes, which become 64; a shape
        // with input 0x80 and reply 0x100 makes it 0x100. Any length must fit the 0x9000-byte
        // buffer.
        if (!length) {
            const RequestShape* shape = requestShape(code);
            length = std::max<std::uint32_t>(static_cast<std::uint32_t>(in.size() * 4), 64);
            if (shape) length = std::max({length, shape->input, shape->reply});
        }
        // The whole length is cleared so that words not given read 0, not whatever the previous
        // call left behind.
        std::memset(buffer, 0, length);
        if (!in.empty()) std::memcpy(buffer, in.data(), in.size() * 4);
        std::uint32_t got = 0;
        // Input and output share one buffer, so the reply overwrites the request words that word()
        // then reads.
        const k::Status st = k::deviceIoControl(handle, code, buffer, length, buffer, length, &got);
        if (returned) *returned = got;
        return st;
    }
    std::uint32_t word(int i) const { return buffer[i]; }
    // Opens DSP n; its handle (0 when refused).
    std::uint32_t openDsp(std::uint32_t n) {
        // The status of the call is ignored. Success is judged only by reply word 0 being 0, and
        // the handle is then taken from word 2.
        call(kIoctlDSPOpen, {0, n});
        return word(0) == 0 ? word(2) : 0;
    }
    // A data request with a direct buffer.
    k::Status direct(std::uint32_t code, std::vector<std::uint32_t> in, void* data, std::uint32_t length,
                     std::uint32_t* returned = nullptr) {
        k::ProcessScope scope(&process);
        // Unlike call, nothing is cleared, and the input length is exactly the words given. The
        // reply goes to data, which should be memory from allocate so that it lies in this
        // process.
        if (!in.empty()) std::memcpy(buffer, in.data(), in.size() * 4);
        std::uint32_t got = 0;
        const k::Status st =
            k::deviceIoControl(handle, code, buffer, static_cast<std::uint32_t>(in.size() * 4), data, length, &got);
        if (returned) *returned = got;
        return st;
    }
    void* allocate(std::size_t bytes) {
        k::ProcessScope scope(&process);
        return process.allocate(bytes);
    }

    k::Process process;
    std::uint32_t* buffer = nullptr;
    std::uint32_t handle = 0;
    k::Status openStatus = 0;
};

}  // namespace varnholt::test
