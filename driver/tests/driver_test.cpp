/*
 * Tests the driver's load, device-add and per-DSP init paths on a simulated machine. DriverEntry
 * builds the control device, its link and the settings, and DriverExit removes them.
 * tmmanPnpAddDevice fills up to 32 slots. tmmanInit builds the shared layout the DSP side finds,
 * and tmmanExit returns every pool byte. Failure cases arm a fault in a named kernel service and
 * check both the trace line and that nothing stays allocated.
 */
#include <gtest/gtest.h>

#include "dsp_managers.h"

namespace varnholt::test {
namespace {



// A machine whose "Parameters" trace to the ring, so that tests read the
// driver's trace.
struct Loaded {
    // A station with the given registry values plus ring tracing, so that traced() can read the
    // driver's lines.
    explicit Loaded(std::vector<k::RegistryValueDesc> values = {}) : s({}, withRingTrace(std::move(values))) {}
    k::Status enter() { return DriverEntry(&driver, kService); }
    Station s;
    k::DriverObject driver = driverNamed("Varnholt");
};

// Reads a DWORD value; returns nullopt when either the key or the value is missing.
std::optional<std::uint32_t> registryDword(const std::string& key, const char* name) {
    k::RegistryKey h;
    if (k::registryOpenKey(key, &h) != k::kSuccess) return std::nullopt;
    k::RegistryValue v;
    const k::Status st = k::registryQueryValue(h, name, &v);
    k::registryCloseKey(h);
    if (st != k::kSuccess) return std::nullopt;
    return v.dword;
}

TEST(DriverEntry, CreatesTheControlDeviceAndLinkAndWritesTheVersion) {
    Loaded l;
    ASSERT_EQ(l.enter(), k::kSuccess);
    TMManGlobal* g = tmmanGlobal();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->controlDevice->name, kControlDeviceName);
    EXPECT_EQ(g->controlDevice->type, kDeviceType);
    EXPECT_TRUE(g->controlDevice->flags & k::kDoBufferedIo);
    // Creating a second link under the same name collides, which shows the driver's link exists.
    EXPECT_EQ(k::createSymbolicLink(kControlLinkName, "\\Device\\Other"), k::kObjectNameCollision) << "linked";
    EXPECT_EQ(g->parametersPath, kParameters);
    EXPECT_TRUE(g->wdm110);
    EXPECT_EQ(g->dspSlotCount, 32u);
    EXPECT_EQ(g->clientSlotCount, 20u);
    EXPECT_EQ(g->dspCount.load(), 0u);
    // The driver records its version, 341, under Parameters when it loads.
    EXPECT_EQ(registryDword(kParameters, "ZRDecDriverVer"), 341u);
    EXPECT_EQ(g->settings.memorySize, 0x40000u);
    EXPECT_EQ(g->settings.mapSDRAM, 1u);
    EXPECT_EQ(l.driver.addDevice, &tmmanPnpAddDevice);
    DriverExit(&l.driver);
    EXPECT_EQ(tmmanGlobal(), nullptr);
    EXPECT_TRUE(l.driver.devices.empty());
    // Creating a link under that name now succeeds, so the driver removed its own; the test
    // deletes it again.
    EXPECT_EQ(k::createSymbolicLink(kControlLinkName, "\\Device\\Other"), k::kSuccess) << "the link went with it";
    k::deleteSymbolicLink(kControlLinkName);
}

TEST(DriverEntry, SettingsAreReadAndValuesThatWouldBreakKeepTheirDefaults) {
    struct Row {
        const char* name;
        std::uint32_t value;
        std::uint32_t Settings::*field;
        std::uint32_t expected;
        bool refused;
    };
    // In a refused row, expected holds the default. Zero or tiny values are refused as well as the
    // two very large counts.
    const Row rows[] = {
        {"MemorySize", 0x80000, &Settings::memorySize, 0x80000, false},
        {"MapSDRAM", 0, &Settings::mapSDRAM, 0, false},
        {"MMIOInterruptNumber", 27, &Settings::mmioInterruptNumber, 27, false},
        {"MailboxCount", 0, &Settings::mailboxCount, 64, true},
        {"MemorySize", 8, &Settings::memorySize, 0x40000, true},
        {"NameSpaceCount", 0x0AAAAAAB, &Settings::nameSpaceCount, 64, true},
        {"MemoryCount", 0x20000000, &Settings::memoryCount, 64, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Loaded l({parameter(r.name, r.value)});
        ASSERT_EQ(l.enter(), k::kSuccess);
        EXPECT_EQ(tmmanGlobal()->settings.*r.field, r.expected);
        char line[96];
        // The trace prints the value in hex, so the line is built with %x.
        std::snprintf(line, sizeof line, "tmman:DriverEntry:%s[%x]:OUT OF RANGE:FAIL\n", r.name, r.value);
        EXPECT_EQ(l.s.traced(line), r.refused);
        DriverExit(&l.driver);
    }
}

TEST(DriverEntry, FailuresAreTracedAndUndone) {
    {
        Loaded l;
        l.s.machine.armFault("createDevice");
        EXPECT_EQ(l.enter(), k::kUnsuccessful);
        // The failing service's status appears in the trace as hex.
        EXPECT_TRUE(l.s.traced("tmman:DriverEntryIoCreateDevice:FAIL[c000009a]\n"));
        EXPECT_EQ(tmmanGlobal(), nullptr);
    }
    {
        Loaded l;
        l.s.machine.armFault("createSymbolicLink");
        EXPECT_EQ(l.enter(), k::kUnsuccessful);
        EXPECT_TRUE(l.s.traced("tmman:DriverEntry:IoCreateSymbolicLink:FAIL[c000009a]\n"));
        // When the link fails, the control device created before it is deleted as well.
        EXPECT_TRUE(l.driver.devices.empty()) << "the control device is deleted";
        EXPECT_EQ(tmmanGlobal(), nullptr);
    }
    {
        // No key: every default stays, the driver loads.
        Loaded l({parameter("MemorySize", 0x80000)});
        // Without the key, the MemorySize value is never read, so the default 0x40000 stays.
        l.s.machine.armFault("registryCreateKey");
        ASSERT_EQ(l.enter(), k::kSuccess);
        EXPECT_EQ(tmmanGlobal()->settings.memorySize, 0x40000u);
        DriverExit(&l.driver);
    }
}

TEST(AddDevice, ClaimsSlotsInOrderRefusesTheThirtyThirdAndUnloadVisitsHoles) {
    Loaded l;
    ASSERT_EQ(l.enter(), k::kSuccess);
    TMManGlobal* g = tmmanGlobal();
    std::vector<k::DeviceObject*> physical;
    // 33 physical devices: one more than the 32 slots.
    for (int i = 0; i < 33; ++i) {
        k::DeviceObject* pdo;
        ASSERT_EQ(k::createDevice(nullptr, 0, "", kDeviceType, &pdo), k::kSuccess);
        physical.push_back(pdo);
    }
    for (std::uint32_t i = 0; i < 32; ++i) {
        ASSERT_EQ(tmmanPnpAddDevice(&l.driver, physical[i]), k::kSuccess);
        TMManDevice* d = g->dsps[i].load();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->dspNumber, i);
        EXPECT_EQ(d->pnpState, DEVICE_STATE_NEVERSTARTED);
        EXPECT_EQ(d->physicalDevice, physical[i]);
        EXPECT_EQ(physical[i]->attachedDevice, d->functionalDevice);
        EXPECT_TRUE(d->functionalDevice->flags & k::kDoPowerPagable);
    }
    EXPECT_EQ(g->dspCount.load(), 32u);
    // The 33rd add fails and leaves its physical device detached again.
    EXPECT_EQ(tmmanPnpAddDevice(&l.driver, physical[32]), k::kUnsuccessful);
    EXPECT_TRUE(l.s.traced("tmman:tmmanPnpAddDevice():No more empty device slots:FAIL\n"));
    EXPECT_EQ(physical[32]->attachedDevice, nullptr) << "detached again";
    EXPECT_EQ(l.driver.devices.size(), 33u) << "control device and 32 DSPs";
    // A hole in the slots (slot 3 emptied as a removal does): unload still
    // finds the devices after it.
    TMManDevice* third = g->dsps[3].exchange(nullptr);
    k::DeviceObject* thirdFdo = third->functionalDevice;
    k::detachDevice(third->lowerDevice);
    k::deleteDevice(thirdFdo);
    // Unload must still reach slots 4 to 31 past the hole.
    DriverExit(&l.driver);
    EXPECT_TRUE(l.driver.devices.empty());
    for (k::DeviceObject* pdo : physical) {
        EXPECT_EQ(pdo->attachedDevice, nullptr);
        k::deleteDevice(pdo);
    }
}

TEST(AddDevice, FailuresAreTracedAndLeaveNoSlot) {
    Loaded l;
    ASSERT_EQ(l.enter(), k::kSuccess);
    k::DeviceObject* pdo;
    ASSERT_EQ(k::createDevice(nullptr, 0, "", kDeviceType, &pdo), k::kSuccess);
    l.s.machine.armFault("createDevice");
    // A failed createDevice returns insufficient resources and a failed attach returns
    // unsuccessful; neither leaves a slot, a count or a device behind.
    EXPECT_EQ(tmmanPnpAddDevice(&l.driver, pdo), k::kInsufficientResources);
    EXPECT_TRUE(l.s.traced("tmman:tmmanPnpAddDevice() IoCreateDevice:FAIL[c000009a]\n"));
    l.s.machine.armFault("attachDeviceToDeviceStack");
    EXPECT_EQ(tmmanPnpAddDevice(&l.driver, pdo), k::kUnsuccessful);
    EXPECT_TRUE(l.s.traced("tmman:tmmanPnpAddDevice():IoAttachDeviceToDeviceStack:FAIL\n"));
    EXPECT_EQ(tmmanGlobal()->dspCount.load(), 0u);
    EXPECT_EQ(tmmanGlobal()->dsps[0].load(), nullptr);
    EXPECT_EQ(l.driver.devices.size(), 1u);
    DriverExit(&l.driver);
    k::deleteDevice(pdo);
}

// A loaded driver with one added DSP device on the station's board.
struct OneDsp : Loaded {
    OneDsp() {
        EXPECT_EQ(enter(), k::kSuccess);
        EXPECT_EQ(k::createDevice(nullptr, 0, "", kDeviceType, &pdo), k::kSuccess);
        EXPECT_EQ(tmmanPnpAddDevice(&driver, pdo), k::kSuccess);
    }
    ~OneDsp() {
        DriverExit(&driver);
        k::deleteDevice(pdo);
    }
    std::size_t initLines() {
        std::size_t n = 0;
        // Counts the trace lines that begin with tmman:tmmanInit:, the prefix of its failure
        // traces.
        for (const auto& line : s.traceLines()) n += line.rfind("tmman:tmmanInit:", 0) == 0;
        return n;
    }
    k::DeviceObject* pdo = nullptr;
};

TEST(TmmanInit, BuildsWhatTheDspSideFindsAndExitReturnsEverything) {
    OneDsp o;
    // Baseline taken before init, so that exit can be checked against it.
    const std::size_t bytes = o.s.machine.poolBytes(kPoolTag), blocks = o.s.machine.poolBlocks(kPoolTag);
    TMManDevice* d = tmmanInit(0, o.s.parameters());
    ASSERT_NE(d, nullptr);
    // 268 bytes plus 24 and 8 bytes each for a count of 64: 268 + 1536 + 512 = 2316.
    EXPECT_EQ(d->sharedDataSize, 268u + 24 * 64 + 8 * 64);
    EXPECT_EQ(d->memoryBlockSize, 0x40000u);
    // The hardware layer's block starts 220 bytes into the shared data.
    EXPECT_EQ(d->halShared, d->sharedData + 220);
    sim::TmmanLayout layout;
    // The layout is filled from the device's DSP-side addresses; the DSP model must then find each
    // named memory at the address the host recorded.
    layout.halShared = static_cast<std::uint32_t>(d->halSharedDsp);
    layout.nameSpace = static_cast<std::uint32_t>(d->nameSpaceSharedDsp);
    layout.nameCount = 64;
    layout.memoryShared = static_cast<std::uint32_t>(d->memorySharedDsp);
    layout.memoryBlock = static_cast<std::uint32_t>(d->memoryBlockDsp);
    layout.eventCount = 16;
    sim::DspCore core(o.s.board);
    sim::TmmanDsp dsp(core, layout);
    EXPECT_EQ(dsp.findMemory("TMManVIntr"), std::optional<std::uint32_t>(d->vintrSharedDsp));
    EXPECT_EQ(dsp.findMemory("TMManChannel"), std::optional<std::uint32_t>(d->channelSharedDsp));
    EXPECT_EQ(dsp.findMemory("TMManEvent"), std::optional<std::uint32_t>(d->eventSharedDsp));
    // There is no client yet, so noClient is signalled, and a clean init traces nothing.
    EXPECT_TRUE(d->noClient.signalled());
    EXPECT_EQ(o.initLines(), 0u);
    tmmanExit(0);
    // tmmanExit clears hal and returns every pool byte and block.
    EXPECT_EQ(d->hal, nullptr);
    EXPECT_EQ(o.s.machine.poolBytes(kPoolTag), bytes);
    EXPECT_EQ(o.s.machine.poolBlocks(kPoolTag), blocks);
}

TEST(TmmanInit, EveryFailureIsTracedAndUndone) {
    struct Row {
        const char* service;
        std::uint32_t nth;
        const char* trace;
    };
    const Row rows[] = {
        {"allocateContiguous", 1, "tmman:tmmanInit:MmAllocateContiguousMemory:SharedData:FAIL\n"},
        {"allocateContiguous", 2, "tmman:tmmanInit:MmAllocateContiguousMemory:MemoryBlock:FAIL\n"},
        {"mapIoSpace", 1, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.service);
        OneDsp o;
        const std::size_t bytes = o.s.machine.poolBytes(kPoolTag);
        o.s.machine.armFault(r.service, r.nth);
        EXPECT_EQ(tmmanInit(0, o.s.parameters()), nullptr);
        if (r.trace) {
            EXPECT_TRUE(o.s.traced(r.trace));
        }
        EXPECT_GE(o.initLines(), 1u);
        EXPECT_EQ(o.s.machine.poolBytes(kPoolTag), bytes);
    }
    // Each pool allocation in turn fails: traced, undone, and the next try
    // builds everything.
    std::uint32_t failures = 0;
    // Fails pool allocation n for n = 1, 2, ... until init succeeds without reaching the fault.
    // Each failed run must trace, free everything, and let a retry without the fault build the
    // device.
    for (std::uint32_t nth = 1; nth < 400; ++nth) {
        OneDsp o;
        const std::size_t bytes = o.s.machine.poolBytes(kPoolTag);
        o.s.machine.armFault("poolAllocate", nth);
        TMManDevice* d = tmmanInit(0, o.s.parameters());
        o.s.machine.clearFaults();
        if (d) {
            tmmanExit(0);
            EXPECT_EQ(o.s.machine.poolBytes(kPoolTag), bytes);
            break;
        }
        ++failures;
        EXPECT_GE(o.initLines(), 1u) << nth;
        EXPECT_EQ(o.s.machine.poolBytes(kPoolTag), bytes) << nth;
        // With the faults cleared, the same slot initializes and is exited again.
        EXPECT_NE(tmmanInit(0, o.s.parameters()), nullptr) << nth;
        tmmanExit(0);
    }
    // At least 10 pool allocations are tried and failed before the loop breaks.
    EXPECT_GE(failures, 10u) << "every manager allocates";
}

}  // namespace
}  // namespace varnholt::test
