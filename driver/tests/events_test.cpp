/*
 * Tests the event manager built by the device start against a simulated DSP: a client's Win32
 * event is wrapped in an event object, the DSP side signals it through a count and a virtual
 * interrupt, and the host signals the DSP the other way. Each test builds an EventStation and
 * enters the client's process scope before creating events. Handle checks cover another process,
 * another object kind, a flipped handle bit and a destroyed handle. The last two tests race
 * destroy against a waiting thread and against a DSP signalling without pause.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dsp_managers.h"
#include "sim/tmman_dsp.h"
#include "vintr.h"

namespace varnholt::test {
namespace {

// The managers as the device start builds them, and the clients.
struct EventStation : DspManagers {
    // Events are created for client; other checks that a handle is refused outside the process
    // that created it.
    k::Process client{50}, other{51};
};

TEST(Events, DspSignalsSetTheClientsEventOnceAndHostSignalsReachTheDsp) {
    EventStation st;
    k::ProcessScope scope(&st.client);
    // Auto-reset and initially clear, so after one set a second zero-timeout wait times out.
    const std::uint32_t win32 = st.client.createEvent(false, false);
    std::uint32_t handle;
    ASSERT_EQ(eventCreate(st.events, &st.client, "Message", win32, kSyncUserEvent, &handle), statusSuccess);
    sim::DspCore core(st.s.board);
    sim::TmmanDsp dsp(core, st.layout());
    ASSERT_TRUE(dsp.findMemory("TMManEvent").has_value());
    // Two signals before the DPC runs: the client's event is set once.
    dsp.signalEvent(0);
    dsp.signalEvent(0);
    // Both signals come before one host interrupt, so the DPC sees them together: it sets the
    // event once and acknowledges the count 2.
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
    // The DSP interrupt is bit 28 (0x10000000), the bit halGenerateInterrupt writes; the latch was
    // drained just before, so only this one shows.
    EXPECT_EQ(st.s.board.takeInterrupts(), 1u << 28);
    EXPECT_EQ(dsp.takeHostEvents(), 1u);
    // serviceHost reports bit 1 for virtual interrupt 1.
    EXPECT_EQ(dsp.serviceHost(), 1u << 1);
    // Handles of other clients, other kinds, forged: nothing happens.
    EXPECT_EQ(eventSignal(handle, &st.other), statusInvalidHandle);
    EXPECT_EQ(eventDestroy(handle, &st.other), statusInvalidHandle);
    // A memory handle passed as an event handle.
    EXPECT_EQ(eventSignal(st.vintrMemory, nullptr), statusInvalidHandle);
    EXPECT_EQ(eventSignal(handle ^ 0x10000, &st.client), statusInvalidHandle);
    // None of the refused calls raised a host event count.
    EXPECT_EQ(dsp.takeHostEvents(), 0u);
    ASSERT_EQ(eventDestroy(handle, &st.client), statusSuccess);
    EXPECT_EQ(eventSignal(handle, &st.client), statusInvalidHandle) << "stale";
}

TEST(Events, OnlyUserEventHandlesAreAccepted) {
    EventStation st;
    k::ProcessScope scope(&st.client);
    std::uint32_t handle;
    // Kind 1 is not kSyncUserEvent, and 0x888 is not an event the client created, so both creates
    // fail.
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
    // Starts at a status neither wait result uses, so the check fails if the thread never stores
    // one.
    std::atomic<k::Status> woke{0xFFFF};
    std::thread waiter([&] { woke = st.client.waitEvent(win32, std::nullopt); });
    // The wait has no timeout, so the join returns only because destroy set the client's event.
    ASSERT_EQ(eventDestroy(handle, &st.client), statusSuccess);
    waiter.join();
    EXPECT_EQ(woke.load(), k::kSuccess);
}

TEST(Events, DestroyWhileTheDspSignalsAtFullRate) {
    EventStation st;
    std::atomic<bool> dspReady{false};
    // The DSP program signals every event and interrupts the host without pause.
    const sim::TmmanLayout layout = st.layout();
    // The program runs on the board's core thread until the board requests stop, reading st and
    // layout by reference.
    st.s.board.setProgram([&](sim::DspCore& core, std::stop_token stop) {
        sim::TmmanDsp dsp(core, layout);
        dspReady = true;
        while (!stop.stop_requested()) {
            for (std::uint32_t i = 0; i < st.n.events; ++i) dsp.signalEvent(i);
            dsp.interruptHost(1);
        }
    });
    // Writing the running control value starts the program; the spin below waits until the DSP
    // object exists before clients create events it signals.
    k::writeRegister32(st.hal->mmioKernel + mmio::TM32_CTL, 0x80000000u);
    while (!dspReady) std::this_thread::yield();
    k::ProcessScope scope(&st.client);
    // At least 200 rounds, and on until the DPC has run 50 times among them.
    for (int round = 0; round < 200 || (st.vintr->finished.load() < 50 && round < 2'000'000); ++round) {
        const std::uint32_t win32 = st.client.createEvent(false, false);
        std::uint32_t handle;
        ASSERT_EQ(eventCreate(st.events, &st.client, "busy", win32, kSyncUserEvent, &handle), statusSuccess);
        // Yielding on odd rounds varies the gap between create and destroy so the DPC lands at
        // different points.
        if (round % 2) std::this_thread::yield();
        ASSERT_EQ(eventDestroy(handle, &st.client), statusSuccess);
        // Each round closes its Win32 event, so handles do not pile up over as many as two million
        // rounds.
        st.client.closeHandle(win32);
    }
    EXPECT_GE(st.vintr->finished.load(), 50u) << "the DPC ran meanwhile";
}

}  // namespace
}  // namespace varnholt::test
