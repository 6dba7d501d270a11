// Clients racing themselves and each other on one DSP's objects: what one
// thread destroys another cannot destroy again, and concurrent creates and
// destroys keep every manager's list whole.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>

#include "dsp_managers.h"

namespace varnholt::test {
namespace {

struct RaceStation : DspManagers {
    k::Process client{60}, other{61};
};

// Two threads of one client destroy the same handle at once: exactly one
// succeeds, the other answers 1, and nothing is freed twice.
TEST(Races, TwoDestroysOfOneHandleEndItOnce) {
    RaceStation st;
    k::ProcessScope scope(&st.client);
    auto* buffer = static_cast<std::uint8_t*>(st.client.allocate(k::kPageSize));
    struct Kind {
        const char* what;
        std::function<TMStatus(std::uint32_t*)> create;
        std::function<TMStatus(std::uint32_t)> destroy;
    };
    const Kind kinds[] = {
        {"memory",
         [&](std::uint32_t* h) {
             void* a;
             return memoryCreate(st.memory, &st.client, "m", 64, &a, h);
         },
         [&](std::uint32_t h) { return memoryDestroy(h, &st.client); }},
        {"event",
         [&](std::uint32_t* h) {
             return eventCreate(st.events, &st.client, "e", st.client.createEvent(false, false), kSyncUserEvent, h);
         },
         [&](std::uint32_t h) { return eventDestroy(h, &st.client); }},
        {"message",
         [&](std::uint32_t* h) {
             return messageCreate(st.messages, &st.client, "q", st.client.createEvent(false, false), kSyncUserEvent,
                                  h);
         },
         [&](std::uint32_t h) { return messageDestroy(h, &st.client); }},
        {"scatter-gather buffer",
         [&](std::uint32_t* h) {
             return sgbufferCreate(st.sgbuffers, &st.client, "b", reinterpret_cast<std::uintptr_t>(buffer), 256, 0,
                                   h);
         },
         [&](std::uint32_t h) { return sgbufferDestroy(h, &st.client); }},
    };
    const std::size_t pool = st.s.machine.poolBytes(kPoolTag);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        for (int round = 0; round < 200; ++round) {
            std::uint32_t h;
            ASSERT_EQ(kind.create(&h), statusSuccess);
            std::atomic<int> ok{0}, refused{0};
            std::barrier start(2);
            auto destroyer = [&] {
                k::ProcessScope s(&st.client);
                start.arrive_and_wait();
                (kind.destroy(h) == statusSuccess ? ok : refused)++;
            };
            std::thread a(destroyer), b(destroyer);
            a.join();
            b.join();
            ASSERT_EQ(ok.load(), 1);
            ASSERT_EQ(refused.load(), 1);
        }
        EXPECT_EQ(st.s.machine.poolBytes(kPoolTag), pool);
    }
}

// One thread of a client uses an object while another destroys it: the use
// finishes on a whole object (the destroy waits for it) or finds nothing.
TEST(Races, UsesRacingADestroyFinishBeforeTheObjectGoes) {
    RaceStation st;
    k::ProcessScope scope(&st.client);
    const std::size_t pool = st.s.machine.poolBytes(kPoolTag);
    const std::uint8_t data[24] = {1, 2, 3};
    for (int round = 0; round < 100; ++round) {
        std::uint32_t memory, event, message;
        void* a;
        ASSERT_EQ(memoryCreate(st.memory, &st.client, "m", 64, &a, &memory), statusSuccess);
        ASSERT_EQ(eventCreate(st.events, &st.client, "e", st.client.createEvent(false, false), kSyncUserEvent, &event),
                  statusSuccess);
        ASSERT_EQ(messageCreate(st.messages, &st.client, "q", st.client.createEvent(false, false), kSyncUserEvent,
                                &message),
                  statusSuccess);
        std::barrier start(2);
        std::thread user([&] {
            k::ProcessScope s(&st.client);
            start.arrive_and_wait();
            void* kernel;
            std::uint8_t got[24];
            bool live = true;
            while (live) {
                live = false;
                live |= memoryGetAddress(memory, &st.client, &kernel) == statusSuccess;
                live |= eventSignal(event, &st.client) == statusSuccess;
                const TMStatus sent = messageSend(message, &st.client, data);
                live |= sent == statusSuccess || sent == statusChannelMailboxFull;
                live |= messageReceive(message, &st.client, got) != statusInvalidHandle;
            }
        });
        start.arrive_and_wait();
        EXPECT_EQ(messageDestroy(message, &st.client), statusSuccess);
        EXPECT_EQ(eventDestroy(event, &st.client), statusSuccess);
        EXPECT_EQ(memoryDestroy(memory, &st.client), statusSuccess);
        user.join();
        channelManagerReset(st.channels);  // the next round's sends find an empty mailbox
    }
    EXPECT_EQ(st.s.machine.poolBytes(kPoolTag), pool);
}

// The same, one step at a time: a destroy that meets a lookup under way takes
// the handle at once (nothing new finds the object) and frees the object only
// when the lookup is done with it.
TEST(Races, ADestroyWaitsForALookupUnderWay) {
    RaceStation st;
    k::ProcessScope scope(&st.client);
    std::uint32_t h;
    ASSERT_EQ(eventCreate(st.events, &st.client, "e", st.client.createEvent(false, false), kSyncUserEvent, &h),
              statusSuccess);
    void* inUse = handleLookup(h, kEventObjectTag, &st.client);
    ASSERT_NE(inUse, nullptr);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        k::ProcessScope s(&st.client);
        EXPECT_EQ(eventDestroy(h, &st.client), statusSuccess);
        destroyed = true;
    });
    while (void* again = handleLookup(h, kEventObjectTag, &st.client)) {
        handleUnuse(again);
        std::this_thread::yield();
    }
    EXPECT_FALSE(destroyed.load()) << "the destroy waits for the lookup";
    EXPECT_EQ(objectValidate(inUse, kEventObjectTag), 1) << "the object is whole while in use";
    handleUnuse(inUse);
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

// A client's close cleans up while another of its threads destroys the same
// objects: each object goes once.
TEST(Races, CleanUpAtCloseAndADestroyEndEachObjectOnce) {
    RaceStation st;
    k::ProcessScope scope(&st.client);
    const std::size_t pool = st.s.machine.poolBytes(kPoolTag);
    for (int round = 0; round < 200; ++round) {
        std::uint32_t memory, event;
        void* a;
        ASSERT_EQ(memoryCreate(st.memory, &st.client, "m", 64, &a, &memory), statusSuccess);
        ASSERT_EQ(eventCreate(st.events, &st.client, "e", st.client.createEvent(false, false), kSyncUserEvent, &event),
                  statusSuccess);
        std::barrier start(2);
        std::thread destroyer([&] {
            k::ProcessScope s(&st.client);
            start.arrive_and_wait();
            eventDestroy(event, &st.client);
            memoryDestroy(memory, &st.client);
        });
        start.arrive_and_wait();
        eventManagerDestroyEventByClient(st.events, &st.client);
        memoryManagerDestroyMemoryByClient(st.memory, &st.client);
        destroyer.join();
    }
    EXPECT_EQ(st.s.machine.poolBytes(kPoolTag), pool);
}

// Two clients create and destroy memories and scatter-gather buffers in
// parallel: the lists' free counts and the available bytes come back whole.
TEST(Races, ParallelClientsKeepTheListsWhole) {
    RaceStation st;
    const std::uint32_t available = st.memory->available;
    const std::uint32_t memoryFree = st.memory->list->freeCount;
    const std::uint32_t sgFree = st.sgbuffers->list->freeCount;
    auto work = [&](k::Process* client, char tag) {
        k::ProcessScope s(client);
        auto* buffer = static_cast<std::uint8_t*>(client->allocate(k::kPageSize));
        for (int i = 0; i < 500; ++i) {
            const std::string name = std::string(1, tag) + std::to_string(i % 4);
            void* a;
            std::uint32_t m, b;
            ASSERT_EQ(memoryCreate(st.memory, client, name.c_str(), 32, &a, &m), statusSuccess);
            ASSERT_EQ(sgbufferCreate(st.sgbuffers, client, name.c_str(), reinterpret_cast<std::uintptr_t>(buffer), 64,
                                     0, &b),
                      statusSuccess);
            ASSERT_EQ(sgbufferDestroy(b, client), statusSuccess);
            ASSERT_EQ(memoryDestroy(m, client), statusSuccess);
        }
    };
    std::thread a(work, &st.client, 'a'), b(work, &st.other, 'b');
    a.join();
    b.join();
    EXPECT_EQ(st.memory->list->freeCount, memoryFree);
    EXPECT_EQ(st.sgbuffers->list->freeCount, sgFree);
    EXPECT_EQ(st.memory->available, available);
}

// A DSP start rewrites the tables while a client makes and destroys buffers
// and memories: the reset never reads what a destroy already freed.
TEST(Races, ResetsRacingCreatesAndDestroysReadOnlyLiveObjects) {
    RaceStation st;
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        while (!done.load()) {
            sgbufferManagerReset(st.sgbuffers);
            memoryManagerReset(st.memory);
        }
    });
    {
        k::ProcessScope s(&st.client);
        auto* buffer = static_cast<std::uint8_t*>(st.client.allocate(k::kPageSize));
        for (int i = 0; i < 300; ++i) {
            std::uint32_t b;
            ASSERT_EQ(sgbufferCreate(st.sgbuffers, &st.client, "b", reinterpret_cast<std::uintptr_t>(buffer), 64, 0, &b),
                      statusSuccess);
            ASSERT_EQ(sgbufferDestroy(b, &st.client), statusSuccess);
        }
    }
    done = true;
    resetter.join();
}

// What a client opened goes with the client: its close frees the handles of
// its opens, so that they neither pile up nor serve a later client.
TEST(Races, OpensOfAClosedClientLeaveTheHandleTable) {
    RaceStation st;
    void* a;
    std::uint32_t h;
    ASSERT_EQ(memoryCreate(st.memory, &st.client, "kept", 64, &a, &h), statusSuccess);
    const std::size_t handles = handleCount();
    std::uint32_t opened[3], length, offset;
    for (auto& o : opened) ASSERT_EQ(memoryOpen(st.memory, &st.other, "kept", &length, &offset, &o), statusSuccess);
    EXPECT_EQ(handleCount(), handles + 3);
    ASSERT_EQ(memoryManagerDestroyMemoryByClient(st.memory, &st.other), statusSuccess);
    EXPECT_EQ(handleCount(), handles);
    void* kernel;
    EXPECT_EQ(memoryGetAddress(opened[0], &st.other, &kernel), statusInvalidHandle);
    EXPECT_EQ(memoryGetAddress(h, &st.client, &kernel), statusSuccess) << "the creator's memory stays";
}

}  // namespace
}  // namespace varnholt::test
