/*
 * Tests the hardware layer over a simulated station: creating and destroying the HAL object,
 * starting, stopping and resetting the DSP, claiming and acknowledging interrupts, mapping SDRAM
 * and ordering shared words. HalFixture builds a Station and runs halCreate with its parameters;
 * most tests then drive one hal call and check the board's registers, configuration space,
 * register log and trace. Faults armed on the machine make a chosen kernel service or register
 * read fail, so error paths can be checked for what they leave behind. Two tests race the host
 * against the DSP program or several client threads and count what went wrong.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/tmman_dsp.h"
#include "station.h"

namespace varnholt::test {
namespace {

using sim::BoardDesc;
using sim::BridgeKind;

struct HalFixture {
    // mapSdram 1 maps the SDRAM during halCreate; 0 leaves sdramKernel null until halMapSDRAM.
    explicit HalFixture(BoardDesc b = {}, std::vector<k::RegistryValueDesc> reg = {}, std::uint32_t mapSdram = 1)
        : station(b, std::move(reg)) {
        HalParameters p = station.parameters();
        p.mapSdram = mapSdram;
        // The status is kept rather than asserted so each test checks it; hal stays null when
        // creation fails, which the destructor relies on.
        status = halCreate(p, &hal);
    }
    ~HalFixture() {
        if (hal) halDestroy(hal);
    }
    Station station;
    HalObject* hal = nullptr;
    TMStatus status;
};

// Scans the whole log so the last write to that physical address wins; the marker value comes back
// when nothing was written there.
std::uint32_t lastWrite(k::Machine& m, std::uint64_t physical) {
    std::uint32_t v = 0xDEADBEEF;
    for (const auto& a : m.registerLog())
        if (a.write && a.physical == physical) v = a.value;
    return v;
}

TEST(Hal, GenerateInterruptRaisesThePeerBitAndTheBoardLatchesIt) {
    HalFixture f;
    ASSERT_EQ(f.status, statusSuccess);
    ASSERT_EQ(halGenerateInterrupt(f.hal), statusSuccess);
    // The write lands at MMIO offset 0x100820 and carries 0x10000000, the same bit eventSignal
    // raises in the event tests.
    EXPECT_EQ(lastWrite(f.station.machine, f.station.board.desc().mmioPhysical + 0x100820), 0x10000000u);
    // A user view of the registers writes the same register as plain memory;
    // the board takes both writes and loses neither.
    k::Process client(5);
    k::ProcessScope scope(&client);
    k::Mdl* list = nullptr;
    // Maps the 4 KiB page at MMIO offset 0x100000 into the client, so offset 0x820 in the view is
    // the register the HAL just wrote.
    auto* view = static_cast<std::uint8_t*>(sectionMapPhysicalAddress(f.hal->mmioKernel + 0x100000, 0x1000, &list));
    ASSERT_NE(view, nullptr);
    // atomic_ref makes the plain store visible to the board's thread.
    std::atomic_ref(*reinterpret_cast<std::uint32_t*>(view + 0x820)).store(1u << 3);
    std::uint32_t taken = 0;
    // takeInterrupts empties the latch on each call, so the bits are ORed up; the loop stops once
    // both have come, or after about 5000 ms.
    for (int i = 0; i < 5000 && taken != (0x10000000u | 8u); ++i) {
        taken |= f.station.board.takeInterrupts();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(taken, 0x10000000u | 8u);
    sectionUnmapPhysicalAddress(view, list);
}

// One halStartDSP case: registry values and object fields set before the call, the expected
// status, and on success the values the core's registers must hold afterwards.
struct StartRow {
    const char* name;
    BridgeKind bridge;
    std::vector<k::RegistryValueDesc> registry;
    std::uint32_t dramOffset, dramLen;
    std::uint32_t apert1Lo, apert1Hi;     // the object's, as after halPostInitialize
    std::uint64_t sharedAddress;          // DSP side
    std::uint32_t sharedSize;
    TMStatus status;
    std::uint32_t dramLo, dramHi, climit, aLo, aHi, pLo, pHi;
};

// Each pair becomes a DWORD under the "Device0" subkey of "Parameters".
std::vector<k::RegistryValueDesc> deviceKey(std::vector<std::pair<const char*, std::uint32_t>> values) {
    std::vector<k::RegistryValueDesc> out;
    for (auto [n, v] : values) out.push_back({std::string(kParameters) + "\\Device0", n, v, ""});
    return out;
}

TEST(Hal, StartDspProgramsTheCoreRegistersAsComputedByHand) {
    // Worked numbers: with DRAM at 0xC0000000, offset 0 and length 0x400000, DRAM runs 0xC0000000
    // to 0xC0400000 and the cache limit sits 0x10000 below the top, at 0xC03F0000; the offset row
    // moves both ends up by 0x100000, to 0xC0100000 and 0xC0300000, with the limit at 0xC02F0000.
    // In the override row the limit is 0x200000 above the DRAM start, 0xC0200000. The above-4 GiB
    // row fails because 0xFFFFF000 plus 0x2000 passes 0x100000000.
    const std::vector<StartRow> rows = {
        {"direct, defaults", BridgeKind::None, {}, 0, 0x400000, 0x00480000, 0x00640000, 0x00480000, 0x1000,
         statusSuccess, 0xC0000000, 0xC0400000, 0xC03F0000, 0x00480000, 0x00640000, 0x00400000, 0x00600000},
        {"direct, registry overrides", BridgeKind::None,
         deviceKey({{"TM32Apert1Lo", 0x00300000}, {"TM32Apert1Hi", 0x00900000}, {"TM32PCIBaseLo", 0x00123456},
                    {"TM32PCIBaseHi", 0x00350000}, {"TM32DramCLimitOffset", 0x200000}}),
         0, 0x400000, 0x00480000, 0x00640000, 0x00480000, 0x1000, statusSuccess, 0xC0000000, 0xC0400000,
         0xC0200000, 0x00300000, 0x00900000, 0x00100000, 0x00500000},
        {"direct, DRAM offset", BridgeKind::None, {}, 0x100000, 0x200000, 0x00480000, 0x00640000, 0x00480000,
         0x1000, statusSuccess, 0xC0100000, 0xC0300000, 0xC02F0000, 0x00480000, 0x00640000, 0x00400000,
         0x00600000},
        {"bridged", BridgeKind::Dec, {}, 0, 0x400000, 0x80480000, 0x80640000, 0x80480000, 0x1000, statusSuccess,
         0x40000000, 0x40400000, 0x403F0000, 0x80480000, 0x80640000, 0x80400000, 0x80600000},
        {"shared data ending above 4 GiB", BridgeKind::None, {}, 0, 0x400000, 0xFFF80000, 0, 0xFFFFF000, 0x2000,
         statusHalStartFail, 0, 0, 0, 0, 0, 0, 0},
        {"registry aperture at the top", BridgeKind::None, deviceKey({{"TM32Apert1Hi", 0xFFFFFFFF}}), 0,
         0x400000, 0x00480000, 0x00640000, 0x00480000, 0x1000, statusHalStartFail, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BoardDesc b;
        b.bridge = row.bridge;
        // Each row builds its own fixture, so its registry values and bridge kind reach halCreate
        // before the fields below are overwritten.
        HalFixture f(b, row.registry);
        ASSERT_EQ(f.status, statusSuccess);
        f.hal->tm32DramOffset = row.dramOffset;
        f.hal->tm32DramLen = row.dramLen;
        f.hal->tm32Apert1Lo = row.apert1Lo;
        f.hal->tm32Apert1Hi = row.apert1Hi;
        // Cleared so the failure rows can check that halStartDSP wrote no register at all.
        f.station.machine.clearRegisterLog();
        EXPECT_EQ(halStartDSP(f.hal, row.sharedAddress, row.sharedSize), row.status);
        if (row.status != statusSuccess) {
            EXPECT_FALSE(f.station.board.coreRunning());
            for (const auto& a : f.station.machine.registerLog()) EXPECT_FALSE(a.write) << std::hex << a.physical;
            continue;
        }
        EXPECT_EQ(f.station.mmio(mmio::TM32_DRAM_LO), row.dramLo);
        EXPECT_EQ(f.station.mmio(mmio::TM32_DRAM_HI), row.dramHi);
        EXPECT_EQ(f.station.mmio(mmio::TM32_DRAM_CLIMIT), row.climit);
        EXPECT_EQ(f.station.mmio(mmio::TM32_APERT1_LO), row.aLo);
        EXPECT_EQ(f.station.mmio(mmio::TM32_APERT1_HI), row.aHi);
        EXPECT_EQ(f.station.mmio(mmio::PCI_BASE1_LO), row.pLo);
        EXPECT_EQ(f.station.mmio(mmio::PCI_BASE1_HI), row.pHi);
        EXPECT_EQ(f.station.mmio(mmio::INT_DSP_2), 0xFFFFFFFFu);
        // The top two bits of TM32_CTL read 2 while the core runs and 1 after halStopDSP.
        EXPECT_EQ(f.station.mmio(mmio::TM32_CTL) >> 30, 2u);
        EXPECT_TRUE(f.station.board.coreRunning());
        EXPECT_EQ(halStopDSP(f.hal), statusSuccess);
        EXPECT_FALSE(f.station.board.coreRunning());
        EXPECT_EQ(f.station.mmio(mmio::TM32_CTL) >> 30, 1u);
    }
}

TEST(Hal, PostInitializeWidensTheApertureOverSharedDataAndMemoryBlock) {
    HalFixture f;
    f.hal->tm32Apert1Lo = 0x00500000;
    f.hal->tm32Apert1Hi = 0;
    ASSERT_EQ(halPostInitialize(f.hal, 0x00480000, 0x1000, 0x00600000, 0x40000), statusSuccess);
    EXPECT_EQ(f.hal->tm32Apert1Lo, 0x00480000u);
    EXPECT_EQ(f.hal->tm32Apert1Hi, 0x00640000u);
    f.hal->tm32Apert1Hi = 0;
    ASSERT_EQ(halPostInitialize(f.hal, 0x00480000, 0x1000, 0x00490000, 0x1000), statusSuccess);
    EXPECT_EQ(f.hal->tm32Apert1Hi, 0x00580000u) << "at least 1 MiB above the low end";
}

TEST(Hal, CreateFailingAtEachStepUndoesEverything) {
    struct Row {
        const char* service;
        std::uint32_t nth;
        TMStatus status;
        const char* trace;
    };
    // Each row makes the nth call of one kernel service fail; the mapIoSpace rows reach the MMIO,
    // XIO and SDRAM mappings in that order, so every step before the failing one has to be undone.
    const Row rows[] = {
        {"poolAllocate", 1, statusObjectAllocFail, "tmman:halCreate:objectAllocate:FAIL\n"},
        {"mapIoSpace", 1, statusHalCreateFail, "tmman:halCreate:MmMapIoSpace:MMIO:Phys[0x0:c8000000]:Len[0x200000]:FAIL\n"},
        {"mapIoSpace", 2, statusHalCreateFail, "tmman:halCreate:MmMapIoSpace:XIO:Phys[0x0:cc800000]:Len[0x10000]:FAIL\n"},
        {"mapIoSpace", 3, statusHalCreateFail, "tmman:halCreate:MmMapIoSpace:SDRAM:Phys[0x0:c0000000]:Len[0x400000]:FAIL\n"},
        {"connectInterrupt", 1, statusHalCreateFail, "tmman:halCreate:IoConnectInterrupt:FAIL[c000009a]\n"},
        {"getDmaAdapter", 1, statusHalCreateFail, "tmman:halCreate:HalGetAdapter:FAIL\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.service) + " " + std::to_string(row.nth));
        BoardDesc b;
        // An XIO window is given so halCreate makes that mapping and the second mapIoSpace row
        // fails on it.
        b.xioPhysical = 0xCC800000;
        b.xioBytes = 0x10000;
        Station s(b);
        HalParameters p = s.parameters();
        // Counted before halCreate, so the check below sees only mappings left behind.
        const std::size_t mappings = k::kernelMappingCount();
        s.machine.armFault(row.service, row.nth);
        HalObject* hal = nullptr;
        EXPECT_EQ(halCreate(p, &hal), row.status);
        EXPECT_EQ(hal, nullptr);
        EXPECT_TRUE(s.traced(row.trace));
        EXPECT_EQ(s.machine.poolBytes(kPoolTag), 0u);
        EXPECT_EQ(k::kernelMappingCount(), mappings);
        EXPECT_EQ(k::connectedInterrupts(), 0u);
    }
}

TEST(Hal, InterruptWithUnreadableRegistersIsNotClaimedAndNothingIsWritten) {
    HalFixture f;
    // Every register read now returns all ones.
    f.station.board.setRegistersReadAllOnes(true);
    f.station.machine.clearRegisterLog();
    // The handler runs at a raised IRQL as on the interrupt thread, and IRQL is lowered again
    // before the checks.
    k::Irql old = k::raiseIrql(5);
    EXPECT_FALSE(halHardwareInterruptHandler(nullptr, f.hal));
    k::lowerIrql(old);
    for (const auto& a : f.station.machine.registerLog()) EXPECT_FALSE(a.write);
    EXPECT_TRUE(f.station.traced(
        "tmman:halHardwareInterruptHandler:Unable to access MMIO! (board may have been reset)\n"));
    // The claim word at offset 220 stays zero: the host never set its claim flag.
    EXPECT_EQ(f.station.sharedData[220], 0);
}

// The same, with the read failing on the bus (the kernel's accessor knob)
// rather than a board that answers all ones.
TEST(Hal, InterruptWhoseRegisterReadFailsIsNotClaimed) {
    HalFixture f;
    f.station.machine.clearRegisterLog();
    f.station.machine.armFault("readRegister32", 1, true);
    k::Irql old = k::raiseIrql(5);
    EXPECT_FALSE(halHardwareInterruptHandler(nullptr, f.hal));
    k::lowerIrql(old);
    f.station.machine.clearFaults();
    // An empty log shows the failing read never reached the board and the handler wrote nothing.
    EXPECT_TRUE(f.station.machine.registerLog().empty()) << "nothing reached the board";
    EXPECT_EQ(f.station.sharedData[220], 0);
}

// The DPC installed by halInstallHandler; its context is the test's counter.
void countDpc(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

TEST(Hal, InterruptPaths) {
    HalFixture f;
    std::atomic<int> dpcs{0};
    halInstallHandler(f.hal, countDpc, &dpcs);
    // shared[0] is the host's claim flag and shared[1] the DSP's, as the checks below use them.
    auto* shared = reinterpret_cast<std::uint32_t*>(f.station.sharedData + 220);

    // Bit 0 clear: another function's interrupt.
    EXPECT_FALSE(halHardwareInterruptHandler(nullptr, f.hal));
    EXPECT_TRUE(f.station.traced("tmman:halHardwareInterruptHandler:Not a self interrupt (A, B, C or D)\n"));

    // Through the line: the interrupt thread runs the routine, which claims,
    // acknowledges and queues the DPC.
    f.station.board.raiseHostInterrupt();
    f.station.machine.settle();
    EXPECT_EQ(dpcs.load(), 1);
    // HOST_STATUS at zero is the acknowledge, and the line is no longer asserted afterwards.
    EXPECT_EQ(f.station.mmio(mmio::HOST_STATUS), 0u);
    EXPECT_EQ(shared[0], 0u) << "host flag released";
    EXPECT_FALSE(f.station.machine.lineAsserted(f.station.board.desc().vector));

    // A DSP flag that stays up ends the wait: traced, acknowledged, DPC queued.
    f.hal->claimSpinLimit = 1000;
    // The DSP's flag is set by hand and never cleared, so the host never gets the claim.
    shared[1] = 1;
    f.station.board.raiseHostInterrupt();
    f.station.machine.settle();
    EXPECT_EQ(dpcs.load(), 2);
    EXPECT_EQ(f.hal->claimTimeouts.load(), 1u);
    EXPECT_EQ(f.station.mmio(mmio::HOST_STATUS), 0u);
    EXPECT_EQ(shared[0], 0u);
    EXPECT_TRUE(f.station.traced("tmman:halHardwareInterruptHandler:DSP flag held:TIMEOUT:FAIL\n"));
    // Removed so countDpc is not called after dpcs goes out of scope.
    halRemoveHandler(f.hal);
}

TEST(Hal, HostAndDspClaimsNeverOverlap) {
    // A million claims from each side give the two many chances to meet.
    constexpr int kClaims = 1'000'000;
    HalFixture f;
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<std::uint32_t> counter{0};
    // inside counts who is in the section; any entry that finds it non-zero is an overlap.
    auto critical = [&] {
        if (inside.fetch_add(1) != 0) overlaps++;
        // Not an increment in one step: two sides inside at once lose counts.
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        inside.fetch_sub(1);
    };
    // The host's work inside its claim is the status write.
    f.station.board.onRegisterWrite = [&](std::uint32_t offset, std::uint32_t) {
        if (offset == mmio::HOST_STATUS) critical();
    };
    // Only halShared is set, the same word at offset 220 the host uses, seen from the DSP side,
    // which claim and release work on.
    sim::TmmanLayout layout;
    layout.halShared = f.station.sharedDsp() + 220;
    std::atomic<bool> dspDone{false};
    // The DSP program's side of the claim.
    f.station.board.setProgram([&](sim::DspCore& core, std::stop_token stop) {
        sim::TmmanDsp dsp(core, layout);
        for (int i = 0; i < kClaims && !stop.stop_requested(); ++i) {
            dsp.claim();
            critical();
            dsp.release();
        }
        dspDone = true;
    });
    // The limit is raised to the largest value so the host waits out every DSP claim instead of
    // timing out.
    f.hal->claimSpinLimit = 0xFFFFFFFF;
    k::writeRegister32(f.hal->mmioKernel + mmio::TM32_CTL, 0x80000000u);
    // The status register in the board's own register memory, which the loop below sets directly.
    auto* status = reinterpret_cast<std::uint32_t*>(f.station.board.mmio() + mmio::HOST_STATUS);
    k::Irql old = k::raiseIrql(5);
    for (int i = 0; i < kClaims; ++i) {
        std::atomic_ref(*status).fetch_or(1);  // the bit without the line: this thread is the interrupt
        // Each call must claim the interrupt; false would mean the handler did not take bit 0 as
        // its own.
        ASSERT_TRUE(halHardwareInterruptHandler(nullptr, f.hal));
    }
    k::lowerIrql(old);
    while (!dspDone) std::this_thread::yield();
    EXPECT_EQ(overlaps.load(), 0);
    // With no overlap every read-then-store lands, so the counter reaches exactly two million.
    EXPECT_EQ(counter.load(), 2u * kClaims);
    EXPECT_EQ(f.hal->claimTimeouts.load(), 0u);
    // The hook is cleared before critical and the counters it captures by reference go out of
    // scope.
    f.station.board.onRegisterWrite = nullptr;
    // The claimed interrupts queue DPCs; flushing runs them before the fixture is destroyed.
    k::flushQueuedDpcs();
}

TEST(Hal, ResetRestoresTheClearedConfigurationInOrder) {
    HalFixture f;
    // Configuration register 0x10 is read before the reset so it can be compared after the
    // restore.
    const auto before = f.station.board.config(0x10);
    f.station.board.clearConfigWrites();
    f.station.machine.clearRegisterLog();
    ASSERT_EQ(halResetDSP(f.hal), statusSuccess);
    std::vector<std::uint8_t> order;
    for (auto [offset, value] : f.station.board.configWrites()) order.push_back(offset);
    std::vector<std::uint8_t> expected;
    // Expected order: offsets 0x0C through 0x38 in steps of 4, then 0x3C, then the command
    // register 0x04 last.
    for (std::uint8_t o = 0x0C; o <= 0x38; o += 4) expected.push_back(o);
    expected.push_back(0x3C);
    expected.push_back(0x04);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(f.station.board.config(0x10), before);
    EXPECT_EQ(f.station.board.config(0x04), 6u);
    EXPECT_EQ(f.station.board.config(0x3C), f.station.board.desc().vector | 0x100u);
    EXPECT_FALSE(f.station.board.heldInReset());
    std::vector<std::uint32_t> resets;
    for (const auto& a : f.station.machine.registerLog())
        if (a.write && a.physical == f.station.board.desc().mmioPhysical + mmio::RESET) resets.push_back(a.value);
    // The RESET register gets two writes, 5 and then 2.
    EXPECT_EQ(resets, (std::vector<std::uint32_t>{5, 2}));
    EXPECT_TRUE(f.station.traced("halResetDSP:PCI WRITE  @ 10 = c0000008\n"));
}

TEST(Hal, ResetBehindABridgeRestoresTheBridgeAndTheFunctionBehindIt) {
    for (BridgeKind kind : {BridgeKind::Dec, BridgeKind::Intel}) {
        BoardDesc b;
        b.bridge = kind;
        // 0x10000 shifted left by 10 is 0x4000000, the access address where the bridge search
        // finds the device.
        b.accessAddress = 0x10000u << 10;
        HalFixture f(b);
        ASSERT_EQ(f.status, statusSuccess);
        EXPECT_EQ(f.hal->bridgeAccessAddress, 0x4000000u) << "found at the eleventh access address";
        EXPECT_EQ(f.hal->sdramPhysical, 0x40000000u);
        EXPECT_EQ(f.hal->mmioPhysical, 0x48000000u);
        EXPECT_EQ(f.hal->bridgeSdramPhysical, 0xC0000000u);
        // The command register reads 6 after creation; the check after the reset shows the same
        // value restored behind the bridge.
        EXPECT_EQ(f.station.board.config(0x04), 6u);
        ASSERT_EQ(halResetDSP(f.hal), statusSuccess);
        auto& board = f.station.board;
        EXPECT_EQ(board.config(0x04), 6u) << "command restored behind the bridge";
        EXPECT_EQ(board.config(0x3C), b.vector);
        // Bridge registers after the restore; 0x98 and 0x9C carry the function's SDRAM and MMIO
        // addresses, 0x40000000 and 0x48000000.
        const std::pair<std::uint8_t, std::uint32_t> bridgeRegs[] = {
            {0x44, 6}, {0x50, 0x1000}, {0x54, 0xFFFFFFFF}, {0x58, 0x80000000}, {0xA4, 0},
            {0x90, 0xFFFF0000}, {0x98, 0x40000000}, {0x9C, 0x48000000}};
        for (auto [offset, value] : bridgeRegs) EXPECT_EQ(board.bridgeRegister(offset), value) << std::hex << int(offset);
        EXPECT_TRUE(f.station.traced("RestoreBridge:WRITE  @ 98 = 40000000\n"));
    }
}

TEST(Hal, ConfigureBridgeFailsWhenNothingAnswersBehindIt) {
    BoardDesc b;
    b.bridge = BridgeKind::Dec;
    b.accessAddress = 0x12345600;  // not one of the sixteen
    Station s(b);
    BridgeFound found;
    // Returns false, and the trace names the failure.
    EXPECT_FALSE(ConfigureBridge(0, 4, 0x80000000, 11, kPciTable, std::size(kPciTable), &found));
    EXPECT_TRUE(s.traced("ConfigureBridge: TriMedia Device NOT FOUND behind bridge : FAIL\n"));
}

TEST(Hal, ConfigureBridgeFailsWhenItsConfigurationReadsFail) {
    BoardDesc b;
    b.bridge = BridgeKind::Dec;
    Station s(b);
    BridgeFound found;
    // The first 32-bit port read fails, enough for the search to find nothing.
    s.machine.armFault("readPort32", 1, true);
    EXPECT_FALSE(ConfigureBridge(0, 4, 0x80000000, 11, kPciTable, std::size(kPciTable), &found));
    s.machine.clearFaults();
    EXPECT_TRUE(s.traced("ConfigureBridge: TriMedia Device NOT FOUND behind bridge : FAIL\n"));
    // After clearFaults the same arguments succeed, so the failure came from the read alone.
    EXPECT_TRUE(ConfigureBridge(0, 4, 0x80000000, 11, kPciTable, std::size(kPciTable), &found))
        << "the same bridge once the reads answer";
}

TEST(Hal, SdramMappedOnDemandIsCounted) {
    HalFixture f({}, {}, 0);
    ASSERT_EQ(f.status, statusSuccess);
    EXPECT_EQ(f.hal->sdramKernel, nullptr);
    const std::size_t base = k::kernelMappingCount();
    // Two maps share one kernel mapping; only the count rises.
    EXPECT_EQ(halMapSDRAM(f.hal), statusSuccess);
    EXPECT_EQ(halMapSDRAM(f.hal), statusSuccess);
    EXPECT_EQ(k::kernelMappingCount(), base + 1);
    // A byte written on the board is read back through sdramKernel, so the mapping covers the
    // board's SDRAM.
    f.station.board.sdram()[0x40] = 0x77;
    EXPECT_EQ(f.hal->sdramKernel[0x40], 0x77);
    // The first unmap only lowers the count to 1, so the pointer stays.
    EXPECT_EQ(halUnmapSDRAM(f.hal), statusSuccess);
    EXPECT_NE(f.hal->sdramKernel, nullptr);
    EXPECT_EQ(halUnmapSDRAM(f.hal), statusSuccess);
    EXPECT_EQ(f.hal->sdramKernel, nullptr);
    EXPECT_EQ(k::kernelMappingCount(), base);
    EXPECT_EQ(halUnmapSDRAM(f.hal), statusSuccess) << "one unmap too many changes nothing";
    f.station.machine.armFault("mapIoSpace");
    // With mapIoSpace failing, halMapSDRAM fails, traces, and leaves the count at 0.
    EXPECT_NE(halMapSDRAM(f.hal), statusSuccess);
    EXPECT_TRUE(f.station.traced("tmman:halMapSDRAM:halMapAdapterMemory:SDRAM:FAIL\n"));
    EXPECT_EQ(f.hal->sdramMapCount, 0);
}

// Clients map and unmap the SDRAM from their own threads at once: whoever
// is told the SDRAM is mapped finds it mapped, and the count never leaves a
// mapping behind or unmaps one in use.
TEST(Hal, SdramMappedOnDemandByClientsAtOnce) {
    HalFixture f({}, {}, 0);
    ASSERT_EQ(f.status, statusSuccess);
    const std::size_t base = k::kernelMappingCount();
    f.station.board.sdram()[0x40] = 0x5A;
    std::atomic<int> unmappedAfterSuccess{0}, wrongByte{0};
    // Each successful map is followed by one unmap, so the count is back at zero once every thread
    // finishes.
    auto client = [&] {
        for (int i = 0; i < 2000; ++i) {
            if (halMapSDRAM(f.hal) != statusSuccess) continue;
            // Loaded atomically because other threads set and clear the pointer meanwhile.
            const std::uint8_t* view = std::atomic_ref(f.hal->sdramKernel).load();
            if (!view) ++unmappedAfterSuccess;
            else if (view[0x40] != 0x5A) ++wrongByte;
            halUnmapSDRAM(f.hal);
        }
    };
    std::thread a(client), b(client), c(client);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(unmappedAfterSuccess, 0);
    EXPECT_EQ(wrongByte, 0);
    EXPECT_EQ(f.hal->sdramMapCount, 0);
    EXPECT_EQ(f.hal->sdramKernel, nullptr);
    EXPECT_EQ(k::kernelMappingCount(), base);
}

TEST(Hal, OperationsOnAForgedObjectFailValidation) {
    HalFixture f;
    // Only the header is copied: the forged object's SelfRef names the original.
    alignas(HalObject) unsigned char forged[sizeof(HalObject)] = {};
    std::memcpy(forged, static_cast<void*>(f.hal), sizeof(ObjectHeader));
    auto& copy_storage = *reinterpret_cast<HalObject*>(forged);
    std::uint32_t major;
    // Validation fails on SelfRef, and the caller traces its own failure after objectValidate's.
    EXPECT_EQ(halGetPeerVersion(&copy_storage, &major, &major), statusInvalidHandle);
    EXPECT_TRUE(f.station.traced("tmman:objectValidate:INVALID SelfRef:FAIL\n"));
    EXPECT_TRUE(f.station.traced("tmman:halGetPeerVersion:objectValidate:FAIL\n"));
    // A null object is refused the same way.
    EXPECT_EQ(halDestroy(nullptr), statusInvalidHandle);
    EXPECT_TRUE(f.station.traced("tmman:halDestroy:objectValidate:FAIL\n"));
}

TEST(Hal, SharedWordsFollowTheDspByteOrder) {
    HalFixture f;
    // With swapping on, shared words are stored most significant byte first.
    ASSERT_EQ(halSwapEndianess(f.hal, 1), statusSuccess);
    EXPECT_TRUE(f.station.traced("tmman:halSwapEndianess:Swapping[1]\n"));
    auto* word = reinterpret_cast<volatile std::uint32_t*>(f.station.sharedData + 220);
    halSharedWrite(f.hal, word, 0x11223344);
    // 0x11, the most significant byte, lands at the lowest address, and halSharedRead swaps it
    // back.
    EXPECT_EQ(f.station.sharedData[220], 0x11);
    EXPECT_EQ(halSharedRead(f.hal, word), 0x11223344u);
    // halAccess32 applies the same swap to a plain value: 1 becomes 0x01000000.
    EXPECT_EQ(halAccess32(f.hal, 1), 0x01000000u);
    // On this default board the address comes back unchanged.
    EXPECT_EQ(halTranslateTargetPhysicalAddress(f.hal, 0x1000), 0x1000u);
}

}  // namespace
}  // namespace varnholt::test
