/*
 * Plug-and-play and power tests of the driver, run through a Rig that holds simulated boards,
 * their PDOs and the registry values a test supplies. bringUp adds and starts a device, send
 * delivers one PnP minor request, and Proc acts as a user process issuing ioctls. The tests check
 * how registry settings are bounded, what each start reserves and maps per DSP, and that failed
 * starts undo everything. They also check how stop, remove and power requests move the device
 * state and always reach the bus driver below. Global driver state is read through tmmanGlobal()
 * after each Rig is built.
 */
#include <gtest/gtest.h>

#include <thread>

#include "rig.h"

namespace varnholt::test {
namespace {

TEST(StartDevice, ReservationWindowsAndCountsFollowTheConfiguredCount) {
    struct Row {
        const char* what;
        std::optional<std::uint32_t> configured;
        std::vector<k::Status> starts;
        std::uint64_t reservation;
        std::uint32_t memMode, dspCount;
    };
    // A missing or zero ZRDecDspCount is treated as one DSP. With 1 configured and two boards, the
    // second start is refused for lack of resources. The registry still records two DSPs, with
    // ZRDecMemMode 0.
    const Row rows[] = {
        {"missing, one DSP", std::nullopt, {k::kSuccess}, 0x801000, 1, 1},
        {"0 counts as 1", 0, {k::kSuccess}, 0x801000, 1, 1},
        {"1, a second DSP", 1, {k::kSuccess, k::kInsufficientResources}, 0x801000, 0, 2},
        {"2, two DSPs", 2, {k::kSuccess, k::kSuccess}, 0xCE0000, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<k::RegistryValueDesc> values;
        // Only rows that configure a count put ZRDecDspCount in the registry, so the missing case
        // really has no value.
        if (row.configured) values.push_back(parameter("ZRDecDspCount", *row.configured));
        std::vector<sim::BoardDesc> boards;
        for (std::size_t i = 0; i < row.starts.size(); ++i) boards.push_back(boardNumber(static_cast<int>(i)));
        Rig rig(boards, values);
        for (std::size_t i = 0; i < row.starts.size(); ++i) EXPECT_EQ(rig.bringUp(i), row.starts[i]) << i;
        TMManGlobal* g = tmmanGlobal();
        EXPECT_EQ(g->reservationBytes, row.reservation);
        EXPECT_EQ(registryDword(kParameters, "ZRDecMemMode"), row.memMode);
        EXPECT_EQ(registryDword(kParameters, "ZRDecDspCount"), row.dspCount);
        for (std::size_t i = 0; i < row.starts.size(); ++i) {
            TMManDevice* d = rig.device(static_cast<std::uint32_t>(i));
            ASSERT_NE(d, nullptr);
            const bool ok = row.starts[i] == k::kSuccess;
            // A start that fails must leave neither the core nor the windows behind.
            EXPECT_EQ(d->coreHeld, ok) << "a refused start undoes its core";
            EXPECT_EQ(d->hasWindows, ok);
            if (!ok) continue;
            // Window A of DSP i lies at (i+1)*0x4E0000-0xE0000 in the reservation: 0x400000 for
            // DSP 0 and 0x8E0000 for DSP 1. Window B follows 0xE0000 later. Kernel and bus
            // addresses keep the same offsets.
            const std::uint64_t a = (i + 1) * 0x4E0000 - 0xE0000;
            EXPECT_EQ(d->windowAKernel - g->reservation, static_cast<std::ptrdiff_t>(a));
            EXPECT_EQ(d->windowABus, g->reservationBus + a);
            EXPECT_EQ(d->windowBKernel - d->windowAKernel, 0xE0000);
            EXPECT_EQ(d->windowBBus - d->windowABus, 0xE0000u);
            EXPECT_LE(a + kVdBytes, g->reservationBytes) << "Vd inside the reservation";
        }
    }
    // Two DSPs reserve 2*0x4E0000+0x320000 = 0xCE0000, and three follow the same form. One DSP
    // gets 0x801000 rather than the 0x800000 that form would give.
    EXPECT_EQ(reservationSize(1), 0x801000u);
    EXPECT_EQ(reservationSize(3), 3u * 0x4E0000 + 0x320000);
}

// Counts whose tables would wrap 32 bits, or not fit the memory block they
// are carved from, and interrupt numbers past the register's 32 bits keep
// their defaults with the range trace; values up to each bound are taken,
// and the start either succeeds or fails cleanly with what it could place.
TEST(StartDevice, TableCountsAndTheInterruptNumberAreBoundedBeforeAnythingIsSized) {
    struct Row {
        const char* name;
        std::uint32_t value;
        std::uint32_t Settings::*field;
        bool taken;
        bool starts;  // with the value taken (the defaults start)
    };
    // The block is 0x40000 bytes; 0x3FFF0 follow its first header.
    const Row rows[] = {
        {"MailboxCount", 1, &Settings::mailboxCount, true, true},
        {"MailboxCount", 0x100, &Settings::mailboxCount, true, true},
        {"MailboxCount", 0xFFF, &Settings::mailboxCount, true, false},  // 2 x 0xFFF x 32 + 24 fits alone
        {"MailboxCount", 0x1000, &Settings::mailboxCount, false, true},
        {"MailboxCount", 0x04000000, &Settings::mailboxCount, false, true},  // 2^32 / 64
        {"MailboxCount", 0x08000000, &Settings::mailboxCount, false, true},  // 2^32 / 32
        {"MailboxCount", 0x80000000, &Settings::mailboxCount, false, true},
        {"MailboxCount", 0xFFFFFFFF, &Settings::mailboxCount, false, true},
        {"VIntrCount", 0x40, &Settings::vintrCount, true, true},
        {"VIntrCount", 0x3FFF, &Settings::vintrCount, true, false},
        {"VIntrCount", 0x4000, &Settings::vintrCount, false, true},
        {"VIntrCount", 0x10000000, &Settings::vintrCount, false, true},  // 2^32 / 16
        {"VIntrCount", 0x10000001, &Settings::vintrCount, false, true},
        {"VIntrCount", 0xFFFFFFFF, &Settings::vintrCount, false, true},
        {"EventCount", 0x40, &Settings::eventCount, true, true},
        {"EventCount", 0x3FFF, &Settings::eventCount, true, false},
        {"EventCount", 0x4000, &Settings::eventCount, false, true},
        {"EventCount", 0x10000000, &Settings::eventCount, false, true},
        {"EventCount", 0x10000001, &Settings::eventCount, false, true},
        {"EventCount", 0xFFFFFFFF, &Settings::eventCount, false, true},
        {"MMIOInterruptNumber", 0, &Settings::mmioInterruptNumber, true, true},
        {"MMIOInterruptNumber", 31, &Settings::mmioInterruptNumber, true, true},
        {"MMIOInterruptNumber", 32, &Settings::mmioInterruptNumber, false, true},
        {"MMIOInterruptNumber", 33, &Settings::mmioInterruptNumber, false, true},
        {"MMIOInterruptNumber", 0x80000000, &Settings::mmioInterruptNumber, false, true},
        {"MMIOInterruptNumber", 0xFFFFFFFF, &Settings::mmioInterruptNumber, false, true},
        // Slot tables of channels, messages and SG buffers: no more than the
        // 0xFFFF handles can be filled.
        {"ChannelCount", 0, &Settings::channelCount, true, true},
        {"ChannelCount", 0xFFFF, &Settings::channelCount, true, true},
        {"ChannelCount", 0x10000, &Settings::channelCount, false, true},
        {"ChannelCount", 0x20000000, &Settings::channelCount, false, true},  // 2^32 / 8
        {"ChannelCount", 0x80000000, &Settings::channelCount, false, true},
        {"ChannelCount", 0xFFFFFFFF, &Settings::channelCount, false, true},
        {"MessageCount", 0, &Settings::messageCount, true, true},
        {"MessageCount", 0xFFFF, &Settings::messageCount, true, true},
        {"MessageCount", 0x10000, &Settings::messageCount, false, true},
        {"MessageCount", 0x20000000, &Settings::messageCount, false, true},
        {"MessageCount", 0x80000000, &Settings::messageCount, false, true},
        {"MessageCount", 0xFFFFFFFF, &Settings::messageCount, false, true},
        {"SGBufferCount", 0, &Settings::sgbufferCount, true, true},
        {"SGBufferCount", 0xFFFF, &Settings::sgbufferCount, true, true},
        {"SGBufferCount", 0x10000, &Settings::sgbufferCount, false, true},
        {"SGBufferCount", 0x20000000, &Settings::sgbufferCount, false, true},
        {"SGBufferCount", 0x80000000, &Settings::sgbufferCount, false, true},
        {"SGBufferCount", 0xFFFFFFFF, &Settings::sgbufferCount, false, true},
        // Taken, since nothing is sized wrongly from them, but the start
        // cannot place its tables with them and fails cleanly.
        {"MemorySize", 0x1F, &Settings::memorySize, false, true},
        {"MemorySize", 0x20, &Settings::memorySize, true, false},
        {"MemorySize", 0x1000, &Settings::memorySize, true, false},
        {"VIntrCount", 0, &Settings::vintrCount, true, false},
        {"NameSpaceCount", 0, &Settings::nameSpaceCount, true, false},
        {"MemoryCount", 0, &Settings::memoryCount, true, false},
    };
    // Each row gets a fresh Rig with only its one value set. The stored setting must be the value
    // when taken and the default otherwise. The OUT OF RANGE line, formatted with the value in
    // hex, must appear exactly when the value is refused.
    const Settings defaults;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.value));
        Rig rig({boardNumber(0)}, {parameter(r.name, r.value)});
        const Settings& set = tmmanGlobal()->settings;
        // The pointer to member picks out the one field the row is about.
        EXPECT_EQ(set.*r.field, r.taken ? r.value : defaults.*r.field);
        char line[96];
        std::snprintf(line, sizeof line, "tmman:DriverEntry:%s[%x]:OUT OF RANGE:FAIL\n", r.name, r.value);
        EXPECT_EQ(rig.traced(line), !r.taken);
        const k::Status st = rig.bringUp(0);
        EXPECT_EQ(st == k::kSuccess, r.starts);
        TMManDevice* d = rig.device(0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->coreHeld, r.starts) << "a refused start undoes its core";
        // A refused start reports kDeviceNotConnected through the tmmanInit failure and gives its
        // core back.
        if (!r.starts) {
            EXPECT_EQ(st, k::kDeviceNotConnected) << std::hex << st;
            EXPECT_TRUE(rig.traced("tmmanPnpStartDevice:tmmanInit:FAIL\n"));
            continue;
        }
        if (st != k::kSuccess) continue;  // failed above; its core is gone
        // A successful start keeps the peer interrupt below 32, so raising the doorbell sets a bit
        // within the register.
        EXPECT_LT(d->hal->peerInterrupt, 32u);
        EXPECT_EQ(halGenerateInterrupt(d->hal), statusSuccess) << "the doorbell is one of the register's bits";
    }
}

TEST(StartDevice, DirectBoardGetsItsResourcesAndSettings) {
    sim::BoardDesc b = boardNumber(0);
    b.xioPhysical = 0xC9000000;
    b.xioBytes = 0x100000;
    const std::string key = std::string(kParameters) + "\\Device0";
    // Per-device values come from the Device0 subkey under the parameters key.
    Rig rig({b}, {{key, "TM32DramLen", 0x200000, {}}, {key, "TM32StartOffset", 0x100, {}}});
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    TMManDevice* d = rig.device(0);
    HalObject* hal = d->hal;
    EXPECT_FALSE(hal->behindBridge);
    EXPECT_EQ(hal->sdramPhysical, b.sdramPhysical);
    EXPECT_EQ(hal->mmioPhysical, b.mmioPhysical);
    EXPECT_EQ(hal->xioPhysical, b.xioPhysical);
    EXPECT_EQ(hal->tmDeviceVendorId, 0x54051131u);
    EXPECT_EQ(hal->tmSubsystemId, b.subsystem);
    EXPECT_EQ(hal->tmClassRevisionId, b.classRevision);
    EXPECT_EQ(hal->interruptVector, b.vector);
    EXPECT_EQ(hal->tm32DramLen, 0x200000u);
    // The C limit offset is the DRAM length read from the registry less 0x10000: 0x200000 gives
    // 0x1F0000.
    EXPECT_EQ(hal->tm32DramCLimitOffset, 0x1F0000u) << "follows the length read";
    EXPECT_EQ(hal->tm32StartOffset, 0x100u);
    EXPECT_EQ(d->pnpState, DEVICE_STATE_STARTED);
}

TEST(StartDevice, BridgedBoardIsReachedThroughItsBridge) {
    sim::BoardDesc b = boardNumber(0, sim::BridgeKind::Dec);
    const std::string key = std::string(kParameters) + "\\Device0";
    // SystemBaseAddress and SDRAMSize are read from the device's subkey and only matter because
    // the board sits behind a bridge.
    Rig rig({b}, {{key, "SystemBaseAddress", 0x80000000, {}}, {key, "SDRAMSize", 0x200000, {}}});
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    HalObject* hal = rig.device(0)->hal;
    EXPECT_TRUE(hal->behindBridge);
    EXPECT_EQ(hal->bridgeDeviceVendorId, 0x00461011u);
    EXPECT_EQ(hal->tmDeviceVendorId, 0x54051131u);
    EXPECT_EQ(hal->bridgeSdramPhysical, b.sdramPhysical);
    EXPECT_EQ(hal->bridgeMmioPhysical, b.mmioPhysical);
    EXPECT_EQ(hal->sdramLength, 0x200000u) << "SDRAMSize caps the length behind a bridge";
    EXPECT_EQ(hal->systemBaseAddress, 0x80000000u);
    // The address handed to the DSP for the shared data is its physical address plus the
    // configured system base.
    EXPECT_EQ(rig.device(0)->sharedAddress, k::physicalAddressOf(rig.device(0)->sharedData) + 0x80000000u);
}

TEST(StartDevice, FailuresAreTracedAndLeaveNothing) {
    struct Row {
        const char* what;
        const char* fault;
        k::Status status;
        const char* trace;
    };
    const Row rows[] = {
        {"no board answers", "", k::kDeviceNotConnected, "tmmanPnpStartDevice:No TriMedia Device Found:FAIL\n"},
        {"core", "allocateContiguous", k::kDeviceNotConnected, "tmmanPnpStartDevice:tmmanInit:FAIL\n"},
        {"reservation", "allocateCommonBuffer", k::kInsufficientResources, "AllocateCommonBuffer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        // An empty fault name marks the row that arms nothing. Instead, the PDO reports board 3's
        // resources, so no matching board is found at start.
        if (!*row.fault) {
            // The bus reports other windows than the board's own.
            sim::BoardDesc other = boardNumber(3);
            rig.pdos[0] = k::pnp::reportDevice(resourcesOf(other), resourcesOf(other));
        }
        ASSERT_EQ(rig.add(0), k::kSuccess);
        // Pool bytes and connected interrupts are taken after the add, so only what the start
        // itself took must be returned.
        const std::size_t pool = rig.machine.poolBytes(kPoolTag);
        const std::size_t interrupts = k::connectedInterrupts();
        if (*row.fault) rig.machine.armFault(row.fault);
        EXPECT_EQ(rig.start(0), row.status);
        // Faults are cleared right after the start so the checks and teardown below run normally.
        rig.machine.clearFaults();
        EXPECT_TRUE(rig.traced(row.trace));
        TMManDevice* d = rig.device(0);
        EXPECT_FALSE(d->coreHeld);
        EXPECT_EQ(d->pnpState, DEVICE_STATE_NEVERSTARTED);
        EXPECT_EQ(rig.machine.poolBytes(kPoolTag), pool) << "ledger balanced";
        EXPECT_EQ(k::connectedInterrupts(), interrupts) << "interrupt disconnected";
        if (row.status == k::kInsufficientResources) {
            // When the reservation cannot be made, the registry records zero DSPs.
            EXPECT_EQ(registryDword(kParameters, "ZRDecDspCount"), 0u);
        }
    }
}

TEST(Power, WakingResetsTheDspAndEveryRequestGoesDown) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    // The log is cleared after bringUp so that only writes made by the power transitions are
    // counted.
    rig.machine.clearRegisterLog();
    ASSERT_EQ(k::pnp::setSystemPower(rig.pdos[0], 4), k::kSuccess);   // to sleep
    auto resets = [&] {
        int n = 0;
        for (const auto& a : rig.machine.registerLog())
            if (a.write && a.physical == rig.boards[0]->desc().mmioPhysical + mmio::RESET && a.value == 5) ++n;
        return n;
    };
    EXPECT_EQ(resets(), 0) << "falling asleep leaves the DSP";
    ASSERT_EQ(k::pnp::setSystemPower(rig.pdos[0], 1), k::kSuccess);   // waking
    EXPECT_EQ(resets(), 1);
    EXPECT_EQ(rig.device(0)->systemPowerState, 1u);
    EXPECT_TRUE(rig.traced("tmman:tmmanPower() SystemPower PowerSystemSleeping3 -> PowerSystemWorking\n"));
    int powers = 0;
    // Both system power requests, to sleep and to waking, must be passed to the bus driver.
    for (const auto& [major, minor] : k::pnp::busLog(rig.pdos[0])) powers += major == k::kMjPower;
    EXPECT_EQ(powers, 2);
}

TEST(Pnp, StopAndRemoveSequences) {
    using M = k::PnpMinor;
    struct Step {
        M minor;
        k::Status status;
        std::uint32_t state;  // after the step; 99: the device is gone
        bool core;
    };
    struct Row {
        const char* what;
        std::vector<Step> steps;
    };
    // A state of 99 marks a step after which the device object is gone.
    const Row rows[] = {
        {"query stop, cancel",
         {{k::kMnQueryStopDevice, 0, DEVICE_STATE_STOPPENDING, true}, {k::kMnCancelStopDevice, 0, DEVICE_STATE_STARTED, true}}},
        {"query stop, stop, no restart",
         {{k::kMnQueryStopDevice, 0, DEVICE_STATE_STOPPENDING, true},
          {k::kMnStopDevice, 0, DEVICE_STATE_STOPPED, false},
          {k::kMnStartDevice, 0, DEVICE_STATE_STOPPED, false},
          {k::kMnRemoveDevice, 0, 99, false}}},
        {"query remove, cancel",
         {{k::kMnQueryRemoveDevice, 0, DEVICE_STATE_REMOVEPENDING, true},
          {k::kMnCancelRemoveDevice, 0, DEVICE_STATE_STARTED, true}}},
        {"query remove, remove", {{k::kMnQueryRemoveDevice, 0, DEVICE_STATE_REMOVEPENDING, true}, {k::kMnRemoveDevice, 0, 99, false}}},
        {"remove while started", {{k::kMnRemoveDevice, 0, 99, false}}},
        {"stop without query is passed down", {{k::kMnStopDevice, 0, DEVICE_STATE_STARTED, true}}},
        {"cancel without query", {{k::kMnCancelRemoveDevice, 0, DEVICE_STATE_STARTED, true}}},
        {"surprise removal passed down", {{k::kMnSurpriseRemoval, 0, DEVICE_STATE_STARTED, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        ASSERT_EQ(rig.bringUp(0), k::kSuccess);
        for (const Step& s : row.steps) {
            SCOPED_TRACE(pnpMinorName(s.minor));
            EXPECT_EQ(rig.send(0, s.minor), s.status);
            TMManDevice* d = rig.device(0);
            if (s.state == 99) {
                EXPECT_EQ(d, nullptr);
                // Once the device is removed, the global DSP count returns to zero.
                EXPECT_EQ(tmmanGlobal()->dspCount.load(), 0u);
                continue;
            }
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->pnpState, s.state);
            EXPECT_EQ(d->coreHeld, s.core);
        }
        // Every request reached the bus driver below.
        EXPECT_EQ(k::pnp::busLog(rig.pdos[0]).size(), row.steps.size() + 1);
    }
}

TEST(Pnp, QueryRemoveIsRefusedWhileAClientHoldsTheDsp) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    const std::uint32_t h = a.openDsp(0);
    ASSERT_NE(h, 0u);
    // While a client holds a DSP handle, both query remove and query stop are refused and the
    // state stays started.
    EXPECT_EQ(rig.send(0, k::kMnQueryRemoveDevice), k::kUnsuccessful);
    EXPECT_EQ(rig.send(0, k::kMnQueryStopDevice), k::kUnsuccessful);
    EXPECT_EQ(rig.device(0)->pnpState, DEVICE_STATE_STARTED);
    a.call(kIoctlDSPClose, {0, h});
    // Word 0 of the output is the status. Once the handle is closed, query remove goes through.
    EXPECT_EQ(a.word(0), 0u);
    EXPECT_EQ(rig.send(0, k::kMnQueryRemoveDevice), k::kSuccess);
    EXPECT_EQ(rig.device(0)->pnpState, DEVICE_STATE_REMOVEPENDING);
}

TEST(Pnp, StopAndRemoveUndoTheViewsOfClientsThatStayOpen) {
    // A client keeps the control device open but holds no DSP open: the
    // stop or removal frees the core, so its views of that core (MMIO,
    // SDRAM, MemoryBlock, an SDRAM view made on request) must go with it,
    // not outlive the memory they show.
    for (const k::PnpMinor query : {k::kMnQueryStopDevice, k::kMnQueryRemoveDevice}) {
        SCOPED_TRACE(query == k::kMnQueryStopDevice ? "stop" : "remove");
        Rig rig({boardNumber(0)}, {parameter("MapSDRAM", 0)});
        ASSERT_EQ(rig.bringUp(0), k::kSuccess);
        Proc a(100);
        // The count is taken before the DSP is opened, so the check below measures against it.
        const std::size_t before = a.process.mappingCount();
        const std::uint32_t h = a.openDsp(0);
        ASSERT_NE(h, 0u);
        a.call(kIoctlMapSDRAM, {0, h});
        ASSERT_EQ(a.word(0), 0u);
        // The info call takes a 92-byte output. The SDRAM and MMIO user addresses sit in words 2
        // and 5, and the internal info call gives the MemoryBlock view in word 8.
        a.call(kIoctlDSPInfo, {0, h}, 92);
        const std::uint32_t sdramUser = a.word(2), mmioUser = a.word(5);
        a.call(kIoctlDSPGetInternalInfo, {0, h});
        const std::uint32_t memoryUser = a.word(8);
        a.call(kIoctlDSPClose, {0, h});
        ASSERT_EQ(a.word(0), 0u);
        ASSERT_EQ(rig.send(0, query), k::kSuccess);
        ASSERT_EQ(rig.send(0, query == k::kMnQueryStopDevice ? k::kMnStopDevice : k::kMnRemoveDevice), k::kSuccess);
        EXPECT_FALSE(a.process.mapped(sdramUser, 1));
        EXPECT_FALSE(a.process.mapped(mmioUser, 1));
        EXPECT_FALSE(a.process.mapped(memoryUser, 1));
        EXPECT_EQ(a.process.mappingCount(), before - 2) << "only the process's own buffer stays";
        // Closing after the stop or removal must find no views left and must not unmap any a
        // second time.
        a.close();   // nothing left to undo, nothing undone twice
        EXPECT_EQ(a.process.mappingCount(), before - 2);
    }
}

TEST(Pnp, RemoveWaitsForTheLastClientAndRefusesNewOpens) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100), b(101);
    const std::uint32_t h = a.openDsp(0);
    ASSERT_NE(h, 0u);
    TMManDevice* d = rig.device(0);
    // The removal runs on its own thread because it waits for the last client, and jthread joins
    // it even if an assertion returns early.
    std::jthread remover([&] { rig.send(0, k::kMnRemoveDevice); });
    while (!d->removeFlag.load()) std::this_thread::yield();
    b.call(kIoctlDSPOpen, {0, 0});
    EXPECT_EQ(b.word(0), statusDeviceGoing);
    EXPECT_TRUE(d->coreHeld) << "the core stays while a client holds it";
    a.call(kIoctlDSPStatus, {0, h});
    EXPECT_EQ(a.word(0), 0u) << "the holder is still served";
    // Closing the holder's last open lets the waiting removal finish, after which the device
    // object is gone.
    a.close();   // the close drops the open it still holds
    remover.join();
    EXPECT_EQ(rig.device(0), nullptr);
}

}  // namespace
}  // namespace varnholt::test
