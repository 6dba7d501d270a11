/*
 * Tests device access through registered providers, auto-reset events whose timed waits run on the
 * installed clock, named mutexes shared across threads and processes, and the console line sink.
 * OneDevice completes only GetDspCount and leaves every other request Pending, which dev::control
 * reports as failure. TwoInterfaces lists two paths for id "{A}", but opens only the second of
 * them and a legacy name. The Ipc fixture gives each test its own temporary directory through
 * DVR_IPC_DIR and removes it afterwards.
 */
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/devices.h"
#include "platform/ipc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace dev = platform::devices;
using namespace std::chrono_literals;

namespace {

class OneDevice final : public dev::Device {
public:
    dev::Status control(dev::Call& call) override {
        if (call.request == dev::Request::GetDspCount) {
            dev::putWord(call.out, 0, 3);
            call.returned = 128;
            return dev::Status::Done;
        }
        return dev::Status::Pending;  // completes later: a failure to callers
    }
};

class TwoInterfaces final : public dev::Provider {
public:
    std::vector<std::string> interfaces(std::string_view guid) override {
        if (guid != "{A}") return {};
        return {"\\\\?\\a#0", "\\\\?\\a#1"};
    }
    std::unique_ptr<dev::Device> open(std::string_view path) override {
        // The first listed path is never opened, which shows that enumeration and opening are
        // separate steps.
        if (path == "\\\\?\\a#1" || path == "\\\\.\\LEGACY0") return std::make_unique<OneDevice>();
        return nullptr;
    }
};

}  // namespace

TEST(Devices, EnumeratesOpensAndTreatsPendingAsFailure) {
    auto p = std::make_shared<TwoInterfaces>();
    // Once the provider is unregistered further down, the same legacy name no longer opens.
    dev::registerProvider(p);
    EXPECT_EQ(dev::interfaces("{A}"), (std::vector<std::string>{"\\\\?\\a#0", "\\\\?\\a#1"}));
    EXPECT_TRUE(dev::interfaces("{B}").empty());
    EXPECT_EQ(dev::open("\\\\?\\a#0"), nullptr);
    auto d = dev::open("\\\\.\\LEGACY0");
    ASSERT_NE(d, nullptr);
    std::vector<std::uint8_t> out(128);
    dev::Call count;
    count.request = dev::Request::GetDspCount;
    count.out = out;
    EXPECT_TRUE(dev::control(*d, count));
    EXPECT_EQ(dev::wordAt(out, 0), 3u);
    dev::Call type;
    type.request = dev::Request::GetBoardType;
    type.out = out;
    EXPECT_FALSE(dev::control(*d, type));
    EXPECT_STREQ(dev::requestName(dev::Request::GetBoardType), "GET_BOARD_TYPE");
    dev::unregisterProvider(p);
    EXPECT_EQ(dev::open("\\\\.\\LEGACY0"), nullptr);
}

TEST(Devices, EventWaitEndsOnSetOnStopOrLimit) {
    dev::Event e;
    // A set wakes one wait and is then consumed, so a second wait times out. A stop already
    // requested ends even a 60 s wait at once, with false.
    e.set();
    EXPECT_TRUE(e.wait(0ms));
    EXPECT_FALSE(e.isSet());  // auto-reset
    EXPECT_FALSE(e.wait(1ms));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(e.wait(std::chrono::milliseconds(60000), stop.get_token()));
}

// Under a test clock the waiter sleeps on it: its limit passes only as the
// clock moves, and a set ends the wait at once.
TEST(Devices, EventWaitLimitRunsOnTheInstalledClock) {
    platform::clock::TestClock clock(100);
    // Uninstalling in a destructor restores the steady clock even when an ASSERT leaves the test
    // early.
    struct Installed {
        explicit Installed(platform::clock::Clock* c) { platform::clock::install(c); }
        ~Installed() { platform::clock::install(nullptr); }
    } installed(&clock);
    dev::Event e;
    std::atomic<int> result{-1};
    auto wait = [&](std::stop_token st) { result = e.wait(5ms, st); };
    {
        std::jthread waiter(wait);
        ASSERT_TRUE(clock.waitForSleepers(1));
        // After 4 of the 5 ms the waiter must still be asleep; waiting again for one sleeper
        // confirms this before result is read.
        clock.advance(4);
        ASSERT_TRUE(clock.waitForSleepers(1));
        EXPECT_EQ(result, -1);
        // The fifth tick ends the limit, so the wait returns 0 when the thread is joined.
        clock.advance(1);
    }
    EXPECT_EQ(result, 0);
    result = -1;
    {
        std::jthread waiter(wait);
        ASSERT_TRUE(clock.waitForSleepers(1));
        // A set ends the wait with 1 and no time moves, so the clock stays at 100 + 4 + 1 = 105.
        e.set();
        waiter.join();
    }
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(e.isSet());
    EXPECT_EQ(clock.tickCount(), 105u);
    // One set releases one of two waiters; the other waits out its limit.
    std::atomic<int> first{-1}, second{-1};
    {
        std::jthread a([&](std::stop_token st) { first = e.wait(5ms, st); });
        std::jthread b([&](std::stop_token st) { second = e.wait(5ms, st); });
        ASSERT_TRUE(clock.waitForSleepers(2));
        e.set();
        // Real time bounds this loop only to catch a hang; the clock under test never moves here.
        const auto bound = std::chrono::steady_clock::now() + 60s;  // ends only a hang
        while (first != 1 && second != 1 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        ASSERT_TRUE(clock.waitForSleepers(1));
        // One waiter holds 1 and the other still holds -1, so the sum is 0.
        EXPECT_EQ(first + second, 0) << "one waiter has the set and the other still waits";
        clock.advance(4);
        ASSERT_TRUE(clock.waitForSleepers(1));
        EXPECT_EQ(first + second, 0);
        // The fifth tick times out the remaining waiter with 0, bringing the sum to 1.
        clock.advance(1);
    }
    EXPECT_EQ(first + second, 1);
    EXPECT_FALSE(e.isSet());
}

class Ipc : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so the template must be a writable array.
        char tmpl[] = "/tmp/ipc-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("DVR_IPC_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("DVR_IPC_DIR");
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string dir_;
};

TEST_F(Ipc, OwnerTakesAgainOtherThreadWaits) {
    bool existed = true;
    // The first open creates the mutex and reports that it did not exist; the second open finds
    // it.
    auto m = platform::ipc::NamedMutex::open("*#Test#*", &existed);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(existed);
    auto m2 = platform::ipc::NamedMutex::open("*#Test#*", &existed);
    EXPECT_TRUE(existed);
    ASSERT_TRUE(m->lock(0ms));
    // The owning thread may take the mutex again through a second handle, and must unlock it once
    // per lock.
    ASSERT_TRUE(m2->lock(0ms));  // the owning thread again
    bool other = true;
    // Another thread cannot take a mutex that is already held, so its 5 ms attempt fails.
    std::thread([&] { other = m2->lock(5ms); }).join();
    EXPECT_FALSE(other);
    m->unlock();
    m->unlock();
    std::thread([&] { other = m2->lock(0ms); if (other) m2->unlock(); }).join();
    EXPECT_TRUE(other);
}

TEST_F(Ipc, HeldByAnotherProcessUntilItDies) {
    int ready[2], quit[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(quit), 0);
    pid_t child = fork();
    if (child == 0) {
        auto m = platform::ipc::NamedMutex::open("R44Mutex0");
        // The child reports through the ready pipe whether it took the mutex, then blocks until
        // the parent writes to quit.
        char c = m && m->lock(-1ms) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(quit[0], &c, 1);
        _exit(0);  // dies holding the mutex
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto m = platform::ipc::NamedMutex::open("R44Mutex0");
    // While the child lives and holds it, the parent's 20 ms attempt fails.
    EXPECT_FALSE(m->lock(20ms));
    ASSERT_EQ(write(quit[1], "q", 1), 1);
    waitpid(child, nullptr, 0);
    // After the holder has died, the mutex can be taken again.
    EXPECT_TRUE(m->lock(1000ms));
    m->unlock();
}

TEST(Console, SinkReceivesTitledLines) {
    std::vector<std::string> got;
    // The sink receives each written line together with its console's title.
    platform::console::installSink([&](const std::string& title, std::string_view line) {
        got.push_back(title + ": " + std::string(line));
    });
    {
        auto c = platform::console::open("R4400 Console", 80, 9999);
        // openConsoles counts live console handles; it drops back to 0 when c leaves scope.
        EXPECT_EQ(platform::console::openConsoles(), 1);
        c->writeLine("hello");
    }
    EXPECT_EQ(platform::console::openConsoles(), 0);
    platform::console::installSink(nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"R4400 Console: hello"}));
}
