/*
 * Tests the started managers against a simulated DSP core that reads and writes the same shared
 * memory the driver uses. Each test builds a fresh DspManagers, creates host objects for a
 * k::Process client inside a ProcessScope, and then drives the DSP side through sim::TmmanDsp: it
 * finds shared blocks by name, signals events, moves packets and raises host interrupts. After an
 * interrupt, `m.s.machine.settle()` is called so the host-side callbacks have run before the
 * result is checked. The tests cover layout order, what each manager's reset clears or rewrites,
 * cleanup per client, and message flow under a slow DSP.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dsp_managers.h"

namespace varnholt::test {
namespace {

// Builds a 24-byte message whose first four bytes hold `i` in host byte order and whose last byte
// is 0x5A, with zeros between. Each payload is therefore distinct, and a truncated or shifted copy
// fails the byte comparison.
std::array<std::uint8_t, 24> numbered(std::uint32_t i) {
    std::array<std::uint8_t, 24> d{};
    std::memcpy(d.data(), &i, 4);
    d[23] = 0x5A;
    return d;
}

TEST(Managers, BuiltInStartOrderTheDspFindsEverySharedMemory) {
    DspManagers m;
    sim::DspCore core(m.s.board);
    sim::TmmanDsp dsp(core, m.layout());
    // Created in start order, so placed in that order in MemoryBlock.
    auto vintr = dsp.findMemory("TMManVIntr"), channel = dsp.findMemory("TMManChannel"),
         event = dsp.findMemory("TMManEvent");
    ASSERT_TRUE(vintr && channel && event);
    // Strict ordering of the three addresses shows the blocks sit in MemoryBlock in the order the
    // managers started.
    EXPECT_LT(*vintr, *channel);
    EXPECT_LT(*channel, *event);
    // The addresses the DSP reads from the name space must be the physical addresses of the host's
    // own shared areas, or the two sides would use different memory.
    EXPECT_EQ(*event, static_cast<std::uint32_t>(k::physicalAddressOf(m.eventShared)));
    EXPECT_EQ(*channel, static_cast<std::uint32_t>(k::physicalAddressOf(m.channelShared)));
}

TEST(Managers, EventResetClearsAllFourCountsOfEveryEvent) {
    DspManagers m;
    k::Process client{70};
    k::ProcessScope scope(&client);
    const std::uint32_t win32 = client.createEvent(false, false);
    std::uint32_t handle;
    ASSERT_EQ(eventCreate(m.events, &client, "ev", win32, kSyncUserEvent, &handle), statusSuccess);
    sim::DspCore core(m.s.board);
    sim::TmmanDsp dsp(core, m.layout());
    // Every event gets a DSP-side count and the host signals one event. Both directions therefore
    // hold counts before the reset.
    for (std::uint32_t i = 0; i < m.n.events; ++i) dsp.signalEvent(i);
    dsp.interruptHost(1);
    m.s.machine.settle();
    ASSERT_EQ(eventSignal(handle, &client), statusSuccess);
    std::uint32_t nonzero = 0;
    // Each event occupies 16 bytes, four 32-bit counts, so the loop reads 4 * n.events words. With
    // events 0..n-1 signalled by the DSP, at least n words are nonzero, and the host's signal adds
    // at least one more.
    for (std::uint32_t at = 0; at < 16 * m.n.events; at += 4) nonzero += core.load32(*dsp.findMemory("TMManEvent") + at) != 0;
    ASSERT_GT(nonzero, m.n.events) << "both directions carry counts before the reset";
    // The reset must zero every one of those words; a stale count would make the next signal look
    // already seen or duplicated.
    ASSERT_EQ(eventManagerReset(m.events), statusSuccess);
    for (std::uint32_t at = 0; at < 16 * m.n.events; at += 4)
        EXPECT_EQ(core.load32(*dsp.findMemory("TMManEvent") + at), 0u) << at;
    // The event works on from zero.
    dsp.signalEvent(0);
    dsp.interruptHost(1);
    m.s.machine.settle();
    // A zero timeout only succeeds if the DSP's new signal, counted from zero, was seen as new and
    // set the client's event.
    EXPECT_EQ(client.waitEvent(win32, 0), k::kSuccess);
}

TEST(Managers, ChannelResetEmptiesBothMailboxesAndRestartsSequences) {
    DspManagers m;
    k::Process client{71};
    k::ProcessScope scope(&client);
    const std::uint32_t win32 = client.createEvent(false, false);
    std::uint32_t message;
    ASSERT_EQ(messageCreate(m.messages, &client, "seq", win32, kSyncUserEvent, &message), statusSuccess);
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(messageSend(message, &client, numbered(i).data()), statusSuccess);
    sim::DspCore core(m.s.board);
    sim::TmmanDsp dsp(core, m.layout());
    // The DSP takes the first of the five packets and puts it back toward the host, then raises
    // flag 1. This leaves content in both mailboxes and a set flag for the reset to clear.
    auto first = dsp.takePacket();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(dsp.putPacket(*first));
    dsp.setFlag(1);
    ASSERT_EQ(channelManagerReset(m.channels), statusSuccess);
    // The channel block holds a 12-byte control area, then 32 bytes per mailbox slot, then a
    // second 12-byte control area. For example, with 4 mailboxes the second area starts at 12 +
    // 128 = 140.
    const std::uint32_t box = *dsp.findMemory("TMManChannel"), control = 12 + 32 * m.n.mailboxes;
    for (std::uint32_t at : {0u, 4u, 8u, control, control + 4, control + 8})
        EXPECT_EQ(core.load32(box + at), 0u) << at;
    EXPECT_FALSE(dsp.takePacket().has_value()) << "the four unread packets are gone";
    ASSERT_EQ(messageSend(message, &client, numbered(9).data()), statusSuccess);
    auto again = dsp.takePacket();
    ASSERT_TRUE(again.has_value());
    // The sequence restarts at 0 after the reset, and the payload is the new message, not a
    // leftover one.
    EXPECT_EQ(again->sequence, 0u);
    EXPECT_EQ(again->data, numbered(9));
}

TEST(Managers, SGBufferResetWritesEveryTableAgain) {
    DspManagers m;
    k::Process client{72};
    k::ProcessScope scope(&client);
    auto* buffer = static_cast<std::uint8_t*>(client.allocate(2 * k::kPageSize));
    std::uint32_t handle;
    ASSERT_EQ(sgbufferCreate(m.sgbuffers, &client, "frames", reinterpret_cast<std::uintptr_t>(buffer), 2 * k::kPageSize,
                             0, &handle),
              statusSuccess);
    sim::DspCore core(m.s.board);
    sim::TmmanDsp dsp(core, m.layout());
    // The sgbuffer's page table is published in the name space as a memory under the composed name
    // "5\frames", not under "frames".
    auto table = dsp.findMemory("5\\frames");
    ASSERT_TRUE(table.has_value());
    // The table is a count word and a size word, then 8 bytes per run. Two pages give at most two
    // runs, so 24 bytes at most.
    const std::uint32_t bytes = 8 + 8 * core.load32(*table);
    ASSERT_LE(bytes, 8u + 8 * 2);
    std::vector<std::uint8_t> before(core.at(*table, bytes), core.at(*table, bytes) + bytes);
    // The table is overwritten with 0xCC. Only a reset that rebuilds it from the host object can
    // bring back the saved bytes.
    std::memset(core.at(*table, bytes), 0xCC, bytes);
    ASSERT_EQ(sgbufferManagerReset(m.sgbuffers), statusSuccess);
    EXPECT_EQ(std::vector<std::uint8_t>(core.at(*table, bytes), core.at(*table, bytes) + bytes), before);
    EXPECT_EQ(core.load32(*table + 4), 2 * k::kPageSize);
}

TEST(Managers, DestroyByClientTakesOnlyThatClientsEventsAndMessages) {
    DspManagers m;
    k::Process a{73}, b{74};
    std::uint32_t winA, winB, eventA, eventB, messageA, messageB;
    {
        k::ProcessScope scope(&a);
        winA = a.createEvent(false, false);
        ASSERT_EQ(eventCreate(m.events, &a, "evA", winA, kSyncUserEvent, &eventA), statusSuccess);
        ASSERT_EQ(messageCreate(m.messages, &a, "msgA", winA, kSyncUserEvent, &messageA), statusSuccess);
    }
    {
        k::ProcessScope scope(&b);
        winB = b.createEvent(false, false);
        ASSERT_EQ(eventCreate(m.events, &b, "evB", winB, kSyncUserEvent, &eventB), statusSuccess);
        ASSERT_EQ(messageCreate(m.messages, &b, "msgB", winB, kSyncUserEvent, &messageB), statusSuccess);
    }
    // Only client a's objects are destroyed. B's event and message, created in the same managers,
    // must survive.
    ASSERT_EQ(eventManagerDestroyEventByClient(m.events, &a), statusSuccess);
    ASSERT_EQ(messageManagerDestroyMessageByClient(m.messages, &a), statusSuccess);
    // The scope stays on a for the rest of the test, so the later creates run as a. The block
    // below switches to b only briefly.
    k::ProcessScope scope(&a);
    EXPECT_EQ(eventSignal(eventA, &a), statusInvalidHandle);
    EXPECT_EQ(messageSend(messageA, &a, numbered(1).data()), statusInvalidHandle);
    {
        k::ProcessScope other(&b);
        EXPECT_EQ(eventSignal(eventB, &b), statusSuccess);
        EXPECT_EQ(messageSend(messageB, &b, numbered(2).data()), statusSuccess);
    }
    // A's names are free again; B's are still taken.
    std::uint32_t h;
    // Re-creating a's names succeeds only if destroying by client also released their name-space
    // entries.
    EXPECT_EQ(eventCreate(m.events, &a, "evA", winA, kSyncUserEvent, &h), statusSuccess);
    EXPECT_EQ(messageCreate(m.messages, &a, "msgA", winA, kSyncUserEvent, &h), statusSuccess);
    // B's names are still held by b's live objects, so a create under them must fail.
    EXPECT_NE(eventCreate(m.events, &a, "evB", winA, kSyncUserEvent, &h), statusSuccess);
    EXPECT_NE(messageCreate(m.messages, &a, "msgB", winA, kSyncUserEvent, &h), statusSuccess);
}

// A DSP that reads slowly: the client keeps at most 60 messages in flight (the queue holds 64)
// and retries on a full mailbox (210); every message comes back, in order.
TEST(Messages, SlowDspSideLosesNothing) {
    DspManagers m;
    const sim::TmmanLayout layout = m.layout();
    // The DSP thread echoes each packet back. A full host-bound mailbox makes it yield and retry
    // rather than drop the packet. After each echo it sets flag 1 and interrupts the host, until
    // the stop token is requested.
    m.run([layout](sim::DspCore& core, std::stop_token stop) {
        sim::TmmanDsp dsp(core, layout);
        // The delay knob slows the DSP side so the host-bound mailbox fills and the client sees
        // statusChannelMailboxFull.
        dsp.knobs.delay = 200;
        while (!stop.stop_requested()) {
            auto packet = dsp.takePacket();
            if (!packet) {
                std::this_thread::yield();
                continue;
            }
            while (!dsp.putPacket(*packet) && !stop.stop_requested()) std::this_thread::yield();
            dsp.setFlag(1);
            dsp.interruptHost(0);
        }
    });
    k::Process client{75};
    k::ProcessScope scope(&client);
    const std::uint32_t win32 = client.createEvent(false, false);
    std::uint32_t message;
    ASSERT_EQ(messageCreate(m.messages, &client, "slow", win32, kSyncUserEvent, &message), statusSuccess);
    constexpr std::uint32_t kCount = 2000;
    std::uint32_t sent = 0, received = 0, full = 0;
    std::uint8_t got[24];
    // The spin bound ends the loop if messages stop coming back. The EXPECT on received then fails
    // instead of the test hanging.
    for (std::uint64_t spin = 0; received < kCount && spin < 50'000'000; ++spin) {
        // Sending only while fewer than 60 messages are unanswered keeps the host's queue from
        // overflowing. A full mailbox is counted and the same message is retried on a later spin.
        if (sent < kCount && sent - received < 60) {
            const TMStatus st = messageSend(message, &client, numbered(sent).data());
            if (st == statusSuccess) ++sent;
            else if (st == statusChannelMailboxFull) ++full;
            else FAIL() << st;
        }
        // Drains every message available now. Each must equal the next expected number, which
        // checks both loss and order.
        while (messageReceive(message, &client, got) == statusSuccess) {
            ASSERT_EQ(std::memcmp(got, numbered(received).data(), 24), 0) << received;
            ++received;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(received, kCount);
    // The callback never traced a failed queue insert, so no echoed message was dropped on the
    // host side.
    EXPECT_FALSE(m.s.traced("tmman:messageChannelCallback:queueInsert:FAIL\n"));
}

}  // namespace
}  // namespace varnholt::test
