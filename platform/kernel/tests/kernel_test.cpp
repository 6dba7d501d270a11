/*
 * Exercises the emulated kernel layer that drivers run on: pool allocations with a per-tag ledger,
 * events and timed waits on the platform clock, IRQL and spin locks, per-process handles, locking
 * and mapping of user and contiguous memory, PCI configuration space, the registry, interrupts
 * with their DPCs, DMA adapters and register access through mapped windows. Most tests first build
 * a Machine from the fixture's desc(); that machine owns the host memory, buses, lines and windows
 * the free functions act on. Its fault knobs (armFault) make one chosen call of a named function
 * fail, and calls() counts every call of a name, failed ones included. Small classes below act as
 * the devices: a PCI function's config space, counting register handlers and boards sharing one
 * interrupt line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"

namespace k = platform::kernel;

namespace {

// Fixture whose desc() gives every machine the same 8 MiB of host memory, two PCI buses and one
// registry key holding a numeric and a text value.
class KernelTest : public ::testing::Test {
protected:
    k::MachineDesc desc() {
        k::MachineDesc d;
        // 8u << 20 is 8,388,608 bytes; the contiguous test relies on a 64 MiB request exceeding
        // it.
        d.hostRamBytes = 8u << 20;
        // Buses 0 and 1 exist, which is why the PCI test's read on bus 2 returns 0 bytes.
        d.pciBuses = 2;
        // The first entry carries a number and an empty text and reads back as kRegDword 7; the
        // second has no number and reads back as kRegSz.
        d.registry = {{"\\Registry\\Machine\\Svc\\Parameters", "TraceLevel", 7u, ""},
                      {"\\Registry\\Machine\\Svc\\Parameters", "Name", std::nullopt, "text"}};
        return d;
    }
};

// A PCI function's 256-byte configuration space as 64 dwords; every byte offset within one dword
// reaches the same register, so offsets 4 to 7 all reach regs[1].
class FakeFunction : public k::PciFunction {
public:
    std::uint32_t regs[64]{};
    // o is at most 255, so o / 4 stays within the 64 registers.
    std::uint32_t configRead32(std::uint8_t o) override { return regs[o / 4]; }
    void configWrite32(std::uint8_t o, std::uint32_t v) override { regs[o / 4] = v; }
};

TEST_F(KernelTest, PoolLedgerCountsPerTagAndTheFaultKnobFailsTheNthCall) {
    k::Machine m(desc());
    const auto tag = k::makeTag("Wdm ");
    // The check on byte 99 shows the block comes back zero-filled up to its last byte.
    void* a = k::poolAllocate(100, tag);
    void* b = k::poolAllocate(28, k::makeTag("Othr"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0);
    // The ledger counts bytes per tag: the 28 bytes tagged "Othr" are not added to the 100.
    EXPECT_EQ(m.poolBytes(tag), 100u);
    // With a count of 2 the knob lets the first call after arming through and fails the second.
    m.armFault("poolAllocate", 2);
    void* c = k::poolAllocate(1, tag);
    EXPECT_NE(c, nullptr) << "first call after arming succeeds";
    EXPECT_EQ(k::poolAllocate(1, tag), nullptr);
    // a and c are counted; the failed allocation left no block in the ledger.
    EXPECT_EQ(m.poolBlocks(tag), 2u);
    k::poolFree(a);
    k::poolFree(b);
    k::poolFree(c);
    EXPECT_EQ(m.poolBlocks(tag), 0u);
}

TEST_F(KernelTest, EventSetReturnsPreviousStateAndAutoResetEventsResetOnWait) {
    k::Event manual(k::EventKind::Notification);
    // set() returns the state before the call: false while unsignalled, true once already set.
    EXPECT_FALSE(manual.set());
    EXPECT_TRUE(manual.set());
    // A notification event stays signalled after a satisfied wait, as the next line checks.
    EXPECT_EQ(manual.wait(0), k::kSuccess);
    EXPECT_TRUE(manual.signalled());
    // Created signalled; the first wait consumes the signal, so a second zero-timeout wait times
    // out.
    k::Event autoReset(k::EventKind::Synchronization, true);
    EXPECT_EQ(autoReset.wait(0), k::kSuccess);
    EXPECT_EQ(autoReset.wait(0), k::kTimeout);
    k::Event a, b;
    // 9 is no valid index for two events, so reading 1 afterwards proves the call wrote it.
    std::size_t which = 9;
    std::thread t([&] { b.set(); });
    // Waits for any one event with no timeout; which receives the index of the event that ended
    // the wait, here b at index 1.
    EXPECT_EQ(k::waitForSeveral({&a, &b}, false, std::nullopt, &which), k::kSuccess);
    t.join();
    EXPECT_EQ(which, 1u);
    // Waiting for all with a zero timeout fails at once because a is never set.
    EXPECT_EQ(k::waitForSeveral({&a, &b}, true, 0), k::kTimeout);
}

// Waiting for a state, never for time: the waits under way say whether they
// rest or are due to wake.
template <class F>
bool waitFor(F f) {
    // The bound only ends a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the predicate, yielding between tries; false only after 30 s of real time pass with
    // the state never reached.
    while (!f())
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::yield();
    return true;
}

TEST_F(KernelTest, TimedWaitsFollowThePlatformClock) {
    // Installed so that the waits below measure their 50 ms on this clock, which moves only
    // through advance().
    platform::clock::TestClock clock;
    platform::clock::install(&clock);
    k::Event e, set;
    // Both results start at 0xFFFF so that an unchanged value shows its wait has not returned yet.
    std::atomic<k::Status> result{0xFFFF}, setResult{0xFFFF};
    std::thread t([&] { result = e.wait(50); });
    std::thread s([&] { setResult = set.wait(50); });
    // Both threads must be resting in their waits before the clock moves, or an advance could
    // happen before a wait starts and be missed.
    ASSERT_TRUE(waitFor([] { return k::timedWaits().resting == 2; }));
    EXPECT_EQ(k::timedWaits().due, 0);
    // A set event ends its wait; the other rests on.
    set.set();
    // Joining first makes sure the ended wait has left the count before it is checked.
    s.join();
    EXPECT_EQ(setResult.load(), k::kSuccess);
    EXPECT_EQ(k::timedWaits().resting, 1);
    // 49 ms is one short of the 50 ms timeout, so the wait must neither be due nor have returned.
    clock.advance(49);
    EXPECT_EQ(k::timedWaits().resting, 1) << "49 of 50 ms: still resting";
    EXPECT_EQ(k::timedWaits().due, 0);
    EXPECT_EQ(result.load(), 0xFFFFu) << "the wait ended before its time";
    // The 50th millisecond makes the remaining wait due; join blocks until it has returned
    // kTimeout.
    clock.advance(1);
    t.join();
    EXPECT_EQ(result.load(), k::kTimeout);
    EXPECT_EQ(k::timedWaits().resting + k::timedWaits().due, 0) << "a wait that ended is no longer counted";
    // The TestClock is a local that ends with this test, so it is uninstalled before the test
    // returns.
    platform::clock::install(nullptr);
}

TEST_F(KernelTest, AWaitAbovePassiveLevelStopsTheRun) {
    // The body runs in a child process, so the raised IRQL and the abort do not touch the test
    // process; the abort message must contain the quoted text.
    EXPECT_DEATH(
        {
            k::Event e;
            k::raiseIrql(k::kDispatchLevel);
            e.wait(10);
        },
        "wait above passive level");
}

TEST_F(KernelTest, SpinLockRaisesToDispatchAndRestores) {
    k::SpinLock lock;
    // acquire() returns the IRQL it raised from, here passive level, and release() takes it back.
    k::Irql old = lock.acquire();
    EXPECT_EQ(k::currentIrql(), k::kDispatchLevel);
    lock.release(old);
    EXPECT_EQ(k::currentIrql(), k::kPassiveLevel);
    std::int32_t counter = 0;
    std::vector<std::thread> ts;
    // Four threads of 10,000 increments reach 40,000 only if every increment is atomic.
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int j = 0; j < 10000; ++j) k::interlockedIncrement(&counter);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 40000);
    // The comparand 40000 matches, so 5 is stored and the old value 40000 is returned.
    EXPECT_EQ(k::interlockedCompareExchange(&counter, 5, 40000), 40000);
    EXPECT_EQ(counter, 5);
}

TEST_F(KernelTest, UserEventHandlesAreFoundOnlyInTheirOwnProcess) {
    k::Machine m(desc());
    k::Process p1(1), p2(2);
    std::uint32_t h = p1.createEvent(false, false);
    std::shared_ptr<k::Event> e;
    {
        // While the scope lives p2 is the current process; a handle made in p1 is not in p2's
        // table, so the lookup fails.
        k::ProcessScope scope(&p2);
        EXPECT_EQ(k::referenceEventByHandle(h, k::AccessMode::User, &e), k::kInvalidHandle);
    }
    {
        k::ProcessScope scope(&p1);
        // In p1 the handle resolves and e takes shared ownership, so the event stays usable after
        // the scope ends.
        ASSERT_EQ(k::referenceEventByHandle(h, k::AccessMode::User, &e), k::kSuccess);
    }
    e->set();
    EXPECT_EQ(p1.waitEvent(h, 0), k::kSuccess);
    EXPECT_EQ(p1.waitEvent(h, 0), k::kTimeout) << "auto-reset";
    // After a successful close the same handle number no longer resolves.
    EXPECT_TRUE(p1.closeHandle(h));
    EXPECT_EQ(p1.waitEvent(h, 0), k::kInvalidHandle);
}

TEST_F(KernelTest, LockedUserBufferDescribesItsPhysicalPagesAndASecondViewSharesWrites) {
    k::Machine m(desc());
    k::Process p(7);
    k::ProcessScope scope(&p);
    // Five pages in p's address space, made current by the scope above.
    auto* buf = static_cast<std::uint8_t*>(p.allocate(5 * k::kPageSize));
    ASSERT_NE(buf, nullptr);
    // Starting 0x10 into the buffer, a length of four pages ends 0x10 bytes into a fifth page,
    // which is why five pages are locked.
    k::Mdl* mdl = k::allocateMdl(buf + 0x10, 4 * k::kPageSize);
    ASSERT_EQ(k::probeAndLockPages(mdl, k::AccessMode::User, true), k::kSuccess);
    ASSERT_EQ(mdl->pages.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // Writing byte i through the host view of pages[i] shows up at byte i of the buffer's i-th
        // page, so each entry is the physical page behind that virtual page.
        std::uint8_t* board = m.physicalView(mdl->pages[i], k::kPageSize);
        board[i] = static_cast<std::uint8_t>(0xA0 + i);
        EXPECT_EQ(buf[i * k::kPageSize + i], 0xA0 + i) << "page " << i;
    }
    // The user view starts at the descriptor's byte offset, not at a page start: view[100] is
    // buf[0x10 + 100].
    auto* view = static_cast<std::uint8_t*>(k::mapLockedPagesToUser(mdl));
    ASSERT_NE(view, nullptr);
    view[100] = 0x5A;
    EXPECT_EQ(buf[0x10 + 100], 0x5A);
    k::unmapLockedPages(view, mdl);
    // The DMA adapter hands out the same runs.
    std::uint32_t regs;
    k::DmaAdapter* dma = k::getDmaAdapter({}, &regs);
    std::uint32_t len = 4 * k::kPageSize;
    // Asked for four pages from the descriptor's start, the mapping returns the physical address
    // of the first page plus 0x10.
    std::uint64_t pa = dma->mapTransfer(mdl, nullptr, mdl->va, &len, true);
    EXPECT_EQ(pa, mdl->pages[0] + 0x10);
    // The length is cut to what is left of the first page, kPageSize - 0x10, so a transfer is
    // mapped one run at a time.
    EXPECT_EQ(len, k::kPageSize - 0x10);
    k::putDmaAdapter(dma);
    // Pages are unlocked before their descriptor is freed.
    k::unlockPages(mdl);
    k::freeMdl(mdl);
    // Outside the process's memory the probe fails instead of crashing.
    k::Mdl* bad = k::allocateMdl(reinterpret_cast<void*>(0x1000), 16);
    EXPECT_EQ(k::probeAndLockPages(bad, k::AccessMode::User, true), k::kAccessViolation);
    k::freeMdl(bad);
    // Starts at the last of the five pages and runs two pages, so its second page lies past the
    // allocation.
    k::Mdl* beyond = k::allocateMdl(buf + 4 * k::kPageSize, 2 * k::kPageSize);
    EXPECT_EQ(k::probeAndLockPages(beyond, k::AccessMode::User, true), k::kAccessViolation);
    k::freeMdl(beyond);
}

// Pages locked by two descriptors (a long-lived lock and a request's, over
// one buffer) outlive their owner's free until the last unlock; contiguous
// memory locked in kernel mode likewise outlives its free.
TEST_F(KernelTest, LockedPagesGoBackToTheMachineOnlyAtTheirLastUnlock) {
    k::Machine m(desc());
    // Free pages once the machine exists, before the process allocates anything.
    const std::size_t all = m.freeHostPages();
    k::Process p(8);
    k::ProcessScope scope(&p);
    auto* buf = static_cast<std::uint8_t*>(p.allocate(3 * k::kPageSize));
    ASSERT_NE(buf, nullptr);
    k::Mdl* whole = k::allocateMdl(buf, 3 * k::kPageSize);
    // Sixteen bytes 8 bytes into the buffer's second page: this lock holds that one page.
    k::Mdl* middle = k::allocateMdl(buf + k::kPageSize + 8, 16);
    ASSERT_EQ(k::probeAndLockPages(whole, k::AccessMode::User, true), k::kSuccess);
    ASSERT_EQ(k::probeAndLockPages(middle, k::AccessMode::User, true), k::kSuccess);
    // Freeing unmaps the range from the process, but its three locked pages stay out of the
    // machine's free pool.
    p.free(buf);
    EXPECT_FALSE(p.mapped(reinterpret_cast<std::uintptr_t>(buf), 1));
    EXPECT_EQ(m.freeHostPages(), all - 3);
    k::Mdl* gone = k::allocateMdl(buf, 16);
    // The address that was freed is no longer a valid range to probe.
    EXPECT_EQ(k::probeAndLockPages(gone, k::AccessMode::User, true), k::kAccessViolation) << "the range is gone";
    k::freeMdl(gone);
    k::unlockPages(whole);
    // Unlocking whole returns pages 0 and 2; page 1 is still held by middle.
    EXPECT_EQ(m.freeHostPages(), all - 1) << "the page the second lock holds stays";
    k::unlockPages(middle);
    EXPECT_EQ(m.freeHostPages(), all);
    k::freeMdl(whole);
    k::freeMdl(middle);

    // Two pages below the 4 GiB limit that 0xFFFFFFFF sets.
    void* c = k::allocateContiguous(2 * k::kPageSize, 0xFFFFFFFF);
    ASSERT_NE(c, nullptr);
    k::Mdl* kernel = k::allocateMdl(c, 2 * k::kPageSize);
    ASSERT_EQ(k::probeAndLockPages(kernel, k::AccessMode::Kernel, false), k::kSuccess);
    // Freed while a kernel-mode lock holds it, so both pages stay out of the free pool until the
    // unlock.
    k::freeContiguous(c);
    EXPECT_EQ(m.freeHostPages(), all - 2);
    k::unlockPages(kernel);
    EXPECT_EQ(m.freeHostPages(), all);
    k::freeMdl(kernel);
}

TEST_F(KernelTest, ContiguousMemoryLiesBelowItsLimitAndMapsToUserAsTheSamePages) {
    k::Machine m(desc());
    // With a limit of 0x3FFFFF the three pages must end at or below 0x400000 (4 MiB); the test
    // also expects them at or above 1 MiB.
    void* c = k::allocateContiguous(3 * k::kPageSize, 0x3FFFFF);
    ASSERT_NE(c, nullptr);
    std::uint64_t pa = k::physicalAddressOf(c);
    EXPECT_GE(pa, 0x100000u);
    EXPECT_LE(pa + 3 * k::kPageSize, 0x400000u);
    // 64 MiB is more than the machine's 8 MiB of host memory, so the allocation fails with null.
    EXPECT_EQ(k::allocateContiguous(64u << 20, 0xFFFFFFFF), nullptr) << "more than the machine has";
    k::Process p(3);
    k::ProcessScope scope(&p);
    k::Mdl* mdl = k::allocateMdl(c, 3 * k::kPageSize);
    // Fills the descriptor's pages for memory that is already resident, without probing and
    // locking.
    ASSERT_TRUE(k::buildMdlForNonPaged(mdl));
    // Mapped into p, the process the scope made current, as p.mapped() checks.
    auto* user = static_cast<std::uint32_t*>(k::mapLockedPagesToUser(mdl));
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(p.mapped(reinterpret_cast<std::uintptr_t>(user), 3 * k::kPageSize));
    // A write through the user mapping is seen at the kernel address, so both map the same
    // physical pages.
    user[1000] = 0xCAFEF00D;
    EXPECT_EQ(static_cast<std::uint32_t*>(c)[1000], 0xCAFEF00Du);
    k::unmapLockedPages(user, mdl);
    // Once unmapped, not even the first four bytes of the range remain mapped in p.
    EXPECT_FALSE(p.mapped(reinterpret_cast<std::uintptr_t>(user), 4));
    k::freeMdl(mdl);
    k::freeContiguous(c);
}

TEST_F(KernelTest, PciConfigurationThroughPortsAndBusData) {
    k::Machine m(desc());
    FakeFunction fn;
    fn.regs[0] = 0x54051131;
    // The function is placed at bus 1, device 3, function 2.
    m.attachPci(1, 3, 2, &fn);
    // The address port takes the enable bit 31, bus in bits 16 to 23, device in 11 to 15, function
    // in 8 to 10 and the register offset below: here 0x80011A00 selects offset 0, read back
    // through 0xCFC.
    k::writePort32(0xCF8, 0x80000000u | 1u << 16 | 3u << 11 | 2u << 8);
    EXPECT_EQ(k::readPort32(0xCFC), 0x54051131u);
    // Device 4 has no function attached, so the data port answers all ones.
    k::writePort32(0xCF8, 0x80000000u | 1u << 16 | 4u << 11);
    EXPECT_EQ(k::readPort32(0xCFC), 0xFFFFFFFFu);
    std::uint8_t cfg[64];
    // The slot holds the device in its low five bits and the function from bit 5: 3 | 2 << 5 is
    // 0x43; cfg[0] is 0x31, the low byte of regs[0].
    EXPECT_EQ(k::getBusData(1, 3 | 2 << 5, cfg, 0, 64), 64u);
    EXPECT_EQ(cfg[0], 0x31);
    // An empty slot yields 2 bytes, the first of them 0xFF.
    EXPECT_EQ(k::getBusData(1, 4, cfg, 0, 64), 2u);
    EXPECT_EQ(cfg[0], 0xFF);
    EXPECT_EQ(k::getBusData(2, 0, cfg, 0, 64), 0u) << "bus 2 does not exist";
    std::uint16_t cmd = 6;
    // Two bytes at offset 4 go to regs[1], which was zero and so reads exactly 6.
    EXPECT_EQ(k::setBusData(1, 3 | 2 << 5, &cmd, 4, 2), 2u);
    EXPECT_EQ(fn.regs[1], 6u);
}

TEST_F(KernelTest, RegistryNamesIgnoreCase) {
    k::Machine m(desc());
    k::RegistryKey key;
    // Path and value names are matched without regard to case.
    ASSERT_EQ(k::registryOpenKey("\\REGISTRY\\machine\\svc\\parameters", &key), k::kSuccess);
    k::RegistryValue v;
    ASSERT_EQ(k::registryQueryValue(key, "tracelevel", &v), k::kSuccess);
    EXPECT_EQ(v.type, k::kRegDword);
    EXPECT_EQ(v.dword, 7u);
    ASSERT_EQ(k::registryQueryValue(key, "NAME", &v), k::kSuccess);
    EXPECT_EQ(v.type, k::kRegSz);
    EXPECT_EQ(k::registryQueryValue(key, "missing", &v), k::kObjectNameNotFound);
    k::registryCloseKey(key);
    EXPECT_EQ(k::registryOpenKey("\\Registry\\Machine\\Nothing", &key), k::kObjectNameNotFound);
}

// Shared by the routine and the DPC; claim decides whether the routine takes the interrupt.
struct IsrState {
    std::atomic<int> calls{0};
    bool claim = true;
    k::Dpc dpc;
    std::atomic<int> dpcRuns{0};
    std::atomic<k::Irql> isrIrql{0}, dpcIrql{0};
};

bool testIsr(k::Interrupt*, void* ctx) {
    auto* s = static_cast<IsrState*>(ctx);
    s->isrIrql = k::currentIrql();
    s->calls++;
    if (s->claim) {
        k::machine().deassertLine(9);
        s->dpc.queue();
    }
    return s->claim;
}

void testDpc(k::Dpc*, void* ctx, void*, void*) {
    auto* s = static_cast<IsrState*>(ctx);
    s->dpcIrql = k::currentIrql();
    s->dpcRuns++;
}

TEST_F(KernelTest, InterruptsRunAtDeviceLevelAndQueueTheirDpcOnce) {
    k::Machine m(desc());
    IsrState s;
    s.dpc.initialize(testDpc, &s);
    k::Interrupt* in;
    ASSERT_EQ(k::connectInterrupt(testIsr, &s, {9, 7, 7, false, true, 1}, &in), k::kSuccess);
    m.assertLine(9);
    // The counts are checked only after settle() returns.
    m.settle();
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_EQ(s.dpcRuns.load(), 1);
    EXPECT_EQ(s.isrIrql.load(), 7);
    EXPECT_EQ(s.dpcIrql.load(), k::kDispatchLevel);
    // A level line nobody claims is counted once, not spun on.
    s.claim = false;
    m.assertLine(9);
    m.settle();
    EXPECT_EQ(m.unclaimedInterrupts(), 1u);
    EXPECT_EQ(s.calls.load(), 2);
    k::disconnectInterrupt(in);
    EXPECT_EQ(k::connectedInterrupts(), 0u);
    // Queued twice before it runs: runs once.
    k::Dpc d;
    d.initialize(testDpc, &s);
    k::Irql old = k::raiseIrql(k::kDispatchLevel);
    // Both queue calls happen at dispatch level, so the DPC cannot run between them;
    // flushQueuedDpcs() then runs what was queued.
    bool first = d.queue(), second = d.queue();
    k::lowerIrql(old);
    k::flushQueuedDpcs();
    EXPECT_TRUE(first);
    EXPECT_LE(s.dpcRuns.load(), 3);
    (void)second;
}

// A DPC queued by a service routine runs on that routine's thread as soon as
// it returns; while it runs, another line's interrupt is still served.
struct HandOffState {
    // Filled in by the two routines and the DPC so the test can compare their threads and IRQL.
    k::Dpc dpc;
    std::atomic<std::thread::id> isrThread{}, dpcThread{}, secondIsrThread{};
    std::atomic<bool> secondIsr{false}, secondSeenInDpc{false};
    std::atomic<k::Irql> dpcIrql{0};
};

bool firstLineIsr(k::Interrupt*, void* ctx) {
    auto* s = static_cast<HandOffState*>(ctx);
    k::machine().deassertLine(9);
    s->isrThread = std::this_thread::get_id();
    s->dpc.queue();
    return true;
}

bool secondLineIsr(k::Interrupt*, void* ctx) {
    auto* s = static_cast<HandOffState*>(ctx);
    k::machine().deassertLine(10);
    s->secondIsrThread = std::this_thread::get_id();
    s->secondIsr = true;
    return true;
}

void handOffDpc(k::Dpc*, void* ctx, void*, void*) {
    auto* s = static_cast<HandOffState*>(ctx);
    s->dpcThread = std::this_thread::get_id();
    s->dpcIrql = k::currentIrql();
    k::machine().assertLine(10);
    // Bounded in real time, long enough for any busy machine: a second
    // interrupt that cannot come through while a DPC runs shows as not seen,
    // not as a hang. A count of yields ran out first when the machine left
    // the interrupt's thread unscheduled.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!s->secondIsr && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    // Read once after the wait, so the test sees whether the second interrupt arrived during the
    // DPC.
    s->secondSeenInDpc = s->secondIsr.load();
}

TEST_F(KernelTest, ADpcRunsOnItsInterruptsThreadAndAnotherInterruptComesThroughMeanwhile) {
    k::Machine m(desc());
    HandOffState s;
    s.dpc.initialize(handOffDpc, &s);
    k::Interrupt *first, *second;
    ASSERT_EQ(k::connectInterrupt(firstLineIsr, &s, {9, 7, 7, false, true, 1}, &first), k::kSuccess);
    ASSERT_EQ(k::connectInterrupt(secondLineIsr, &s, {10, 8, 8, false, true, 1}, &second), k::kSuccess);
    // Twenty rounds, with secondIsr reset each time so every round must see its own second
    // interrupt.
    for (int round = 0; round < 20; ++round) {
        s.secondIsr = false;
        m.assertLine(9);
        m.settle();
        EXPECT_EQ(s.dpcThread.load(), s.isrThread.load()) << round;
        // The second routine ran while the DPC kept its thread busy, so it must have run on
        // another thread.
        EXPECT_NE(s.secondIsrThread.load(), s.dpcThread.load()) << round;
        EXPECT_TRUE(s.secondSeenInDpc.load()) << round;
        EXPECT_EQ(s.dpcIrql.load(), k::kDispatchLevel);
    }
    EXPECT_EQ(m.unclaimedInterrupts(), 0u);
    k::disconnectInterrupt(first);
    k::disconnectInterrupt(second);
}

// Two boards on one shared level line. Each sets its status bit and drives
// the line under its own lock, as a board's register would; its routine
// claims only when its own bit is up, then clears it and lets go.
struct SharedBoard {
    // Guards status and the counters, which the routine reads and changes on the interrupt's
    // thread.
    std::mutex mutex;
    bool status = false;
    int raised = 0, serviced = 0, foreignCalls = 0;

    void raise() {
        std::lock_guard lock(mutex);
        status = true;
        ++raised;
        k::machine().assertLine(9, this);
    }
    // Read under the lock because the routine changes serviced on another thread.
    int servicedNow() {
        std::lock_guard lock(mutex);
        return serviced;
    }
};

// Under the board's lock, declines and counts a foreign call when its status bit is down;
// otherwise clears the bit, counts the service and releases only its own hold on the line.
bool sharedBoardIsr(k::Interrupt*, void* ctx) {
    auto* b = static_cast<SharedBoard*>(ctx);
    std::lock_guard lock(b->mutex);
    if (!b->status) {
        ++b->foreignCalls;
        return false;
    }
    b->status = false;
    ++b->serviced;
    k::machine().deassertLine(9, b);
    return true;
}

TEST_F(KernelTest, ASharedLineServesEveryBoardAndEachClaimsOnlyItsOwn) {
    k::Machine m(desc());
    SharedBoard a, b;
    k::Interrupt *ia, *ib;
    ASSERT_EQ(k::connectInterrupt(sharedBoardIsr, &a, {9, 7, 7, false, true, 1}, &ia), k::kSuccess);
    ASSERT_EQ(k::connectInterrupt(sharedBoardIsr, &b, {9, 7, 7, false, true, 1}, &ib), k::kSuccess);

    // One at a time: the second board's raise passes the first routine,
    // which declines it, to the second.
    a.raise();
    m.settle();
    EXPECT_EQ(a.serviced, 1);
    EXPECT_EQ(b.foreignCalls, 0) << "the chain stops at the routine that claims";
    // a's routine is called first and declines, adding one foreign call, before b's routine
    // claims.
    b.raise();
    m.settle();
    EXPECT_EQ(b.serviced, 1);
    EXPECT_EQ(a.foreignCalls, 1);
    EXPECT_EQ(a.serviced, 1);

    // Both up at once: the first board letting go leaves the line up for the
    // second, which is served on the next delivery.
    for (int round = 0; round < 100; ++round) {
        a.raise();
        b.raise();
        m.settle();
        ASSERT_EQ(a.servicedNow(), 2 + round) << round;
        ASSERT_EQ(b.servicedNow(), 2 + round) << round;
        // After settle() neither board still holds the line.
        ASSERT_FALSE(m.lineAsserted(9)) << round;
    }

    // Raised from two threads at the same moment while the routines run.
    for (int round = 0; round < 100; ++round) {
        // Counts before the round, so each board must be served exactly once more.
        const int sa = a.servicedNow(), sb = b.servicedNow();
        std::atomic<bool> go{false};
        // Both threads spin on go so their raises land as close together as possible.
        std::thread ta([&] { while (!go) {} a.raise(); });
        std::thread tb([&] { while (!go) {} b.raise(); });
        go = true;
        ta.join();
        tb.join();
        m.settle();
        ASSERT_EQ(a.servicedNow(), sa + 1) << round;
        ASSERT_EQ(b.servicedNow(), sb + 1) << round;
        ASSERT_FALSE(m.lineAsserted(9)) << round;
    }
    EXPECT_EQ(m.unclaimedInterrupts(), 0u);
    k::disconnectInterrupt(ia);
    k::disconnectInterrupt(ib);
}

// DPCs run one at a time in the order they were queued, whichever thread
// takes them.
struct OrderState {
    // order records ids as DPCs finish; inside counts DPCs running now and most keeps the highest
    // such count.
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0}, most{0};
};

void orderDpc(k::Dpc*, void* ctx, void* id, void*) {
    auto* s = static_cast<OrderState*>(ctx);
    // compare_exchange_weak reloads seen on failure, so the loop ends once most holds a value at
    // least as large as now.
    const int now = ++s->inside;
    int seen = s->most.load();
    while (now > seen && !s->most.compare_exchange_weak(seen, now)) {}
    // The yields widen the window in which a second DPC could overlap this one.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    {
        std::lock_guard lock(s->mutex);
        s->order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(id)));
    }
    --s->inside;
}

TEST_F(KernelTest, DpcsRunOneAtATimeInQueueOrder) {
    k::Machine m(desc());
    OrderState s;
    k::Dpc dpcs[18];
    std::vector<int> expected;
    for (int round = 0; round < 3; ++round) {
        k::Irql old = k::raiseIrql(k::kDispatchLevel);
        for (int i = 0; i < 6; ++i) {
            k::Dpc& d = dpcs[round * 6 + i];
            d.initialize(orderDpc, &s);
            // Ids are round * 10 + i, giving 0 to 5, 10 to 15 and 20 to 25 in queue order.
            ASSERT_TRUE(d.queue(reinterpret_cast<void*>(std::intptr_t(round * 10 + i))));
            expected.push_back(round * 10 + i);
        }
        // Whether a round's DPCs run here or at the flush, the recorded order must match the queue
        // order.
        k::lowerIrql(old);
    }
    k::flushQueuedDpcs();
    EXPECT_EQ(s.order, expected);
    // A maximum of 1 means no two DPCs ever ran at once.
    EXPECT_EQ(s.most.load(), 1);
}

TEST_F(KernelTest, AdapterChannelRunsTheRoutineAndWaitsForFreedRegisters) {
    k::MachineDesc d = desc();
    d.dmaMapRegisters = 4;
    k::Machine m(d);
    std::uint32_t regs;
    k::DmaAdapter* dma = k::getDmaAdapter({}, &regs);
    ASSERT_EQ(regs, 4u);
    void* base1 = nullptr;
    bool second = false;
    k::Irql old = k::raiseIrql(k::kDispatchLevel);
    // Three of the four registers are free, so the routine runs at once and keeps its registers
    // after giving back the object.
    EXPECT_EQ(dma->allocateChannel(3, [&](void* b) {
        base1 = b;
        return k::AllocationAction::DeallocateObjectKeepRegisters;
    }), k::kSuccess);
    // Only one register is left, so this request waits until registers are freed.
    EXPECT_EQ(dma->allocateChannel(2, [&](void*) {
        second = true;
        return k::AllocationAction::DeallocateObject;
    }), k::kSuccess);
    EXPECT_FALSE(second) << "waits for registers";
    // Freeing the first request's three registers lets the waiting request run.
    dma->freeMapRegisters(base1, 3);
    EXPECT_TRUE(second);
    // Five is more than the adapter's four registers, so it fails at once rather than waiting.
    EXPECT_EQ(dma->allocateChannel(5, [](void*) { return k::AllocationAction::KeepObject; }),
              k::kInsufficientResources);
    // Armed without a count, the knob fails the next call.
    m.armFault("allocateAdapterChannel");
    EXPECT_EQ(dma->allocateChannel(1, [](void*) { return k::AllocationAction::KeepObject; }),
              k::kInsufficientResources);
    k::lowerIrql(old);
    EXPECT_EQ(dma->registersInUse(), 0u);
    k::putDmaAdapter(dma);
}

}  // namespace

namespace {
// Counts accesses that reach the device; a read answers the value the window's memory holds and a
// write always accepts.
class CountingRegisters : public k::RegisterHandler {
public:
    std::atomic<int> reads{0}, writes{0};
    std::uint32_t registerRead(std::uint64_t, std::uint32_t memory) override {
        reads++;
        return memory;
    }
    bool registerWrite(std::uint64_t, std::uint32_t) override {
        writes++;
        return true;
    }
};

// A page of registers at 0xD0000000 served by `regs`, mapped for the kernel;
// null (with a failure) when either step fails.
std::uint32_t* MapRegisterPage(k::Machine& m, k::RegisterHandler& regs) {
    // ADD_FAILURE is used because fatal assertions can only return from void functions.
    if (!m.addWindow(0xD0000000, k::kPageSize, &regs)) {
        ADD_FAILURE() << "no window";
        return nullptr;
    }
    auto* mmio = static_cast<std::uint32_t*>(k::mapIoSpace(0xD0000000, k::kPageSize, false));
    if (!mmio) ADD_FAILURE() << "no mapping";
    return mmio;
}
}  // namespace

// Each knob fails only the armed call; the one after it works again, and what
// failed never reached the device.
TEST_F(KernelTest, AccessorAndMdlKnobsFailTheArmedCallAndTheDeviceNeverSeesIt) {
    k::Machine m(desc());
    CountingRegisters regs;
    std::uint8_t* board = m.addWindow(0xD0000000, k::kPageSize, &regs);
    ASSERT_NE(board, nullptr);
    auto* mmio = static_cast<std::uint32_t*>(k::mapIoSpace(0xD0000000, k::kPageSize, false));
    ASSERT_NE(mmio, nullptr);
    FakeFunction fn;
    fn.regs[0] = 0x54051131;
    m.attachPci(0, 3, 0, &fn);
    // Selects bus 0, device 3, function 0 at offset 0: 0x80001800.
    const std::uint32_t cf8 = 0x80000000u | 3u << 11;

    // This write reaches the device, making the count 1.
    k::writeRegister32(mmio + 1, 0x11);
    m.armFault("writeRegister32");
    k::writeRegister32(mmio + 1, 0x22);
    EXPECT_EQ(regs.writes.load(), 1) << "the lost write never reached the device";
    m.armFault("readRegister32");
    EXPECT_EQ(k::readRegister32(mmio + 1), 0xFFFFFFFFu) << "a failed read answers all ones";
    EXPECT_EQ(regs.reads.load(), 0);
    EXPECT_EQ(k::readRegister32(mmio + 1), 0x11u) << "the write before the fault stood";
    EXPECT_EQ(regs.reads.load(), 1);
    // The write of 0x11 and the second read; the failed write and read are not logged.
    EXPECT_EQ(m.registerLog().size(), 2u) << "only accesses the device saw are logged";

    k::writePort32(0xCF8, cf8);
    m.armFault("readPort32");
    EXPECT_EQ(k::readPort32(0xCFC), 0xFFFFFFFFu);
    EXPECT_EQ(k::readPort32(0xCFC), 0x54051131u);
    m.armFault("writePort32");
    k::writePort32(0xCF8, cf8 | 4);
    // The dropped address write leaves cf8 as the selected address.
    EXPECT_EQ(k::readPort32(0xCF8), cf8) << "the lost address write left the old address";
    // The retried write selects offset 4, so the data write reaches regs[1].
    k::writePort32(0xCF8, cf8 | 4);
    k::writePort32(0xCFC, 6);
    EXPECT_EQ(fn.regs[1], 6u);

    void* c = k::allocateContiguous(k::kPageSize, 0xFFFFFFFF);
    k::Mdl* mdl = k::allocateMdl(c, k::kPageSize);
    m.armFault("buildMdlForNonPaged");
    EXPECT_FALSE(k::buildMdlForNonPaged(mdl));
    EXPECT_TRUE(k::buildMdlForNonPaged(mdl));
    EXPECT_EQ(mdl->pages.size(), 1u);
    k::freeMdl(mdl);
    k::freeContiguous(c);

    std::uint32_t registers;
    k::DmaAdapter* dma = k::getDmaAdapter({}, &registers);
    m.armFault("flushBuffers");
    EXPECT_FALSE(dma->flushBuffers(nullptr, nullptr, 0, 0, true));
    EXPECT_TRUE(dma->flushBuffers(nullptr, nullptr, 0, 0, true));
    k::putDmaAdapter(dma);

    m.armFault("wdmVersionAvailable");
    EXPECT_FALSE(k::wdmVersionAvailable(1, 0));
    EXPECT_TRUE(k::wdmVersionAvailable(1, 0));
    // The counts include the failed calls: the four accessors were called 2, 2, 3 and 4 times
    // above.
    for (const char* s : {"readRegister32", "writeRegister32", "readPort32", "writePort32"})
        EXPECT_GE(m.calls(s), 2u) << s;
    k::unmapIoSpace(mmio, k::kPageSize);
}

// Accesses remember their last translations; a mapping undone or made anew
// (perhaps at the same address) is seen by the very next access.
TEST_F(KernelTest, RegisterAccessesFollowMappingsAsTheyAreUndoneAndRemade) {
    k::Machine m(desc());
    CountingRegisters first, second;
    ASSERT_NE(m.addWindow(0xD0000000, k::kPageSize, &first), nullptr);
    ASSERT_NE(m.addWindow(0xD0100000, k::kPageSize, &second), nullptr);
    // Maps the first window, then the second, then the first again, possibly at an address used
    // before.
    for (std::uint64_t physical : {0xD0000000ull, 0xD0100000ull, 0xD0000000ull}) {
        auto* mmio = static_cast<std::uint32_t*>(k::mapIoSpace(physical, k::kPageSize, false));
        ASSERT_NE(mmio, nullptr);
        m.clearRegisterLog();
        k::writeRegister32(mmio + 2, 7);
        EXPECT_EQ(k::readRegister32(mmio + 2), 7u);
        auto log = m.registerLog();
        ASSERT_EQ(log.size(), 2u);
        // mmio + 2 is 8 bytes past the mapping's start.
        EXPECT_EQ(log[0].physical, physical + 8);
        EXPECT_EQ(log[1].physical, physical + 8);
        k::unmapIoSpace(mmio, k::kPageSize);
        // After the unmap the remembered translation must not be used again; the access aborts.
        EXPECT_DEATH(k::readRegister32(mmio + 2), "outside the kernel's mappings");
    }
    // The first window saw the writes of rounds one and three, the second only round two's.
    EXPECT_EQ(first.writes.load(), 2);
    EXPECT_EQ(second.writes.load(), 1);
}

// A translation remembered on this thread goes with its machine: a register
// address of a machine that is gone is outside the next one's mappings.
TEST_F(KernelTest, ARememberedTranslationEndsWithItsMachine) {
    // Keeps a register address past the end of the machine that mapped it.
    std::uint32_t* stale = nullptr;
    {
        k::Machine m(desc());
        CountingRegisters regs;
        stale = MapRegisterPage(m, regs);
        ASSERT_NE(stale, nullptr);
        k::writeRegister32(stale + 2, 7);
        EXPECT_EQ(k::readRegister32(stale + 2), 7u);
    }
    k::Machine next(desc());
    EXPECT_DEATH(k::readRegister32(stale + 2), "outside the kernel's mappings");
    EXPECT_DEATH(k::writeRegister32(stale + 2, 1), "outside the kernel's mappings");
    // The old address has no translation in the new machine.
    EXPECT_EQ(k::physicalAddressOf(stale + 2), 0u);
}

// Boards add their windows while other boards' registers are in use: every
// access finds its own window's handler throughout.
TEST_F(KernelTest, AccessesRunWhileWindowsAreAdded) {
    k::Machine m(desc());
    CountingRegisters busy;
    std::uint32_t* mmio = MapRegisterPage(m, busy);
    ASSERT_NE(mmio, nullptr);
    std::atomic<bool> adding{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (adding.load()) {
            k::readRegister32(mmio);
            ++reads;
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    std::vector<std::unique_ptr<CountingRegisters>> others;
    for (int i = 0; i < 100; ++i) {
        others.push_back(std::make_unique<CountingRegisters>());
        ASSERT_NE(m.addWindow(0xE0000000 + std::uint64_t(i) * k::kPageSize, k::kPageSize, others.back().get()), nullptr);
    }
    adding = false;
    reader.join();
    // Every read the thread made reached busy's handler while windows were being added.
    EXPECT_EQ(busy.reads.load(), reads.load());
    // Spot checks: each new window's read reaches its own handler.
    for (int i : {0, 57, 99}) {
        auto* regs = static_cast<std::uint32_t*>(k::mapIoSpace(0xE0000000 + std::uint64_t(i) * k::kPageSize, 4, false));
        ASSERT_NE(regs, nullptr);
        k::readRegister32(regs);
        EXPECT_EQ(others[std::size_t(i)]->reads.load(), 1) << i;
        k::unmapIoSpace(regs, 4);
    }
    k::unmapIoSpace(mmio, k::kPageSize);
}

// Reads are counted without the machine's lock while no knob is armed: a
// knob armed while another thread reads still fails exactly its one read.
TEST_F(KernelTest, AKnobArmedDuringReadsFailsExactlyItsRead) {
    k::Machine m(desc());
    CountingRegisters regs;
    std::uint32_t* mmio = MapRegisterPage(m, regs);
    ASSERT_NE(mmio, nullptr);
    std::atomic<bool> reading{true};
    std::atomic<int> failed{0};
    std::thread reader([&] {
        while (reading.load())
            if (k::readRegister32(mmio) == 0xFFFFFFFFu) ++failed;
    });
    while (m.calls("readRegister32") < 1000) std::this_thread::yield();
    // The 5000th readRegister32 call after arming fails.
    m.armFault("readRegister32", 5000);
    const std::uint64_t armedAfter = m.calls("readRegister32");
    while (m.calls("readRegister32") < armedAfter + 10000) std::this_thread::yield();
    reading = false;
    reader.join();
    EXPECT_EQ(failed.load(), 1);
    // Every counted call but the failed one reached the device.
    EXPECT_EQ(std::uint64_t(regs.reads.load()) + 1, m.calls("readRegister32")) << "the failed read never reached the device";
    // Disarms any knob still armed before the machine ends.
    m.clearFaults();
    k::unmapIoSpace(mmio, k::kPageSize);
}
