/*
 * Tests the message and channel layer against a simulated DSP that reads and writes the same
 * shared memory as the host. The cases cover echoes that keep their order, one dispatcher run per
 * DSP raise, mailbox and queue limits that drop the overflow, malformed DSP data that is traced
 * and dropped, version negotiation, and destroying messages while the DSP sends without pause.
 * Each test builds a ChannelStation, makes a TmmanDsp on the station's layout, drives it, and
 * settles the machine so the DPC has run before the checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "channel.h"
#include "sim/tmman_dsp.h"
#include "dsp_managers.h"

namespace varnholt::test {
namespace {

// The managers as the device start builds them, and the clients.
struct ChannelStation : DspManagers {
    // The client process, id 60, in whose scope the message handles and Win32 events are created.
    k::Process client{60};
};

// Raises virtual interrupt 0 with the flag word and waits for the DPC.
void interruptHost(ChannelStation& st, sim::TmmanDsp& dsp, std::uint32_t flag = 1) {
    dsp.setFlag(flag);
    dsp.interruptHost(0);
    st.s.machine.settle();
}

// 24 bytes counting up from first; for example, payload(3) is 3, 4, ..., 26, so the first byte
// identifies the message.
std::array<std::uint8_t, 24> payload(std::uint8_t first) {
    std::array<std::uint8_t, 24> d{};
    for (std::uint32_t i = 0; i < 24; ++i) d[i] = static_cast<std::uint8_t>(first + i);
    return d;
}

TEST(Messages, EchoThroughTheDspKeepsOrderAndSequence) {
    ChannelStation st;
    k::ProcessScope scope(&st.client);
    const std::uint32_t win32 = st.client.createEvent(false, false);
    std::uint32_t message;
    ASSERT_EQ(messageCreate(st.messages, &st.client, "Message", win32, kSyncUserEvent, &message), statusSuccess);
    sim::DspCore core(st.s.board);
    sim::TmmanDsp dsp(core, st.layout());
    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_EQ(messageSend(message, &st.client, payload(i).data()), statusSuccess);
    // Together, the ten sends leave only bit 28 among the board's raised interrupts.
    EXPECT_EQ(st.s.board.takeInterrupts(), 1u << 28);
    // The DSP echoes every packet back on the same channel.
    for (std::uint32_t expected = 0; auto packet = dsp.takePacket(); ++expected) {
        EXPECT_EQ(packet->sequence, expected);
        EXPECT_EQ(packet->data[0], expected);
        // The sequence changes on the way back; only the data is compared on receipt, and it must
        // arrive in send order.
        packet->sequence += 100;
        ASSERT_TRUE(dsp.putPacket(*packet));
    }
    interruptHost(st, dsp);
    // Timeout 0: the DPC must already have signalled the event.
    EXPECT_EQ(st.client.waitEvent(win32, 0), k::kSuccess);
    std::uint8_t got[24];
    for (std::uint8_t i = 0; i < 10; ++i) {
        ASSERT_EQ(messageReceive(message, &st.client, got), statusSuccess);
        EXPECT_EQ(std::memcmp(got, payload(i).data(), 24), 0) << int(i);
    }
    // After the ten messages the queue reports empty instead of blocking.
    EXPECT_EQ(messageReceive(message, &st.client, got), statusMessageEmpty);
    // The host answered the DSP's flag 1 with 2.
    EXPECT_EQ(dsp.hostFlag(), 2u);
}

// The DSP raises the host interrupt after it lets its claim go: the routine
// woken by the raise never finds the DSP's flag up (with no wait for it
// allowed, a flag found up would count a timeout), and every raise still
// brings its DPC, which finds the request count.
TEST(Messages, TheDspRaisesAfterItsClaimAndNoInterruptIsLost) {
    ChannelStation st;
    // A spin limit of 1 allows only one look at the DSP's flag, so a raise that came before the
    // DSP let its claim go would show up in claimTimeouts.
    st.hal->claimSpinLimit = 1;
    sim::DspCore core(st.s.board);
    sim::TmmanDsp dsp(core, st.layout());
    constexpr std::uint32_t kRaises = 2000;
    for (std::uint32_t i = 1; i <= kRaises; ++i) {
        const auto before = st.vintr->finished.load();
        dsp.interruptHost(0);
        st.s.machine.settle();
        // Exactly one dispatcher run per raise: finished grows by one each time, over 2000 raises.
        ASSERT_EQ(st.vintr->finished.load(), before + 1) << "raise " << i;
    }
    EXPECT_EQ(st.hal->claimTimeouts.load(), 0u);
    EXPECT_EQ(st.s.machine.unclaimedInterrupts(), 0u);
    EXPECT_FALSE(st.s.machine.lineAsserted(st.s.board.desc().vector));
}

TEST(Messages, MailboxAndQueueLimits) {
    ChannelStation st;
    k::ProcessScope scope(&st.client);
    const std::uint32_t win32 = st.client.createEvent(true, false);
    std::uint32_t message;
    ASSERT_EQ(messageCreate(st.messages, &st.client, "Communication", win32, kSyncUserEvent, &message), statusSuccess);
    // 63 sends fill the host-to-DSP mailbox, and the 64th reports it full.
    for (int i = 0; i < 63; ++i) ASSERT_EQ(messageSend(message, &st.client, payload(1).data()), statusSuccess) << i;
    EXPECT_EQ(messageSend(message, &st.client, payload(1).data()), statusChannelMailboxFull);
    // 64 messages from the DSP: 63 queue, the last is dropped.
    sim::DspCore core(st.s.board);
    sim::TmmanDsp dsp(core, st.layout());
    // The DSP takes the channel number from the first host packet and answers on that channel.
    auto first = dsp.takePacket();
    ASSERT_TRUE(first.has_value());
    for (std::uint32_t i = 0; i < 64; ++i) {
        ASSERT_TRUE(dsp.putPacket({i, first->channel, payload(static_cast<std::uint8_t>(i))}));
        // Draining after every 32 packets keeps the mailbox from overflowing, so the single drop
        // counted below comes from the receive queue, whose insert failure is traced.
        if (i % 32 == 31) interruptHost(st, dsp);  // the mailbox holds 63
    }
    std::uint8_t got[24];
    int received = 0;
    while (messageReceive(message, &st.client, got) == statusSuccess) ++received;
    EXPECT_EQ(received, 63);
    EXPECT_TRUE(st.s.traced("tmman:messageChannelCallback:queueInsert:FAIL\n"));
}

TEST(Channels, BadDataFromTheDspIsTracedAndDropped) {
    ChannelStation st;
    sim::DspCore core(st.s.board);
    sim::TmmanDsp dsp(core, st.layout());
    std::vector<std::string> seen;
    ChannelObject* channel;
    // Static so that the captureless lambda, which becomes a plain callback, can still reach the
    // vector.
    static std::vector<std::string>* sink;
    sink = &seen;
    ASSERT_EQ(channelCreate(st.channels, "probe", [](void*, const std::uint8_t* d) {
        sink->push_back(std::string(reinterpret_cast<const char*>(d), 3));
    }, nullptr, &channel), statusSuccess);
    struct Row {
        const char* what;
        std::function<void()> write;
        const char* trace;
    };
    const sim::TmmanPacket abc{0, channel->id, {'a', 'b', 'c'}};
    // Each row writes one malformed packet, runs the DPC and expects its trace: channel 9, channel
    // 0x7fffffff, or a write index of 0x40.
    const Row rows[] = {
        {"unknown channel", [&] { dsp.putPacket({0, 9, abc.data}); },
         "tmman:chnlVIntrHandler:Invalid Channel[9]:FAIL\n"},
        {"channel far beyond the list", [&] {
             dsp.knobs.unknownChannel = true;
             dsp.putPacket(abc);
             dsp.knobs.unknownChannel = false;
         },
         "tmman:chnlVIntrHandler:Invalid Channel[7fffffff]:FAIL\n"},
        {"write index at MailboxCount", [&] {
             dsp.knobs.badMailboxIndex = true;
             dsp.putPacket(abc);
             dsp.knobs.badMailboxIndex = false;
         },
         "tmman:chnlVIntrHandler:Mailbox:RD[2]:WR[40]:OUT OF RANGE:FAIL\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.write();
        interruptHost(st, dsp);
        EXPECT_TRUE(st.s.traced(r.trace));
    }
    // None of the malformed packets reached the callback.
    EXPECT_TRUE(seen.empty());
    dsp.putPacket(abc);
    interruptHost(st, dsp);
    // A valid packet sent afterwards is delivered, so the bad ones left the mailbox usable.
    EXPECT_EQ(seen, (std::vector<std::string>{"abc"})) << "the mailbox works again";
    // Flag 2 with nothing for the DSP raises no interrupt.
    st.s.board.takeInterrupts();
    interruptHost(st, dsp, 2);
    // takeInterrupts cleared the bits first, so 0 here means the flag-2 DPC raised nothing.
    EXPECT_EQ(st.s.board.takeInterrupts(), 0u);
    channelDestroy(channel);
}

TEST(Messages, VersionNegotiation) {
    struct Row {
        std::uint32_t major, minor;
        TMStatus status;
    };
    // Only 6.2 succeeds; a different major or a higher minor fails. In every case the three
    // outputs are 6, 2 and 4.
    const Row rows[] = {{6, 2, statusSuccess}, {5, 2, statusVersionMajorMismatch}, {6, 3, statusVersionMinorMismatch}};
    for (const Row& r : rows) {
        std::uint32_t a, b, c;
        EXPECT_EQ(tmmanKernelModeNegotiateVersion(r.major, r.minor, &a, &b, &c), r.status);
        EXPECT_EQ(std::make_tuple(a, b, c), std::make_tuple(6u, 2u, 4u));
    }
}

TEST(Messages, DestroyWhileTheDspSendsAtFullRate) {
    ChannelStation st;
    std::atomic<bool> ready{false};
    const sim::TmmanLayout layout = st.layout();
    st.s.board.setProgram([&](sim::DspCore& core, std::stop_token stop) {
        sim::TmmanDsp dsp(core, layout);
        ready = true;
        while (!stop.stop_requested()) {
            for (std::uint32_t id = 0; id < 4; ++id) dsp.putPacket({0, id, {7}});
            dsp.setFlag(1);
            dsp.interruptHost(0);
        }
    });
    k::writeRegister32(st.hal->mmioKernel + mmio::TM32_CTL, 0x80000000u);
    while (!ready) std::this_thread::yield();
    k::ProcessScope scope(&st.client);
    // At least 200 rounds, and more until 50 dispatcher runs have finished, up to two million
    // rounds, so that create and destroy overlap with the DSP's interrupts.
    for (int round = 0; round < 200 || (st.vintr->finished.load() < 50 && round < 2'000'000); ++round) {
        const std::uint32_t win32 = st.client.createEvent(false, false);
        std::uint32_t message;
        ASSERT_EQ(messageCreate(st.messages, &st.client, "busy", win32, kSyncUserEvent, &message), statusSuccess);
        // Destroying while the DSP keeps putting packets on channels 0 to 3 must leave the DPC
        // working; the final check counts its finished runs.
        ASSERT_EQ(messageDestroy(message, &st.client), statusSuccess);
        st.client.closeHandle(win32);
    }
    EXPECT_GE(st.vintr->finished.load(), 50u);
}

}  // namespace
}  // namespace varnholt::test
