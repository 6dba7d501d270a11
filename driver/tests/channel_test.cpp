#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "channel.h"
#include "station.h"

namespace varnholt::test {
namespace {

constexpr std::uint32_t kMailboxes = 64, kChannels = 16, kVIntrs = 4;

struct ChannelStation {
    ChannelStation() {
        HalParameters p = s.parameters();
        EXPECT_EQ(halCreate(p, &hal), statusSuccess);
        block = static_cast<std::uint8_t*>(k::allocateContiguous(0x10000, 0x0EFFFFFF));
        EXPECT_EQ(namespaceManagerCreate(32, s.sharedData + 268, hal, &names), statusSuccess);
        EXPECT_EQ(memoryManagerCreate(16, 0x10000, block, s.sharedData + 268 + 24 * 32, hal, names, &memory),
                  statusSuccess);
        void* kernel;
        EXPECT_EQ(memoryCreate(memory, nullptr, "TMManVIntr", 16 * kVIntrs, &kernel, &h1), statusSuccess);
        vintrShared = static_cast<std::uint8_t*>(kernel);
        EXPECT_EQ(vintrManagerCreate(hal, kVIntrs, vintrShared, &vintr), statusSuccess);
        EXPECT_EQ(memoryCreate(memory, nullptr, "TMManChannel", 2 * (12 + kMailboxes * 32), &kernel, &h2),
                  statusSuccess);
        channelShared = static_cast<std::uint8_t*>(kernel);
        EXPECT_EQ(channelManagerCreate(kChannels, kMailboxes, 24, channelShared, hal, vintr, names, &channels),
                  statusSuccess);
        EXPECT_EQ(messageManagerCreate(8, hal, channels, names, &messages), statusSuccess);
    }
    ~ChannelStation() {
        s.board.setProgram(nullptr);
        k::writeRegister32(hal->mmioKernel + mmio::TM32_CTL, 0x40000000u);
        s.machine.settle();
        messageManagerDestroy(messages);
        channelManagerDestroy(channels);
        vintrManagerDestroy(vintr);
        memoryManagerDestroy(memory);
        namespaceManagerDestroy(names);
        k::freeContiguous(block);
        halDestroy(hal);
    }
    Station s;
    HalObject* hal = nullptr;
    std::uint8_t* block = nullptr;
    NameSpaceManager* names = nullptr;
    MemoryManager* memory = nullptr;
    std::uint8_t* vintrShared = nullptr;
    std::uint8_t* channelShared = nullptr;
    VIntrManager* vintr = nullptr;
    ChannelManager* channels = nullptr;
    MessageManager* messages = nullptr;
    std::uint32_t h1 = 0, h2 = 0;
    k::Process client{60};
};

// The DSP program's side of the mailboxes, from the shared layout: the
// host-to-DSP mailbox first, then its own; each {read, write, flag} and 32-byte
// packets {sequence, channel ID, 24 bytes}.
struct DspMailboxes {
    explicit DspMailboxes(ChannelStation& st) : st(st), core(st.s.board) {
        base = static_cast<std::uint32_t>(k::physicalAddressOf(st.channelShared));
        vintrs = static_cast<std::uint32_t>(k::physicalAddressOf(st.vintrShared));
        halShared = st.s.sharedDsp() + 220;
    }
    std::uint32_t toDsp(int word) { return base + 4 * word; }
    std::uint32_t fromDsp(int word) { return base + 12 + kMailboxes * 32 + 4 * word; }
    // Takes the next host packet: {sequence, id, first data byte}.
    std::optional<std::tuple<std::uint32_t, std::uint32_t, std::array<std::uint8_t, 24>>> take() {
        const std::uint32_t r = core.load32(toDsp(0)), w = core.load32(toDsp(1));
        if (r == w) return std::nullopt;
        const std::uint32_t p = base + 12 + r * 32;
        std::array<std::uint8_t, 24> data;
        std::memcpy(data.data(), core.at(p + 8, 24), 24);
        auto out = std::make_tuple(core.load32(p), core.load32(p + 4), data);
        core.store32(toDsp(0), (r + 1) % kMailboxes);
        return out;
    }
    void put(std::uint32_t sequence, std::uint32_t id, const std::uint8_t* data) {
        const std::uint32_t w = core.load32(fromDsp(1));
        const std::uint32_t p = base + 12 + kMailboxes * 32 + 12 + w * 32;
        core.store32(p, sequence);
        core.store32(p + 4, id);
        std::memcpy(core.at(p + 8, 24), data, 24);
        core.store32(fromDsp(1), (w + 1) % kMailboxes);
    }
    void interruptHost(std::uint32_t flag = 1) {
        core.store32(fromDsp(2), flag);
        for (;;) {
            while (core.load32(halShared) != 0) __builtin_ia32_pause();
            core.store32(halShared + 4, 1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (core.load32(halShared) != 1) break;
            core.store32(halShared + 4, 0);
        }
        const std::uint32_t request = vintrs + 8 * kVIntrs;  // DSP-to-host, virtual interrupt 0
        core.store32(request, core.load32(request) + 1);
        core.raiseHostInterrupt();
        core.store32(halShared + 4, 0);
        st.s.machine.settle();
    }
    ChannelStation& st;
    sim::DspCore core;
    std::uint32_t base, vintrs, halShared;
};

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
    DspMailboxes dsp(st);
    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_EQ(messageSend(message, &st.client, payload(i).data()), statusSuccess);
    EXPECT_EQ(st.s.board.takeInterrupts(), 1u << 28);
    // The DSP echoes every packet back on the same channel.
    for (std::uint32_t expected = 0; auto packet = dsp.take(); ++expected) {
        auto& [sequence, id, data] = *packet;
        EXPECT_EQ(sequence, expected);
        EXPECT_EQ(data[0], expected);
        dsp.put(100 + sequence, id, data.data());
    }
    dsp.interruptHost();
    EXPECT_EQ(st.client.waitEvent(win32, 0), k::kSuccess);
    std::uint8_t got[24];
    for (std::uint8_t i = 0; i < 10; ++i) {
        ASSERT_EQ(messageReceive(message, &st.client, got), statusSuccess);
        EXPECT_EQ(std::memcmp(got, payload(i).data(), 24), 0) << int(i);
    }
    EXPECT_EQ(messageReceive(message, &st.client, got), statusMessageEmpty);
    // The host answered the DSP's flag 1 with 2.
    EXPECT_EQ(dsp.core.load32(dsp.toDsp(2)), 2u);
}

TEST(Messages, MailboxAndQueueLimits) {
    ChannelStation st;
    k::ProcessScope scope(&st.client);
    const std::uint32_t win32 = st.client.createEvent(true, false);
    std::uint32_t message;
    ASSERT_EQ(messageCreate(st.messages, &st.client, "Communication", win32, kSyncUserEvent, &message), statusSuccess);
    for (int i = 0; i < 63; ++i) ASSERT_EQ(messageSend(message, &st.client, payload(1).data()), statusSuccess) << i;
    EXPECT_EQ(messageSend(message, &st.client, payload(1).data()), statusChannelMailboxFull);
    // 64 messages from the DSP: 63 queue, the last is dropped.
    DspMailboxes dsp(st);
    std::uint32_t id = 0;
    auto first = dsp.take();
    ASSERT_TRUE(first.has_value());
    id = std::get<1>(*first);
    for (std::uint32_t i = 0; i < 64; ++i) {
        dsp.put(i, id, payload(static_cast<std::uint8_t>(i)).data());
        if (i % 32 == 31) dsp.interruptHost();  // the mailbox holds 63
    }
    std::uint8_t got[24];
    int received = 0;
    while (messageReceive(message, &st.client, got) == statusSuccess) ++received;
    EXPECT_EQ(received, 63);
    EXPECT_TRUE(st.s.traced("tmman:messageChannelCallback:queueInsert:FAIL\n"));
}

TEST(Channels, BadDataFromTheDspIsTracedAndDropped) {
    ChannelStation st;
    DspMailboxes dsp(st);
    std::vector<std::string> seen;
    ChannelObject* channel;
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
    const std::uint8_t abc[24] = {'a', 'b', 'c'};
    const Row rows[] = {
        {"unknown channel", [&] { dsp.put(0, 9, abc); }, "tmman:chnlVIntrHandler:Invalid Channel[9]:FAIL\n"},
        {"channel beyond the list", [&] { dsp.put(0, 0xFFFFFFF0, abc); },
         "tmman:chnlVIntrHandler:Invalid Channel[fffffff0]:FAIL\n"},
        {"read index out of range", [&] { dsp.core.store32(dsp.fromDsp(0), 5000); },
         "tmman:chnlVIntrHandler:Mailbox:RD[1388]:WR[2]:OUT OF RANGE:FAIL\n"},
        {"write index out of range", [&] { dsp.core.store32(dsp.fromDsp(1), 64); },
         "tmman:chnlVIntrHandler:Mailbox:RD[2]:WR[40]:OUT OF RANGE:FAIL\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.write();
        dsp.interruptHost();
        EXPECT_TRUE(st.s.traced(r.trace));
    }
    EXPECT_TRUE(seen.empty());
    dsp.put(0, channel->id, abc);
    dsp.interruptHost();
    EXPECT_EQ(seen, (std::vector<std::string>{"abc"})) << "the mailbox works again";
    // Flag 2 with nothing for the DSP raises no interrupt.
    st.s.board.takeInterrupts();
    dsp.interruptHost(2);
    EXPECT_EQ(st.s.board.takeInterrupts(), 0u);
    channelDestroy(channel);
}

TEST(Messages, VersionNegotiation) {
    struct Row {
        std::uint32_t major, minor;
        TMStatus status;
    };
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
    st.s.board.setProgram([&](sim::DspCore&, std::stop_token stop) {
        DspMailboxes dsp(st);
        const std::uint8_t data[24] = {7};
        ready = true;
        while (!stop.stop_requested()) {
            for (std::uint32_t id = 0; id < 4; ++id) {
                const std::uint32_t r = dsp.core.load32(dsp.fromDsp(0)), w = dsp.core.load32(dsp.fromDsp(1));
                if ((w + 1) % kMailboxes != r) dsp.put(0, id, data);
            }
            dsp.core.store32(dsp.fromDsp(2), 1);
            for (;;) {
                while (dsp.core.load32(dsp.halShared) != 0) __builtin_ia32_pause();
                dsp.core.store32(dsp.halShared + 4, 1);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (dsp.core.load32(dsp.halShared) != 1) break;
                dsp.core.store32(dsp.halShared + 4, 0);
            }
            dsp.core.store32(dsp.vintrs + 8 * kVIntrs, dsp.core.load32(dsp.vintrs + 8 * kVIntrs) + 1);
            dsp.core.raiseHostInterrupt();
            dsp.core.store32(dsp.halShared + 4, 0);
        }
    });
    k::writeRegister32(st.hal->mmioKernel + mmio::TM32_CTL, 0x80000000u);
    while (!ready) std::this_thread::yield();
    k::ProcessScope scope(&st.client);
    for (int round = 0; round < 200 || (st.vintr->finished.load() < 50 && round < 2'000'000); ++round) {
        const std::uint32_t win32 = st.client.createEvent(false, false);
        std::uint32_t message;
        ASSERT_EQ(messageCreate(st.messages, &st.client, "busy", win32, kSyncUserEvent, &message), statusSuccess);
        ASSERT_EQ(messageDestroy(message, &st.client), statusSuccess);
        st.client.closeHandle(win32);
    }
    EXPECT_GE(st.vintr->finished.load(), 50u);
}

}  // namespace
}  // namespace varnholt::test
