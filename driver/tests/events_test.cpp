#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "station.h"
#include "sim/tmman_dsp.h"
#include "vintr.h"

namespace varnholt::test {
namespace {

constexpr std::uint32_t kVIntrCount = 4, kEventCount = 8;

struct EventStation {
    EventStation() {
        HalParameters p = s.parameters();
        EXPECT_EQ(halCreate(p, &hal), statusSuccess);
        block = static_cast<std::uint8_t*>(k::allocateContiguous(0x10000, 0x0EFFFFFF));
        names = s.sharedData + 268;
        memoryShared = names + kNameSpaceEntrySize * 32;
        EXPECT_EQ(namespaceManagerCreate(32, names, hal, &nameManager), statusSuccess);
        EXPECT_EQ(memoryManagerCreate(16, 0x10000, block, memoryShared, hal, nameManager, &memory), statusSuccess);
        void* kernel;
        EXPECT_EQ(memoryCreate(memory, nullptr, "TMManVIntr", 16 * kVIntrCount, &kernel, &vintrMemory), statusSuccess);
        EXPECT_EQ(vintrManagerCreate(hal, kVIntrCount, static_cast<std::uint8_t*>(kernel), &vintr), statusSuccess);
        EXPECT_EQ(memoryCreate(memory, nullptr, "TMManEvent", 16 * kEventCount, &kernel, &eventMemory), statusSuccess);
        EXPECT_EQ(eventManagerCreate(kEventCount, vintr, hal, static_cast<std::uint8_t*>(kernel), nameManager, &events),
                  statusSuccess);
    }
    ~EventStation() {
        s.board.setProgram(nullptr);
        k::writeRegister32(hal->mmioKernel + mmio::TM32_CTL, 0x40000000u);
        s.machine.settle();
        eventManagerDestroy(events);
        vintrManagerDestroy(vintr);
        memoryManagerDestroy(memory);
        namespaceManagerDestroy(nameManager);
        k::freeContiguous(block);
        halDestroy(hal);
    }
    Station s;
    HalObject* hal = nullptr;
    std::uint8_t* block = nullptr;
    std::uint8_t* names = nullptr;
    std::uint8_t* memoryShared = nullptr;
    NameSpaceManager* nameManager = nullptr;
    MemoryManager* memory = nullptr;
    VIntrManager* vintr = nullptr;
    EventManager* events = nullptr;
    std::uint32_t vintrMemory = 0, eventMemory = 0;
    k::Process client{50}, other{51};
};

sim::TmmanLayout layoutOf(EventStation& st) {
    sim::TmmanLayout l;
    l.halShared = st.s.sharedDsp() + 220;
    l.nameSpace = static_cast<std::uint32_t>(k::physicalAddressOf(st.names));
    l.nameCount = 32;
    l.memoryShared = static_cast<std::uint32_t>(k::physicalAddressOf(st.memoryShared));
    l.memoryBlock = static_cast<std::uint32_t>(k::physicalAddressOf(st.block));
    l.vintrCount = kVIntrCount;
    l.eventCount = kEventCount;
    return l;
}

TEST(Events, DspSignalsSetTheClientsEventOnceAndHostSignalsReachTheDsp) {
    EventStation st;
    k::ProcessScope scope(&st.client);
    const std::uint32_t win32 = st.client.createEvent(false, false);
    std::uint32_t handle;
    ASSERT_EQ(eventCreate(st.events, &st.client, "Message", win32, kSyncUserEvent, &handle), statusSuccess);
    sim::DspCore core(st.s.board);
    sim::TmmanDsp dsp(core, layoutOf(st));
    ASSERT_TRUE(dsp.findMemory("TMManEvent").has_value());
    // Two signals before the DPC runs: the client's event is set once.
    dsp.signalEvent(0);
    dsp.signalEvent(0);
    dsp.interruptHost(1);
    st.s.machine.settle();
    EXPECT_EQ(st.client.waitEvent(win32, 0), k::kSuccess);
    EXPECT_EQ(st.client.waitEvent(win32, 0), k::kTimeout);
    EXPECT_EQ(dsp.eventAcknowledged(0), 2u);
    // Counts far ahead are caught up in one step.
    dsp.knobs.countsFarAhead = true;
    dsp.signalEvent(0);
    dsp.interruptHost(1);
    st.s.machine.settle();
    dsp.knobs.countsFarAhead = false;
    EXPECT_EQ(st.client.waitEvent(win32, 0), k::kSuccess);
    EXPECT_EQ(dsp.eventAcknowledged(0), 0x80000002u);
    // Host to DSP: the signal count and virtual interrupt 1's request count,
    // then the DSP's interrupt bit.
    st.s.board.takeInterrupts();
    ASSERT_EQ(eventSignal(handle, &st.client), statusSuccess);
    EXPECT_EQ(st.s.board.takeInterrupts(), 1u << 28);
    EXPECT_EQ(dsp.takeHostEvents(), 1u);
    EXPECT_EQ(dsp.serviceHost(), 1u << 1);
    // Handles of other clients, other kinds, forged: nothing happens.
    EXPECT_EQ(eventSignal(handle, &st.other), statusInvalidHandle);
    EXPECT_EQ(eventDestroy(handle, &st.other), statusInvalidHandle);
    EXPECT_EQ(eventSignal(st.vintrMemory, nullptr), statusInvalidHandle);
    EXPECT_EQ(eventSignal(handle ^ 0x10000, &st.client), statusInvalidHandle);
    EXPECT_EQ(dsp.takeHostEvents(), 0u);
    ASSERT_EQ(eventDestroy(handle, &st.client), statusSuccess);
    EXPECT_EQ(eventSignal(handle, &st.client), statusInvalidHandle) << "stale";
}

TEST(Events, OnlyUserEventHandlesAreAccepted) {
    EventStation st;
    k::ProcessScope scope(&st.client);
    std::uint32_t handle;
    EXPECT_EQ(eventCreate(st.events, &st.client, "Raw", 0x12345678, 1, &handle), statusSyncObjectFail);
    EXPECT_EQ(eventCreate(st.events, &st.client, "Missing", 0x888, kSyncUserEvent, &handle), statusSyncObjectFail);
    const std::uint32_t win32 = st.client.createEvent(true, false);
    EXPECT_EQ(eventCreate(st.events, &st.client, "Missing", win32, kSyncUserEvent, &handle), statusSuccess)
        << "the failed create left its name free";
}

TEST(Events, DestroyReleasesAWaitingClientThread) {
    EventStation st;
    k::ProcessScope scope(&st.client);
    const std::uint32_t win32 = st.client.createEvent(true, false);
    std::uint32_t handle;
    ASSERT_EQ(eventCreate(st.events, &st.client, "DecoderEvent", win32, kSyncUserEvent, &handle), statusSuccess);
    std::atomic<k::Status> woke{0xFFFF};
    std::thread waiter([&] { woke = st.client.waitEvent(win32, std::nullopt); });
    ASSERT_EQ(eventDestroy(handle, &st.client), statusSuccess);
    waiter.join();
    EXPECT_EQ(woke.load(), k::kSuccess);
}

TEST(Events, DestroyWhileTheDspSignalsAtFullRate) {
    EventStation st;
    std::atomic<bool> dspReady{false};
    // The DSP program signals every event and interrupts the host without pause.
    const sim::TmmanLayout layout = layoutOf(st);
    st.s.board.setProgram([&](sim::DspCore& core, std::stop_token stop) {
        sim::TmmanDsp dsp(core, layout);
        dspReady = true;
        while (!stop.stop_requested()) {
            for (std::uint32_t i = 0; i < kEventCount; ++i) dsp.signalEvent(i);
            dsp.interruptHost(1);
        }
    });
    k::writeRegister32(st.hal->mmioKernel + mmio::TM32_CTL, 0x80000000u);
    while (!dspReady) std::this_thread::yield();
    k::ProcessScope scope(&st.client);
    // At least 200 rounds, and on until the DPC has run 50 times among them.
    for (int round = 0; round < 200 || (st.vintr->finished.load() < 50 && round < 2'000'000); ++round) {
        const std::uint32_t win32 = st.client.createEvent(false, false);
        std::uint32_t handle;
        ASSERT_EQ(eventCreate(st.events, &st.client, "busy", win32, kSyncUserEvent, &handle), statusSuccess);
        if (round % 2) std::this_thread::yield();
        ASSERT_EQ(eventDestroy(handle, &st.client), statusSuccess);
        st.client.closeHandle(win32);
    }
    EXPECT_GE(st.vintr->finished.load(), 50u) << "the DPC ran meanwhile";
}

}  // namespace
}  // namespace varnholt::test
