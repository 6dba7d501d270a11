/*
 * Exercises the driver's operating-system layer against a simulated station. The areas covered are
 * page-table sizing and building for locked user buffers, the trace ring and debugger output,
 * registry DWORD access, the PCI scan, sync objects and critical sections, section mappings, name
 * lookups, target trace descriptors in board SDRAM, and object validation. A Station supplies the
 * machine, and its machine counts calls and pool bytes, records traces and lets a test arm a fault
 * in a named kernel call. HalStation also creates a HAL object on top of a Station. Trace settings
 * are global, so each test that reads the ring calls traceInit first rather than relying on an
 * earlier test's setting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "station.h"

namespace varnholt::test {
namespace {

// The expected size is 8 bytes per page touched. For example, 0x10FF0 with 0x1000 bytes ends at
// 0x11FEF, so it touches pages 0x10000 and 0x11000 and needs 16 bytes. The range 0x10000 with
// 0x3001 bytes reaches into a fourth page and needs 32 bytes. A zero size and a range that would
// wrap past the top of the address space both give 0.
TEST(Os, PageTableSizeCountsThePagesTouched) {
    struct Row {
        std::uintptr_t address;
        std::uint32_t size;
        std::uint32_t bytes;
    };
    const Row rows[] = {
        {0x10FF0, 0x1000, 16},                 // touches two pages
        {0x10000, 0x1000, 8},
        {0x10000, 1, 8},
        {0x10FFF, 2, 16},
        {0x10000, 0x3001, 32},
        {0x10000, 0, 0},                       // nothing to describe
        {~std::uintptr_t(0) - 0xF, 0x20, 0},   // runs past the end of the address space
    };
    // Printing the address in hex identifies the failing row.
    for (const Row& r : rows) EXPECT_EQ(pagetableGetSize(r.address, r.size), r.bytes) << std::hex << r.address;
}

// The ring is 0x8000 bytes, so 0x8010 characters wrap it. The last 0x10 characters land at the
// start, which leaves the position at 0x10 with the 'y' from index 0x8000 at start[0]. The older
// part is the rest of the ring after the position, starting at start+0x10 and running 0x8000-0x10
// = 0x7FF0 bytes.
TEST(Os, TraceRingWrapsAndReportsItsOlderPart) {
    traceInit(0x8000, kTraceFail, kTraceTypeRing);
    std::string text(0x8010, 'x');
    text[0x8000] = 'y';
    traceRingWrite(text.c_str());
    const char *older, *start;
    std::uint32_t olderLength, position;
    debugGetHostBuffer(&older, &olderLength, &start, &position);
    EXPECT_EQ(position, 0x10u);
    EXPECT_TRUE(traceWrapped());
    EXPECT_EQ(older, start + 0x10);
    EXPECT_EQ(olderLength, 0x7FF0u);
    EXPECT_EQ(start[0], 'y');

    traceInit(0x10000, kTraceFail, kTraceTypeRing);
    EXPECT_EQ(traceRingSize(), 0x8000u) << "a larger setting is used as 0x8000";

    // A zero-sized ring takes nothing from either write, so the position and older length stay 0
    // and it never wraps.
    traceInit(0, kTraceFail, kTraceTypeRing);
    tracePrintf("tmman:nothing\n");
    traceRingWrite("more");
    debugGetHostBuffer(&older, &olderLength, &start, &position);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(olderLength, 0u);
    EXPECT_FALSE(traceWrapped());

    // With kTraceFail set, level 1 passes and level 2 does not.
    traceInit(0x1000, kTraceFail, kTraceTypeRing);
    EXPECT_TRUE(traceLevelEnabled(1));
    EXPECT_FALSE(traceLevelEnabled(2));
    // A 400-character formatted line moves the position by only 255, so tracePrintf cuts each line
    // before it reaches the ring.
    tracePrintf("%s", std::string(400, 'z').c_str());
    debugGetHostBuffer(&older, &olderLength, &start, &position);
    EXPECT_EQ(position, 255u) << "a line is cut at 255 characters";
}

// Each line is exactly 21 characters: "tmman:thread" (12), one digit, ':', six digits and '\n'. 4
// x 350 x 21 = 29400 bytes, which is less than 0x8000, so the ring must not wrap. Slicing at
// 21-byte strides only lines up if no two threads' text interleaved. 1400 distinct lines show that
// none were lost or doubled.
TEST(Os, TraceLinesFromSeveralThreadsStayWhole) {
    traceInit(0x8000, kTraceFail, kTraceTypeRing);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 350; ++i) tracePrintf("tmman:thread%d:%06d\n", t, i);
        });
    for (auto& th : threads) th.join();
    const char *older, *start;
    std::uint32_t olderLength, position;
    debugGetHostBuffer(&older, &olderLength, &start, &position);
    ASSERT_FALSE(traceWrapped());
    std::string all(start, position);
    EXPECT_EQ(all.size(), 4u * 350u * 21u);
    std::set<std::string> seen;
    for (std::size_t at = 0; at < all.size(); at += 21) {
        std::string line = all.substr(at, 21);
        ASSERT_EQ(line.rfind("tmman:thread", 0), 0u) << line;
        ASSERT_EQ(line.back(), '\n');
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), 1400u);
}

// With the debugger type, each enabled line goes to the machine's kernel debugger instead of the
// ring. The kTraceInfo line is dropped because that level is not enabled.
TEST(Os, DebuggerTraceGoesToTheKernelDebugger) {
    Station s;
    traceInit(0x8000, kTraceFail, kTraceTypeDebugger);
    VARNHOLT_TRACE(kTraceFail, "tmman:line[%d]\n", 7);
    VARNHOLT_TRACE(kTraceInfo, "tmman:not enabled\n");
    EXPECT_EQ(s.machine.debugLines(), (std::vector<std::string>{"tmman:line[7]\n"}));
    // A type value of 3 is neither of the kinds used above, so the print is discarded and the
    // debugger still holds one line.
    traceInit(0x8000, kTraceFail, 3);
    tracePrintf("tmman:discarded\n");
    EXPECT_EQ(s.machine.debugLines().size(), 1u);
}

// Value names match without regard to case. A REG_SZ value and a missing name both return false
// and leave the output at 99. A written DWORD reads back under a differently cased name.
TEST(Os, RegistryReadsOnlyDwordValues) {
    const std::string key = std::string(kParameters);
    Station s({}, {{key, "HostTraceType", 1u, ""}, {key, "HostTraceName", std::nullopt, "ring"}});
    k::RegistryKey h;
    ASSERT_EQ(registryOpenKey(key, &h), k::kSuccess);
    std::uint32_t value = 99;
    EXPECT_TRUE(registryReadDword(h, "hosttracetype", &value));
    EXPECT_EQ(value, 1u);
    value = 99;
    EXPECT_FALSE(registryReadDword(h, "HostTraceName", &value)) << "REG_SZ";
    EXPECT_EQ(value, 99u);
    EXPECT_FALSE(registryReadDword(h, "Missing", &value));
    EXPECT_EQ(value, 99u);
    EXPECT_TRUE(registryWriteDword(h, "ZRDecDriverVer", 341));
    EXPECT_TRUE(registryReadDword(h, "zrdecdriverver", &value));
    EXPECT_EQ(value, 341u);
    registryCloseKey(h);
    // Opening a subkey that does not exist yet succeeds because the open creates it.
    ASSERT_EQ(registryOpenKey(key + "\\Device3", &h), k::kSuccess) << "created when missing";
    registryCloseKey(h);
}

// The board is found at bus 0, slot 4. The search with base 0xC0000000 matches even though the
// base register reads 0xC0000008, so the low flag bits of that register are left out of the
// comparison.
TEST(Os, PciScanFindsTheBoardAndStopsAtTheFirstMissingBus) {
    Station s;  // one bus
    int bus = -1;
    std::uint32_t slot = 99;
    ASSERT_TRUE(pciFindDevice(0x1131, 0x5405, 0xC0000000, &bus, &slot));
    EXPECT_EQ(bus, 0);
    EXPECT_EQ(slot, 4u);
    EXPECT_EQ(pciReadConfigDword(bus, slot, 0), 0x54051131u);
    EXPECT_EQ(pciReadConfigDword(bus, slot, 0x10), 0xC0000008u);
    // The call count is taken here so that only the second, failing scan is measured.
    const auto before = s.machine.calls("getBusData");
    EXPECT_FALSE(pciFindDevice(0x1131, 0x5405, 0xD0000000, &bus, &slot)) << "other memory base";
    // Bus 0: 32 devices, the board's second function answers nothing; then
    // bus 1 does not answer and the scan ends.
    EXPECT_EQ(s.machine.calls("getBusData") - before, 32u + 1u + 1u);
    // A write to config offset 0x04 reaches the board's own config space.
    pciWriteConfigDword(0, 4, 0x00000002, 0x04);
    EXPECT_EQ(s.board.config(0x04), 2u);
}

// A sync object can only be made from a handle in the calling process's table, which is why the
// attempt under the other process is refused.
TEST(Os, SyncObjectsReferenceTheCallersEventHandles) {
    Station s;
    k::Process client(10), other(11);
    const std::uint32_t handle = client.createEvent(false, false);
    SyncObject* so = nullptr;
    {
        k::ProcessScope scope(&other);
        EXPECT_FALSE(syncobjCreate(kSyncUserEvent, handle, nullptr, &so)) << "not its handle";
    }
    k::ProcessScope scope(&client);
    ASSERT_TRUE(syncobjCreate(kSyncUserEvent, handle, nullptr, &so));
    // syncobjSignal returns whether the event was already signalled: false the first time and true
    // the second.
    EXPECT_FALSE(syncobjSignal(so));
    EXPECT_TRUE(syncobjSignal(so)) << "already signalled";
    // The zero-timeout wait succeeds and consumes the signal. After the handle is closed, the next
    // signal again finds the event unsignalled and does not fail, so the sync object holds its own
    // reference to the event.
    EXPECT_EQ(client.waitEvent(handle, 0), k::kSuccess);
    client.closeHandle(handle);
    EXPECT_FALSE(syncobjSignal(so)) << "the reference keeps the event alive";
    syncobjDestroy(so);
    // Destroying the object returns the pool to zero bytes under the driver's tag.
    EXPECT_EQ(s.machine.poolBytes(kPoolTag), 0u);

    CriticalSection* cs = nullptr;
    ASSERT_TRUE(critsectCreate(&cs));
    k::Irql saved;
    // Entering the critical section raises to dispatch level, and leaving restores the IRQL saved
    // on entry.
    critsectEnter(cs, &saved);
    EXPECT_EQ(k::currentIrql(), k::kDispatchLevel);
    critsectLeave(cs, saved);
    EXPECT_EQ(k::currentIrql(), k::kPassiveLevel);
    critsectDestroy(cs);
    // With pool allocation faulted, critsectCreate reports failure instead of handing back a
    // section.
    s.machine.armFault("poolAllocate");
    EXPECT_FALSE(critsectCreate(&cs));
}

struct HalStation {
    // The HAL is built from the station's own parameters. An EXPECT rather than an ASSERT is used
    // because a constructor cannot return early, so a failed create is reported and hal may stay
    // null.
    HalStation() {
        HalParameters p = s.parameters();
        EXPECT_EQ(halCreate(p, &hal), statusSuccess);
    }
    ~HalStation() { halDestroy(hal); }
    Station s;
    HalObject* hal = nullptr;
};

// The buffer starts 0x123 into a page and runs 0x3000 bytes, ending at offset 0x3122. It therefore
// touches four pages, so the table is 32 bytes and four 8-byte entries.
TEST(Os, LockedUserBufferTableEqualsItsPhysicalPages) {
    HalStation h;
    k::Process client(20);
    k::ProcessScope scope(&client);
    auto* buffer = static_cast<std::uint8_t*>(client.allocate(4 * k::kPageSize));
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(buffer) + 0x123;
    const std::uint32_t size = 3 * k::kPageSize;
    const std::uint32_t bytes = pagetableGetSize(address, size);
    ASSERT_EQ(bytes, 32u) << "four pages touched";
    std::vector<PageTableEntry> table(bytes / 8);
    std::uint32_t count = 0;
    PageTableRecord* record = nullptr;
    // Physically adjacent pages may share one run, so the count can be smaller than four. The run
    // lengths still add up to the full size.
    ASSERT_TRUE(pagetableCreate(address, size, table.data(), bytes, h.hal, &count, &record));
    ASSERT_GE(count, 1u);
    std::uint32_t total = 0;
    std::uintptr_t va = address;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Write through each run's physical address as the board would, and
        // find the bytes at the matching place of the client's buffer.
        std::uint8_t* board = h.s.machine.physicalView(table[i].physical, table[i].length);
        ASSERT_NE(board, nullptr);
        for (std::uint32_t at = 0; at < table[i].length; at += 0x200) {
            board[at] = static_cast<std::uint8_t>(0x40 + i + at / 0x200);
            EXPECT_EQ(*reinterpret_cast<std::uint8_t*>(va + at), board[at]);
        }
        va += table[i].length;
        total += table[i].length;
    }
    EXPECT_EQ(total, size);
    // The first run keeps the buffer's offset within its page.
    EXPECT_EQ(table[0].physical & 0xFFF, 0x123u);
    // Each of the four pages holds one adapter register while the record lives, and
    // pagetableDestroy releases every one.
    EXPECT_EQ(h.hal->adapter->registersInUse(), 4u);
    pagetableDestroy(record);
    EXPECT_EQ(h.hal->adapter->registersInUse(), 0u);
}

// Each failing call must give back what it took. Pool bytes and adapter registers are compared
// with their values before the first call.
TEST(Os, PageTableFailuresUndoWhatWasDone) {
    HalStation h;
    k::Process client(21);
    k::ProcessScope scope(&client);
    auto* buffer = static_cast<std::uint8_t*>(client.allocate(2 * k::kPageSize));
    const std::size_t pool = h.s.machine.poolBytes(kPoolTag);
    PageTableEntry table[4];
    std::uint32_t count;
    PageTableRecord* record;
    // Outside the client's memory: an access fault, not a crash.
    EXPECT_FALSE(pagetableCreate(0x7000, 0x100, table, sizeof table, h.hal, &count, &record));
    EXPECT_TRUE(h.s.traced("tmman:pagetableCreate:MmProbeAndLockPages:EXCEPTION\n"));
    EXPECT_FALSE(pagetableCreate(reinterpret_cast<std::uintptr_t>(buffer), 3 * k::kPageSize, table, sizeof table,
                                 h.hal, &count, &record))
        << "runs past the buffer";
    h.s.machine.armFault("allocateAdapterChannel");
    EXPECT_FALSE(pagetableCreate(reinterpret_cast<std::uintptr_t>(buffer), 0x100, table, sizeof table, h.hal, &count,
                                 &record));
    EXPECT_TRUE(h.s.traced("tmman:halAllocateBusMasterChannel:IoAllocateAdapterChannel:FAIL[c000009a]\n"));
    // 0x2000 bytes from a page start span two pages and need 16 bytes of table, but only 8 are
    // offered.
    EXPECT_FALSE(pagetableCreate(reinterpret_cast<std::uintptr_t>(buffer), 0x2000, table, 8, h.hal, &count, &record))
        << "table too small";
    EXPECT_FALSE(pagetableCreate(reinterpret_cast<std::uintptr_t>(buffer), 0, table, sizeof table, h.hal, &count,
                                 &record));
    // Pool bytes and adapter registers match their starting values after all five refusals.
    EXPECT_EQ(h.s.machine.poolBytes(kPoolTag), pool);
    EXPECT_EQ(h.hal->adapter->registersInUse(), 0u);
}

TEST(Os, SectionMappingSharesWritesWithTheKernel) {
    Station s;
    k::Process client(30);
    k::ProcessScope scope(&client);
    // The block is 0x3000 bytes so that a 0x2000-byte view starting 16 bytes in still lies inside
    // it.
    auto* block = static_cast<std::uint32_t*>(k::allocateContiguous(0x3000, 0xFFFFFFFF));
    k::Mdl* list = nullptr;
    // The view starts at block+4 words, so user[i] aliases block[i+4]. A kernel write to
    // block[100] therefore appears at user[96].
    auto* user = static_cast<std::uint32_t*>(sectionMapPhysicalAddress(block + 4, 0x2000, &list));
    ASSERT_NE(user, nullptr);
    user[0] = 0xA5A5A5A5;
    EXPECT_EQ(block[4], 0xA5A5A5A5u);
    block[100] = 7;
    EXPECT_EQ(user[96], 7u);
    // Unmapping removes the client's only mapping.
    sectionUnmapPhysicalAddress(user, list);
    EXPECT_EQ(client.mappingCount(), 0u);
    // A failed user mapping and a failed MDL allocation each return null and leave their own trace
    // line.
    s.machine.armFault("mapLockedPagesToUser");
    EXPECT_EQ(sectionMapPhysicalAddress(block, 0x1000, &list), nullptr);
    EXPECT_TRUE(s.traced("tmman:sectionMapPhysicalAddress:MmMapLockedPages:FAIL\n"));
    s.machine.armFault("allocateMdl");
    EXPECT_EQ(sectionMapPhysicalAddress(block, 0x1000, &list), nullptr);
    EXPECT_TRUE(s.traced("tmman:sectionMapPhysicalAddress:ExAllocatePool fail\n"));
    k::freeContiguous(block);
}

TEST(Os, Names) {
    struct Row {
        const char* (*lookup)(std::uint32_t);
        std::uint32_t code;
        const char* name;
    };
    const Row rows[] = {
        {pnpMinorName, 0, "IRP_MN_START_DEVICE"},
        {pnpMinorName, 0x17, "IRP_MN_SURPRISE_REMOVAL"},
        {pnpMinorName, 0x0E, "UNKNOWN"},
        {pnpMinorName, 0x18, "UNKNOWN"},
        {pnpStateName, 0, "DEVICE_STATE_NEVERSTARTED"},
        {pnpStateName, 6, "DEVICE_STATE_SURPRISEREMOVED"},
        {pnpStateName, 7, "UNKNOWN"},
        {systemPowerStateName, 0, "PowerSystemUnspecified"},
        {systemPowerStateName, 7, "PowerSystemMaximum"},
        {systemPowerStateName, 8, "PowerSystem???"},
    };
    for (const Row& r : rows) EXPECT_STREQ(r.lookup(r.code), r.name);
    // A memory descriptor is traced at kTraceInfo as one line. The start is printed in plain hex
    // and the length is padded to eight hex digits.
    traceInit(0x8000, kTraceInfo, kTraceTypeRing);
    ResourceDescriptor memory{ResourceDescriptor::Memory};
    memory.start = 0xC0000000;
    memory.length = 0x400000;
    dumpResourceList({memory});
    const char *older, *start;
    std::uint32_t olderLength, position;
    debugGetHostBuffer(&older, &olderLength, &start, &position);
    EXPECT_EQ(std::string(start, position), "CmResourceTypeMemory: Start=c0000000 Length=00400000\n");
}

// A descriptor as the DSP program lays it out in its SDRAM.
void writeDescriptor(sim::DisplayBoard& board, std::uint32_t at, const char* name, std::uint32_t wrapped,
                     std::uint32_t size, std::uint32_t position, std::uint32_t dspAddress) {
    // The layout is a 64-byte name field, zero-filled so that a shorter name ends in zeros,
    // followed by five 32-bit words: the wrapped flag, a constant word, the size, the write
    // position and the buffer's DSP address.
    std::uint8_t* d = board.sdram() + at;
    std::memset(d, 0, 64);
    std::memcpy(d, name, std::strlen(name));
    const std::uint32_t words[] = {wrapped, 0xABCDEF01, size, position, dspAddress};
    std::memcpy(d + 64, words, sizeof words);
}

TEST(Os, TargetTraceBuffersAreFoundByName) {
    HalStation h;
    auto& board = h.s.board;
    const std::uint32_t dspSdram = 0xC0000000;
    // The names the DSP program uses, spelled out here as the program has them.
    const char* first = "Varnholt DSP trace buffer, first descriptor.";
    const char* second = "Varnholt DSP trace buffer, second buffer";
    // The string lengths are checked so the descriptors below hold exactly the names the search
    // expects.
    ASSERT_EQ(std::strlen(first), 44u);
    ASSERT_EQ(std::strlen(second), 40u);
    // This name carries an extra 'X' after the first name. The search passes over it and picks the
    // descriptor at 0x2000, so it must compare past the 44 characters of the name.
    writeDescriptor(board, 0x1000, "Varnholt DSP trace buffer, first descriptor.X", 0, 0x100, 0x10, dspSdram + 0x8000);
    writeDescriptor(board, 0x2000, first, 1, 0x100, 0x40, dspSdram + 0x9000);
    writeDescriptor(board, 0x3000, second, 0, 0x200, 0x20, dspSdram + 0xA000);
    TargetBuffer t;
    ASSERT_TRUE(debugGetTargetBuffer1(h.hal, &t));
    // The DSP address dspSdram+0x9000 becomes sdramKernel+0x9000. In a wrapped buffer, the newer
    // part is the 0x40 bytes before the position. The older part starts at the position and runs
    // 0x100-0x40 = 0xC0 bytes.
    EXPECT_EQ(t.newer, h.hal->sdramKernel + 0x9000);
    EXPECT_EQ(t.newerLength, 0x40u);
    EXPECT_EQ(t.older, h.hal->sdramKernel + 0x9040);
    EXPECT_EQ(t.olderLength, 0xC0u);
    ASSERT_TRUE(debugGetTargetBuffer2(h.hal, &t));
    EXPECT_EQ(t.newer, h.hal->sdramKernel + 0xA000);
    // An unwrapped buffer has no older part.
    EXPECT_EQ(t.older, nullptr);
    EXPECT_EQ(t.olderLength, 0u);
    // Words the DSP wrote that point outside its SDRAM are refused.
    writeDescriptor(board, 0x3000, second, 1, 0x1000, 0x20, dspSdram + 0x3FF000 + 0x800);
    EXPECT_FALSE(debugGetTargetBuffer2(h.hal, &t));
    // The position 0x200 lies past the size 0x100.
    writeDescriptor(board, 0x3000, second, 1, 0x100, 0x200, dspSdram + 0xA000);
    EXPECT_FALSE(debugGetTargetBuffer2(h.hal, &t)) << "position beyond the size";
    // When no descriptor carries the name, the call fails.
    writeDescriptor(board, 0x3000, "someone else", 0, 0x100, 0, dspSdram);
    EXPECT_FALSE(debugGetTargetBuffer2(h.hal, &t));
}

TEST(Os, ObjectValidateTracesWhyItFails) {
    Station s;
    // A null object traces both the null failure and the FourCC it was checked against.
    EXPECT_EQ(objectValidate(nullptr, fourCC("EVNT")), 0);
    EXPECT_TRUE(s.traced("tmman:objectValidate:NULL Object:FAIL\n"));
    EXPECT_TRUE(s.traced("tmman:objectValidate:FourCC[EVNT]:FAIL\n"));
    void* o = objectAllocate(32, fourCC("MEMO"));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(objectValidate(o, fourCC("MEMO")), 1);
    EXPECT_EQ(objectValidate(o, fourCC("EVNT")), 0);
    EXPECT_TRUE(s.traced("tmman:objectValidate:FourCCID MISMATCH:FAIL\n"));
    objectFree(o);
    EXPECT_EQ(s.machine.poolBytes(kPoolTag), 0u);
    s.machine.armFault("poolAllocate");
    EXPECT_EQ(objectAllocate(32, fourCC("MEMO")), nullptr);
    // The 32-byte request appears as Size[20] because the size is traced in hex.
    EXPECT_TRUE(s.traced("tmman:objectAllocate:memAllocate:Size[20]:FAIL\n"));
}

}  // namespace
}  // namespace varnholt::test
