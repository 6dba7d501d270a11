// The board link against the simulated board: its log is the oracle.
#include "link/coff.h"
#include "manager/dsp_boot.h"
#include "link/dsp_images.h"
#include "helpers.h"
#include "link/link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/registry.h"
#include "sim_capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// Allocations of the current thread while counting is on.
namespace {
thread_local bool gCounting = false;
thread_local int gAllocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (gCounting) ++gAllocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (gCounting) ++gAllocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace sim = sim::capture;
using namespace std::chrono_literals;
using r44test::Bytes;

const char* const kVariants[] = {"DspProgram352", "DspProgram704", "DspProgram1352", "DspProgramF704"};

Bytes imageFile(const std::string& name) { return r44test::ReadBytes(std::string(DSP_IMAGES_DIR) + "/" + name + ".out"); }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    return r44test::Eventually(f, limit);
}

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        ipcDir_ = log_.file("ipc");
        setenv("DVR_IPC_DIR", ipcDir_.c_str(), 1);
        registry_ = platform::registry::Registry::inMemory();
        platform::registry::install(registry_);
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
    }
    void TearDown() override {
        ticker_ = {};
        clock_.setAutoAdvance(true);
        r44::R44Drv_Close();
        if (board_) platform::devices::unregisterProvider(board_);
        board_.reset();
        platform::clock::install(nullptr);
        platform::registry::reset();
        platform::console::installSink(nullptr);
        unsetenv("DVR_IPC_DIR");
    }
    sim::Knobs knobs(int dsps = 1) {
        sim::Knobs k;
        k.dspCount = dsps;
        k.heartbeatMs = 0;
        for (auto v : kVariants) k.images.push_back(imageFile(v));
        return k;
    }
    void board(sim::Knobs k) {
        board_ = std::make_shared<sim::Board>(std::move(k));
        platform::devices::registerProvider(board_);
    }
    r44::R44DrvDevice* openOne() {
        EXPECT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
        r44::R44DrvDevice* d = nullptr;
        EXPECT_EQ(r44::R44Drv_GetDevice(0, &d), r44::LINK_OK);
        return d;
    }
    r44::R44DrvDevice* started() {
        auto* d = openOne();
        EXPECT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
        EXPECT_EQ(r44::DspMsgInit(d), r44::LINK_OK);
        return d;
    }
    void failing(platform::devices::Request r) {
        std::lock_guard k(board_->knobMutex);
        board_->knobs().failingRequest = static_cast<std::uint32_t>(r);
    }
    // Index of the first log line containing `text` at or after `from`; -1 if none.
    int find(const std::string& text, int from = 0) {
        auto lines = board_->logLines();
        for (int i = from; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return -1;
    }

    // In place of the auto-advance: the clock moves a millisecond every tick
    // of real time once the threads due on it have woken. Auto-advanced, the
    // simulated program and the receive thread poll without a pause, and on
    // a busy machine the receive thread keeps the DSP's mutex from other
    // takers for longer than the link waits for it.
    void tickClock(std::chrono::microseconds tick = 250us) {
        clock_.setAutoAdvance(false);
        ticker_ = std::jthread([this, tick](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(tick);
                std::lock_guard step(step_);
                if (clock_.waitForSleepers(1, 50)) clock_.advance(1);
            }
        });
    }
    // With the ticking clock held and the `threads` that sleep on it at
    // rest, none of which then holds the DSP's mutex: f's result.
    template <class F>
    auto atRest(int threads, F f) {
        std::lock_guard step(step_);
        EXPECT_TRUE(clock_.waitForSleepers(threads)) << threads << " threads do not rest";
        return f();
    }

    r44test::TempFolder log_;
    std::string ipcDir_;
    std::shared_ptr<platform::registry::Registry> registry_;
    platform::clock::TestClock clock_;
    std::shared_ptr<sim::Board> board_;

private:
    std::mutex step_;
    std::jthread ticker_;
};

TEST_F(Link, OpenPaths) {
    struct Case {
        const char* what;
        sim::Names names;
        int dsps, missing, result, count;
    } cases[] = {
        {"interface class", sim::Names::Interface, 2, 0, r44::LINK_OK, 2},
        {"legacy WDM names", sim::Names::LegacyWdm, 2, 0, r44::LINK_OK, 2},
        {"legacy KPDRV names", sim::Names::LegacyKpdrv, 3, 0, r44::LINK_OK, 3},
        {"legacy shared device", sim::Names::LegacyVxd, 2, 0, r44::LINK_OK, 2},
        {"no device", sim::Names::None, 1, 0, r44::LINK_ERR_START, -1},
        {"fewer than the count", sim::Names::Interface, 3, 1, r44::LINK_ERR_START, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto k = knobs(c.dsps);
        k.names = c.names;
        k.missingDevices = c.missing;
        board(k);
        EXPECT_EQ(r44::R44Drv_Open(), c.result);
        int count = -1;
        EXPECT_EQ(r44::R44Drv_GetDspCount(&count), c.result == r44::LINK_OK ? r44::LINK_OK : r44::LINK_ERR_NOT_INIT);
        if (c.count > 0) {
            EXPECT_EQ(count, c.count);
            // Every opened DSP was reset: HDCR 1, then 0, then HSR 1.
            for (int i = 0; i < c.count; ++i) {
                std::string me = "dsp" + std::to_string(i);
                int a = find(me + " hdcr 00000001");
                int b = find(me + " hdcr 00000000", a);
                EXPECT_GE(a, 0);
                EXPECT_GT(b, a);
                EXPECT_GT(find(me + " hsr 00000001", b), b);
            }
            r44::R44DrvDevice* d = nullptr;
            EXPECT_EQ(r44::R44Drv_GetDevice(c.count, &d), r44::LINK_ERR_HANDLE);
        } else {
            EXPECT_EQ(count, 0);
        }
        r44::R44Drv_Close();
        platform::devices::unregisterProvider(board_);
    }
    // The legacy search ends at the first index without a device.
    EXPECT_EQ(log_.logMessages(), (std::vector<std::string>{"R44Drv_Open error = 2", "R44Drv_Open error = 3",
                                                            "R44Drv_Open error = 2", "R44Drv_Open error = 0"}));
}

TEST_F(Link, LoadsEveryProgramWithTheRegisterValuesAndPagedPieces) {
    auto k = knobs(4);
    k.boardTypes = {0x352, 0x704, 0x1352, 0xF704};
    board(k);
    ASSERT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
    const r44::DspProgram programs[] = {r44::DspProgram::P352, r44::DspProgram::P704, r44::DspProgram::P1352,
                                        r44::DspProgram::PF704};
    for (int i = 0; i < 4; ++i) {
        r44::R44DrvDevice* d = nullptr;
        ASSERT_EQ(r44::R44Drv_GetDevice(i, &d), r44::LINK_OK);
        std::uint32_t type = 0;
        EXPECT_EQ(r44::R44Drv_GetBoardType(d, &type), r44::LINK_OK);
        EXPECT_EQ(type, k.boardTypes[i]);
        board_->clearLog();
        ASSERT_EQ(r44::LoadProgram(d, r44::DspProgramImage(programs[i])), r44::LINK_OK);
        EXPECT_TRUE(board_->dsp(i).running());
        // The library's copy of each image is the script's.
        auto img = r44::DspProgramImage(programs[i]);
        EXPECT_EQ(Bytes(img.begin(), img.end()), imageFile(kVariants[i]));
    }
    const std::string me = "dsp3 ";
    std::vector<std::string> emif;
    for (auto& l : board_->grep(me + "emif")) emif.push_back(l.substr(me.size()));
    EXPECT_EQ(emif, (std::vector<std::string>{
                        "emif 00000000=00002060", "emif 00000004=ffffffde", "emif 00000008=ffffffde",
                        "emif 00000010=ffffffde", "emif 00000014=ffffffde", "emif 00000018=57228000",
                        "emif 0000001c=000008f9", "emif 00000020=0000012b", "emif 00000048=00000000",
                        "emif 0000004c=00000002", "emif 00000050=00000000", "emif 00000054=00000000"}));
    // Memory cleared: internal memory and the four external banks.
    for (const char* a : {"00000000", "80008000", "80048000", "80088000", "800c8000"})
        EXPECT_GE(find(me + "write " + a + " words=65536"), 0) << a;
    // The section across the 4 MB page: two pieces, each after its page.
    int first = find(me + "write 803ff800 bytes=2048");
    int second = find(me + "write 80400000 bytes=2048");
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    auto lines = board_->logLines();
    auto lastPageBefore = [&](int at) {
        for (int i = at - 1; i >= 0; --i)
            if (lines[i].rfind(me + "page", 0) == 0) return lines[i];
        return std::string();
    };
    EXPECT_EQ(lastPageBefore(first), me + "page 00000200");
    EXPECT_EQ(lastPageBefore(second), me + "page 00000201");
    EXPECT_EQ(find(me + "write 00030000"), -1);  // the NOLOAD section
    EXPECT_GT(find(me + "hdcr 00000006"), second);  // started after the load
}

TEST_F(Link, LoadRefusals) {
    {
        auto k = knobs();
        k.pciBootOff = true;
        board(k);
        auto* d = openOne();
        board_->clearLog();
        EXPECT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_ERR_LOAD);
        EXPECT_EQ(find("hdcr"), -1);
        EXPECT_EQ(find("write"), -1);
        EXPECT_EQ(r44::DspSendMsg(d, std::array<std::uint32_t, 5>{2}.data()), r44::LINK_ERR_NOT_STARTED);
        r44::R44Drv_Close();
        platform::devices::unregisterProvider(board_);
    }
    for (int corrupt : {4, 5}) {
        SCOPED_TRACE(corrupt);
        auto k = knobs();
        k.corruptReadBacks = corrupt;
        board(k);
        auto* d = openOne();
        EXPECT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)),
                  corrupt == 4 ? r44::LINK_OK : r44::LINK_ERR_LOAD);
        EXPECT_EQ(board_->dsp(0).running(), corrupt == 4);
        EXPECT_EQ(board_->grep("read corrupted").size(), static_cast<std::size_t>(corrupt));
        r44::R44Drv_Close();
        platform::devices::unregisterProvider(board_);
    }
}

TEST(Coff, MalformedImagesAreRefused) {
    auto good = imageFile("DspProgram352");
    int status = 1;
    auto img = r44::ParseCoffImage(good, &status);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(img->sections.size(), 5u);
    EXPECT_EQ(img->target, 0x0099);
    EXPECT_TRUE(r44::IsLoadableSection(img->sections[0]));
    EXPECT_FALSE(r44::IsLoadableSection(img->sections[3]));  // NOLOAD
    EXPECT_FALSE(r44::IsLoadableSection(img->sections[4]));  // no raw data
    auto put32 = [](Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto put16 = [](Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        int status;
    } cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, r44::kCoffMalformed},
        {"header cut", [](Bytes& b) { b.resize(21); }, r44::kCoffMalformed},
        {"version", [&](Bytes& b) { put16(b, 0, 0x00C1); }, -4},
        {"optional header of 12", [&](Bytes& b) { put16(b, 16, 12); }, r44::kCoffMalformed},
        {"section count past the end", [&](Bytes& b) { put16(b, 2, 400); }, r44::kCoffMalformed},
        {"section table cut", [](Bytes& b) { b.resize(22 + 28 + 48 * 3); }, r44::kCoffMalformed},
        {"raw data past the end", [&](Bytes& b) { put32(b, 50 + 16, 0x100000); }, r44::kCoffMalformed},
        {"offset and size wrap", [&](Bytes& b) {
             put32(b, 50 + 16, 0x20);
             put32(b, 50 + 20, 0xFFFFFFF0);
         }, r44::kCoffMalformed},
        {"data cut", [](Bytes& b) { b.resize(b.size() - 1); }, r44::kCoffMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.spoil(b);
        status = 0;
        EXPECT_EQ(r44::ParseCoffImage(b, &status), nullptr);
        EXPECT_EQ(status, c.status);
    }
    // The older version and no optional header are read.
    Bytes old = good;
    put16(old, 0, 0x0093);
    EXPECT_NE(r44::ParseCoffImage(old, &status), nullptr);
}

TEST_F(Link, MalformedImageFailsTheLoad) {
    board(knobs());
    auto* d = openOne();
    Bytes b = imageFile("DspProgram352");
    b.resize(100);
    EXPECT_EQ(r44::LoadProgram(d, b), r44::LINK_ERR_LOAD);
    EXPECT_FALSE(board_->dsp(0).running());
}

TEST_F(Link, MessagesInOrderAcrossTheWrapBothWays) {
    board(knobs());
    tickClock();
    auto* d = started();
    static std::mutex gotMutex;
    static std::vector<std::array<std::uint32_t, 3>> got;
    got.clear();
    r44::DspRegisterMsgCallback(
        d, [](std::uint32_t a, std::uint32_t b, std::uint32_t c, void* user) {
            EXPECT_EQ(user, reinterpret_cast<void*>(0x1234));
            std::lock_guard lock(gotMutex);
            got.push_back({a, b, c});
        },
        reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(find("write 00003e00 words=1"), find("write 00003e00"));  // InQueuePosition at set-up
    for (std::uint32_t i = 0; i < 40; ++i) {
        std::uint32_t m[5] = {0x11 | (i % 8) << 24, i, i + 1, i + 2, i + 3};
        int e;
        ASSERT_TRUE(eventually([&] { return (e = r44::DspSendMsg(d, m)) != r44::LINK_ERR_QUEUE; }));
        ASSERT_EQ(e, r44::LINK_OK);
        board_->dsp(0).postMessage(0x52 | i << 24, i, ~i);
    }
    ASSERT_TRUE(eventually([&] { return board_->grep("cmd").size() == 40; }));
    auto cmds = board_->grep("cmd");
    for (std::uint32_t i = 0; i < 40; ++i) {
        char want[80];
        std::snprintf(want, sizeof want, "dsp0 cmd %08x %08x %08x %08x %08x", 0x11 | (i % 8) << 24, i, i + 1, i + 2,
                      i + 3);
        EXPECT_EQ(cmds[i], want);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(gotMutex);
        return got.size() == 40;
    }));
    for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(got[i], (std::array<std::uint32_t, 3>{0x52 | i << 24, i, ~i}));
    std::uint32_t m[3];
    EXPECT_EQ(r44::DspReadMessage(d, m), r44::LINK_ERR_QUEUE);  // none waits
}

TEST_F(Link, DoorbellWordsAndAFilledSlot) {
    auto k = knobs();
    k.slotLeftFilled = true;
    board(k);
    tickClock();
    auto* d = started();
    board_->clearLog();
    std::uint32_t m[5] = {0x02, 0, 0, 0, 0};
    ASSERT_EQ(r44::DspSendMsg(d, m), r44::LINK_OK);
    auto lines = board_->logLines();
    // Packet, flag, next address; then the timer's three words and its start.
    int packet = find("write 00000204 words=5");
    int flag = find("write 00000200 words=1", packet);
    int timer = find("write 01980000 words=3", flag);
    int go = find("write 01980000 words=1", timer);
    EXPECT_GE(packet, 0);
    EXPECT_GT(flag, packet);
    EXPECT_GT(timer, flag);
    EXPECT_GT(go, timer);
    EXPECT_GT(find("doorbell", go), go);
    EXPECT_EQ(board_->dsp(0).word(0x01980000), 0x280u);
    EXPECT_EQ(board_->dsp(0).word(0x01980004), 0xFFFFFFFFu);
    EXPECT_EQ(board_->dsp(0).word(0x01980008), 0xFFFFFFFEu);
    // The DSP takes nothing: once the host comes round to its first slot
    // again, the send is refused and writes nothing.
    for (int i = 1; i < 16; ++i) ASSERT_EQ(r44::DspSendMsg(d, m), r44::LINK_OK);
    board_->clearLog();
    EXPECT_EQ(r44::DspSendMsg(d, m), r44::LINK_ERR_QUEUE);
    EXPECT_TRUE(board_->grep("write").empty());
    int slot = -1;
    ASSERT_EQ(r44::DspOpenEvent(d, "R44Message", &slot), r44::LINK_OK);
    EXPECT_EQ(r44::DspSignalEvent(d, slot), r44::LINK_ERR_EVENT);
    EXPECT_TRUE(board_->grep("write").empty());
}

// The simulated program acts on the start, stop, test and setting commands.
TEST_F(Link, SimulatedProgramCommands) {
    board(knobs());
    tickClock();
    auto* d = started();
    auto& dsp = board_->dsp(0);
    const std::uint32_t commands[][5] = {
        {0x02, 0, 0, 0, 0},          {0x02, 0, 0, 0, 0},      {0x03000006, 17, 5, 0x1234, 0},
        {0x63, 1, 0, 0, 0},          {0x02000056, 2, 0, 0, 0}, {0x5A, 1, 0, 0, 0},
        {0x04, 0, 0, 0, 0},
    };
    for (auto& m : commands) ASSERT_EQ(r44::DspSendMsg(d, m), r44::LINK_OK);
    ASSERT_TRUE(eventually([&] { return dsp.shutDown(); }));
    EXPECT_EQ(dsp.initCount(), 2);
    EXPECT_EQ(dsp.videoLostMode(), 2u);
    EXPECT_EQ(dsp.d1VerticalFilter(), 1u);
    EXPECT_EQ(board_->grep("dsp0 test"), (std::vector<std::string>{"dsp0 test ch3 17 00000005 00001234"}));
    EXPECT_EQ(board_->grep("sync video"), (std::vector<std::string>{"dsp0 sync video status 1 0"}));
    EXPECT_EQ(board_->grep("lost mode"), (std::vector<std::string>{"dsp0 video lost mode 2 ch2"}));
    EXPECT_LT(find("d1 vertical filter 1"), find("dsp0 shutdown"));
}

TEST_F(Link, EventsBothWays) {
    auto k = knobs();
    k.unknownEventNames = true;
    board(k);
    tickClock();
    auto* d = started();
    int slot = -1;
    ASSERT_EQ(r44::DspOpenEvent(d, "R44Message", &slot), r44::LINK_OK);
    EXPECT_EQ(r44::DspWaitEvent(d, slot + 1), r44::LINK_ERR_HANDLE);  // not opened... but this DSP's
    EXPECT_EQ(r44::DspWaitEvent(d, slot + r44::kEventSlots), r44::LINK_ERR_HANDLE);  // another DSP's
    // Nothing signalled: the wait ends at its limit.
    std::uint32_t t0 = platform::clock::tickCount();
    EXPECT_EQ(r44::DspWaitEvent(d, slot), r44::LINK_ERR_EVENT);
    EXPECT_GE(platform::clock::tickCount() - t0, r44::kEventWaitLimitMs);
    // DSP to host, behind a signal of an unknown name that is dropped.
    board_->dsp(0).signalEvent("R44Message");
    // The receive thread takes both slots and sets the event; the wait then
    // returns at once.
    EXPECT_TRUE(eventually([&] { return (board_->dsp(0).word(0x1200) & 0xFF) == 0 &&
                                        (board_->dsp(0).word(0x1214) & 0xFF) == 0 &&
                                        board_->dsp(0).word(0x3E00) == 0x1214; }));
    EXPECT_EQ(r44::DspWaitEvent(d, slot), r44::LINK_OK);
    EXPECT_EQ(r44::DspWaitEvent(d, slot), r44::LINK_ERR_EVENT);  // reset by the first wait
    // Host to DSP.
    ASSERT_EQ(r44::DspSignalEvent(d, slot), r44::LINK_OK);
    EXPECT_TRUE(eventually([&] { return !board_->grep("dsp0 event R44Message").empty(); }));
    // Twenty slots per DSP.
    int s = 0;
    for (int i = 1; i < r44::kEventSlots; ++i) EXPECT_EQ(r44::DspOpenEvent(d, "x", &s), r44::LINK_OK);
    EXPECT_EQ(r44::DspOpenEvent(d, "x", &s), r44::LINK_ERR_EVENT);
}

TEST_F(Link, WaitEndsAtOnceOnStop) {
    board(knobs());
    auto* d = started();
    int slot = -1;
    ASSERT_EQ(r44::DspOpenEvent(d, "R44Message", &slot), r44::LINK_OK);
    clock_.setAutoAdvance(false);  // the limit never comes
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = r44::DspWaitEvent(d, slot); });
    ASSERT_TRUE(clock_.waitForSleepers(1));
    EXPECT_EQ(result, -1);
    r44::DspMsgDeInit(d);
    waiter.join();
    EXPECT_EQ(result, r44::LINK_ERR_EVENT);
    clock_.setAutoAdvance(true);
}

// A reset of the DSP ends a wait for its signal at once, too: the program
// that would send it is gone.
TEST_F(Link, WaitEndsAtOnceOnReset) {
    board(knobs());
    auto* d = started();
    int slot = -1;
    ASSERT_EQ(r44::DspOpenEvent(d, "R44Message", &slot), r44::LINK_OK);
    clock_.setAutoAdvance(false);  // neither the limit nor the reset's sleep comes
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = r44::DspWaitEvent(d, slot); });
    // The receive thread, the simulated program and the waiter.
    ASSERT_TRUE(clock_.waitForSleepers(3));
    std::thread resetter([&] { r44::R44Drv_ResetDsp(d); });
    waiter.join();
    EXPECT_EQ(result, r44::LINK_ERR_EVENT);
    clock_.setAutoAdvance(true);
    clock_.advance(100);  // the reset's sleep, if it had begun
    resetter.join();
}

TEST_F(Link, ThreeFailedQueueStepsLogAndReset) {
    board(knobs());
    auto* d = started();
    // The receive thread ends on its stop flag and reads no more; the queues
    // stay set up.
    d->stop = 1;
    d->receiveThread.join();
    failing(platform::devices::Request::ReadDsp);
    board_->clearLog();
    std::uint32_t m[5] = {0x02, 0, 0, 0, 0};
    EXPECT_EQ(r44::DspSendMsg(d, m), r44::LINK_ERR_WRITE);
    EXPECT_EQ(board_->grep("request READ_DSP failed").size(), 3u);
    EXPECT_EQ(log_.lastLogMessage(), "ReadOutQueueFlag error");
    EXPECT_GE(find("dsp0 hdcr 00000001"), 0);  // the DSP was reset
    EXPECT_TRUE(board_->grep("dsp0 write").empty());
    failing({});
}

TEST_F(Link, ConsoleSwitchAndDebugLines) {
    using platform::registry::Root;
    struct Case {
        const char* what;
        std::function<void(platform::registry::Registry&)> set;
        bool on;
    } cases[] = {
        {"number 1", [](auto& r) { r.setDword(Root::LocalMachine, "SOFTWARE\\QLD", "console", 1); }, true},
        {"text 1", [](auto& r) { r.setString(Root::LocalMachine, "SoftWare\\QLD", "Console", "1"); }, true},
        {"number 0", [](auto& r) { r.setDword(Root::LocalMachine, "SoftWare\\QLD", "Console", 0); }, false},
        {"number 2", [](auto& r) { r.setDword(Root::LocalMachine, "SoftWare\\QLD", "Console", 2); }, false},
        {"none", [](auto&) {}, false},
    };
    std::mutex linesMutex;
    std::vector<std::string> lines;
    platform::console::installSink([&](const std::string& title, std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(title + "|" + std::string(line));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry_ = platform::registry::Registry::inMemory();
        platform::registry::install(registry_);
        c.set(*registry_);
        board(knobs());
        auto* d = started();
        EXPECT_EQ(r44::ConsoleRunning(), c.on);
        EXPECT_EQ(platform::console::openConsoles(), c.on ? 1 : 0);
        if (c.on) {
            // Time stands at 21:07:09 and moves in single milliseconds.
            clock_.setAutoAdvance(false);
            clock_.setLocalTime({2026, 12, 1, 14, 21, 7, 9, 0});
            board_->dsp(0).postDebug("boot done");
            board_->dsp(0).postDebug("channel 3 ready");
            EXPECT_TRUE(eventually([&] {
                clock_.advance(1);
                std::lock_guard lock(linesMutex);
                return lines.size() == 2;
            }));
            clock_.setAutoAdvance(true);
            std::lock_guard lock(linesMutex);
            EXPECT_EQ(lines, (std::vector<std::string>{"R4400 Console|DSP=0 tm=21:07:09-- boot done",
                                                       "R4400 Console|DSP=0 tm=21:07:09-- channel 3 ready"}));
            lines.clear();
        }
        (void)d;
        r44::R44Drv_Close();
        EXPECT_FALSE(r44::ConsoleRunning());
        EXPECT_EQ(platform::console::openConsoles(), 0);
        platform::devices::unregisterProvider(board_);
    }
}

TEST_F(Link, MutexHeldByAnotherProcess) {
    board(knobs());
    auto* d = openOne();
    r44test::OtherProcessHolds other("R44Mutex0");
    ASSERT_TRUE(other.held());
    board_->clearLog();
    std::uint32_t w = 7;
    EXPECT_EQ(r44::R44Drv_WriteMem(d, 1, 0x4000, &w), r44::LINK_ERR_HANDLE);
    EXPECT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_ERR_HANDLE);
    EXPECT_TRUE(board_->logLines().empty());  // not even the page
    other.release();
    EXPECT_EQ(r44::R44Drv_WriteMem(d, 1, 0x4000, &w), r44::LINK_OK);
    EXPECT_EQ(board_->dsp(0).word(0x4000), 7u);
}

TEST_F(Link, MemoryAccessAndTranslation) {
    board(knobs());
    auto* d = openOne();
    std::uint32_t w[3] = {1, 2, 3}, r[3] = {};
    EXPECT_EQ(r44::R44Drv_WriteMem(d, 3, 0x80400010, w), r44::LINK_OK);
    EXPECT_EQ(r44::R44Drv_ReadMem(d, 3, 0x80400010, r), r44::LINK_OK);
    EXPECT_EQ(std::vector<std::uint32_t>(r, r + 3), std::vector<std::uint32_t>(w, w + 3));
    EXPECT_EQ(board_->dsp(0).word(0x80400014), 2u);
    char bytes[5] = {};
    EXPECT_EQ(r44::R44Drv_WriteBytes(d, 5, 0x00005001, "hello"), r44::LINK_OK);
    EXPECT_EQ(r44::R44Drv_ReadBytes(d, 5, 0x00005001, bytes), r44::LINK_OK);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    void* host = nullptr;
    std::uint32_t size = 0, bus = 0;
    ASSERT_EQ(r44::R44Drv_GetStreamMemory(d, &host, &size), r44::LINK_OK);
    EXPECT_EQ(host, board_->dsp(0).streamMemory.data());
    EXPECT_EQ(size, board_->dsp(0).streamMemory.size());
    ASSERT_EQ(r44::R44Drv_GetPreviewMemory(d, &host, &size), r44::LINK_OK);
    EXPECT_EQ(host, board_->previewMemory().data());
    std::vector<std::uint8_t> buffer(8192);
    ASSERT_EQ(r44::R44Drv_TranslateAddress(d, buffer.data() + 16, 4096, &bus), r44::LINK_OK);
    EXPECT_EQ(board_->hostAddress(bus), buffer.data() + 16);
    failing(platform::devices::Request::GetBusAddress);
    EXPECT_EQ(r44::R44Drv_TranslateAddress(d, buffer.data(), 16, &bus), r44::LINK_ERR_IOCTL);
    failing(platform::devices::Request::GetBoardType);
    std::uint32_t type;
    EXPECT_EQ(r44::R44Drv_GetBoardType(d, &type), r44::LINK_ERR_IOCTL);
    failing({});
    r44::R44DrvDevice* none = nullptr;
    EXPECT_EQ(r44::R44Drv_ReadMem(none, 1, 0, r), r44::LINK_ERR_HANDLE);
}

// A device that accepts every request and allocates nothing.
class QuietDevice final : public platform::devices::Device {
public:
    platform::devices::Status control(platform::devices::Call& call) override {
        if (call.request == platform::devices::Request::GetDspCount) platform::devices::putWord(call.out, 0, 1);
        return platform::devices::Status::Done;
    }
};
class QuietBoard final : public platform::devices::Provider {
public:
    std::vector<std::string> interfaces(std::string_view) override { return {"quiet"}; }
    std::unique_ptr<platform::devices::Device> open(std::string_view p) override {
        return p == "quiet" ? std::make_unique<QuietDevice>() : nullptr;
    }
};

TEST_F(Link, SmallWritesAllocateNothing) {
    auto quiet = std::make_shared<QuietBoard>();
    platform::devices::registerProvider(quiet);
    auto* d = openOne();
    std::vector<std::uint32_t> words(94, 5);
    gCounting = true;
    gAllocations = 0;
    int e93 = r44::R44Drv_WriteMem(d, 93, 0x80000000, words.data());
    int small = gAllocations;
    gAllocations = 0;
    int e94 = r44::R44Drv_WriteMem(d, 94, 0x80000000, words.data());
    int large = gAllocations;
    gCounting = false;
    EXPECT_EQ(e93, r44::LINK_OK);
    EXPECT_EQ(e94, r44::LINK_OK);
    EXPECT_EQ(small, 0);
    EXPECT_EQ(large, 1);
    r44::R44Drv_Close();
    platform::devices::unregisterProvider(quiet);
}

TEST_F(Link, ReceiveThreadStartsAndStops) {
    board(knobs());
    auto* d = started();
    for (int i = 0; i < 3; ++i) {
        board_->dsp(0).postMessage(2, 0, 0);
        EXPECT_EQ(r44::DspMsgDeInit(d), r44::LINK_OK);
        EXPECT_FALSE(d->receiveThread.joinable());
        EXPECT_EQ(r44::DspMsgInit(d), r44::LINK_OK);
    }
}

// The simulated DSP's side of the boot handshake: BoardInfoBlock from the
// knobs at start, the loaded word, the host's HostConfigBlock taken when the
// host says ready, and the running answer.
TEST_F(Link, SimulatedBootHandshake) {
    auto k = knobs(2);
    k.boardTypes = {0x352, 0x704};
    k.boardInfo = {sim::BoardInfo{}, sim::BoardInfo{8, 0, 0x39204000, 77}};
    board(k);
    ASSERT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
    const r44::DspProgram programs[] = {r44::DspProgram::P352, r44::DspProgram::P704};
    for (int i = 0; i < 2; ++i) {
        r44::R44DrvDevice* d = nullptr;
        ASSERT_EQ(r44::R44Drv_GetDevice(i, &d), r44::LINK_OK);
        ASSERT_EQ(r44::LoadProgram(d, r44::DspProgramImage(programs[i])), r44::LINK_OK);
    }
    auto& d0 = board_->dsp(0);
    auto& d1 = board_->dsp(1);
    const std::uint32_t want[2][5] = {{4, 0x352000, 0, 0x1000, 0}, {8, 0x704000, 0x39204000, 77, 0}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(board_->dsp(i).word(0x3E08), 0x12345u) << i;
        for (std::uint32_t w = 0; w < 5; ++w) EXPECT_EQ(board_->dsp(i).word(0x5000 + 4 * w), want[i][w]) << i << " " << w;
    }
    const std::uint32_t config[5] = {0x40000000, 0x40320000, 4, 2, 1};
    for (std::uint32_t w = 0; w < 5; ++w) d1.setWord(0x4000 + 4 * w, config[w]);
    d1.setWord(0x3E08, 0x123456);
    ASSERT_TRUE(eventually([&] { return d1.word(0x3E08) == 0x1234567u; }));
    EXPECT_EQ(board_->grep("host config"),
              (std::vector<std::string>{"dsp1 host config 40000000 40320000 00000004 00000002 00000001"}));
    EXPECT_LT(find("host config"), find("dsp1 boot running"));
    EXPECT_EQ(d0.word(0x3E08), 0x12345u);  // not told ready: keeps waiting
}

// A reset DSP's encoders write nothing into the rings: not while the host
// reloads the program and clears them, not for a capture asked before the
// new program has booted, and not for the capture of the program before.
TEST_F(Link, SimulatedEncodersQuietFromResetToBoot) {
    auto k = knobs(1);
    k.streams[0].frames = {{0x00, 1, 2, 3}, {0x02, 4, 5}};
    board(k);
    tickClock();
    auto* d = started();
    auto& dsp = board_->dsp(0);
    const std::uint32_t ring = dsp.ringSize();
    const std::uint32_t startCapture[5] = {0x1F, 0, 0, 0, 0}, stopCapture[5] = {0x20, 0, 0, 0, 0};
    auto boot = [&] {
        r44::BoardInfoBlock info;
        return r44::AwaitBootLoaded(d, 0) && r44::ExchangeBootBlocks(d, 0, {0x40000000, 0x40320000, 0, 0, 0}, &info) &&
               r44::AwaitBootRunning(d, 0);
    };
    // As the host restarts a DSP: link down, reset, rings cleared (to a
    // mark here), program loaded, link up.
    auto restart = [&] {
        EXPECT_EQ(r44::DspMsgDeInit(d), r44::LINK_OK);
        EXPECT_EQ(r44::R44Drv_ResetDsp(d), r44::LINK_OK);
        std::fill_n(dsp.streamMemory.begin(), ring, std::uint8_t{0xEE});
        EXPECT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
        EXPECT_EQ(r44::DspMsgInit(d), r44::LINK_OK);
    };
    // Sent while the simulated program and the receive thread rest.
    auto send = [&](const std::uint32_t(&words)[5]) { return atRest(2, [&] { return r44::DspSendMsg(d, words); }); };
    // Ten status ticks (five frames' time) pass with the ring as cleared.
    auto quiet = [&] {
        const std::uint32_t from = dsp.word(0x3E20) & 0xFFFFFF;
        EXPECT_TRUE(eventually([&] { return (dsp.word(0x3E20) & 0xFFFFFF) >= from + 10; }));
        EXPECT_TRUE(std::all_of(dsp.streamMemory.begin(), dsp.streamMemory.begin() + ring,
                                [](std::uint8_t b) { return b == 0xEE; }));
        EXPECT_EQ(dsp.packsWritten(0), 0u);
    };
    ASSERT_TRUE(boot());
    ASSERT_EQ(send(startCapture), r44::LINK_OK);
    ASSERT_TRUE(eventually([&] { return dsp.packsWritten(0) >= 3; }));

    restart();
    ASSERT_EQ(send(startCapture), r44::LINK_OK);
    ASSERT_TRUE(eventually([&] { return board_->grep("ch0 capture start").size() == 2; }));
    quiet();
    // Booted, the program feeds the capture from the ring's start.
    ASSERT_TRUE(boot());
    ASSERT_TRUE(eventually([&] { return dsp.packsWritten(0) >= 3; }));
    ASSERT_EQ(send(stopCapture), r44::LINK_OK);
    ASSERT_TRUE(eventually([&] { return !board_->grep("ch0 capture stop").empty(); }));
    EXPECT_EQ(std::string(dsp.streamMemory.begin(), dsp.streamMemory.begin() + 4), "00dc");

    ASSERT_EQ(send(startCapture), r44::LINK_OK);
    ASSERT_TRUE(eventually([&] { return board_->grep("ch0 capture start").size() == 3; }));
    ASSERT_TRUE(eventually([&] { return dsp.packsWritten(0) >= 1; }));
    restart();
    ASSERT_TRUE(boot());
    quiet();
}

TEST_F(Link, SimulatedBootStagesNeverAnswered) {
    auto k = knobs(2);
    k.bootNeverLoaded = 1;   // DSP 0 fails to boot
    k.bootNeverRunning = 2;  // DSP 1 never runs
    board(k);
    ASSERT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
    for (int i = 0; i < 2; ++i) {
        r44::R44DrvDevice* d = nullptr;
        ASSERT_EQ(r44::R44Drv_GetDevice(i, &d), r44::LINK_OK);
        ASSERT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
    }
    auto& d1 = board_->dsp(1);
    EXPECT_EQ(board_->dsp(0).word(0x3E08), 0u);
    EXPECT_EQ(d1.word(0x3E08), 0x12345u);
    d1.setWord(0x3E08, 0x123456);
    // Many status ticks later the ready word is still unanswered.
    ASSERT_TRUE(eventually([&] { return (d1.word(0x3E20) & 0xFFFFFF) >= 10; }));
    EXPECT_EQ(d1.word(0x3E08), 0x123456u);
    EXPECT_TRUE(board_->grep("host config").empty());
    EXPECT_TRUE(board_->grep("boot running").empty());
}

// Status records: the tick in record 0, each channel's video-lost flag and
// counts, nothing past the channel count; the raw audio levels at 0x3FA0.
TEST_F(Link, SimulatedStatusRecordsAndAudioLevels) {
    auto k = knobs(1);
    k.boardInfo = {sim::BoardInfo{3}};
    k.videoLost = {0b010};
    k.audioLevels = {11, 12, 13, 14, 15, 16, 17, 18};
    board(k);
    started();
    auto& d = board_->dsp(0);
    ASSERT_TRUE(eventually([&] { return (d.word(0x3E20) & 0xFFFFFF) >= 3; }));
    auto rec = [&](std::uint32_t c, std::uint32_t w) { return d.word(0x3E20 + 16 * c + 4 * w); };
    EXPECT_EQ(rec(0, 0) >> 24, 0u);
    EXPECT_EQ(rec(1, 0), 1u << 24);  // lost, and no tick outside record 0
    EXPECT_EQ(rec(2, 0), 0u);
    EXPECT_GT(rec(0, 1), 0u);
    EXPECT_EQ(rec(1, 1), 0u);  // no video frames without a signal
    EXPECT_GT(rec(2, 1), 0u);
    for (std::uint32_t c = 0; c < 3; ++c) EXPECT_GT(rec(c, 2), 0u) << c;
    for (std::uint32_t c = 3; c < 8; ++c)
        for (std::uint32_t w = 0; w < 4; ++w) EXPECT_EQ(rec(c, w), 0u) << c << " " << w;
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(d.word(0x3FA0 + 4 * i), 11 + i);
    // A signal that comes back clears the flag on the next tick.
    {
        std::lock_guard g(board_->knobMutex);
        board_->knobs().videoLost = {0};
    }
    ASSERT_TRUE(eventually([&] { return rec(1, 0) == 0u && rec(1, 1) > 0u; }));
}

// The host's side of the boot handshake against the simulated program.
TEST_F(Link, BootHandshakeFromTheHost) {
    auto k = knobs(1);
    k.boardInfo = {sim::BoardInfo{6, 0x39208000, 0x11, 5}};
    board(k);
    auto* d = openOne();
    ASSERT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
    ASSERT_TRUE(r44::AwaitBootLoaded(d, 0));
    r44::BoardInfoBlock info;
    ASSERT_TRUE(r44::ExchangeBootBlocks(d, 0, {0x40000000, 0x40320000, 8, 1, 2}, &info));
    EXPECT_EQ(info.channels, 6u);
    EXPECT_EQ(info.modelCode, 0x39208000u);
    EXPECT_EQ(info.boardWord, 0x11u);
    EXPECT_EQ(info.serial, 5u);
    ASSERT_TRUE(r44::AwaitBootRunning(d, 0));
    EXPECT_EQ(board_->grep("host config"),
              (std::vector<std::string>{"dsp0 host config 40000000 40320000 00000008 00000001 00000002"}));
    EXPECT_TRUE(log_.logMessages().empty());
}

// Each stage never answered or never readable: the poll count, the time
// taken on the test clock and the log line.
TEST_F(Link, BootHandshakeFailures) {
    struct Case {
        const char* name;
        std::uint32_t neverLoaded, neverRunning;
        bool readsFail;
        int failingStage;  // 0 loaded, 1 blocks, 2 running
        const char* lastLine;
    };
    const Case cases[] = {
        {"never loaded", 1, 0, false, 0, "dsp timeout2 "},
        {"never running", 0, 1, false, 2, "dsp timeout3 "},
        {"reads fail", 0, 0, true, 0, "dsp timeout2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = knobs(1);
        k.bootNeverLoaded = c.neverLoaded;
        k.bootNeverRunning = c.neverRunning;
        board(k);
        auto* d = openOne();
        ASSERT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
        if (c.readsFail) failing(platform::devices::Request::ReadDsp);
        board_->clearLog();
        std::uint32_t t0 = platform::clock::tickCount();
        int stage = 0;
        r44::BoardInfoBlock info;
        if (r44::AwaitBootLoaded(d, 0) && ++stage && r44::ExchangeBootBlocks(d, 0, {}, &info) && ++stage)
            r44::AwaitBootRunning(d, 0) ? ++stage : 0;
        EXPECT_EQ(stage, c.failingStage);
        EXPECT_GE(platform::clock::tickCount() - t0, static_cast<std::uint32_t>(r44::kBootPolls));
        auto lines = log_.logMessages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine);
        if (c.readsFail) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("Dsp get info failed1 id = 0", 0) == 0; }),
                      r44::kBootPolls);
        } else {
            // The running poll follows the one read that saw the loaded word.
            EXPECT_EQ(board_->grep("read 00003e08").size(), static_cast<std::size_t>(r44::kBootPolls + stage / 2));
        }
        r44::R44Drv_Close();
        platform::devices::unregisterProvider(board_);
        board_.reset();
        std::filesystem::remove(log_.file("R4400log.txt"));
    }
}

}  // namespace

namespace {

// The device table answers by the count of opened devices, whatever the link
// state: before any open nothing is below the count; after an open that found
// fewer devices than the driver's count the opened ones are handed out, and
// every operation on them, the message link's included, refuses with
// LINK_ERR_NOT_INIT.
TEST_F(Link, DevicesFollowTheCountAndRefuseBeforeTheLinkIsUp) {
    r44::R44DrvDevice* d = nullptr;
    EXPECT_EQ(r44::R44Drv_GetDevice(0, &d), r44::LINK_ERR_HANDLE);
    auto k = knobs(3);
    k.missingDevices = 1;
    board(k);
    ASSERT_EQ(r44::R44Drv_Open(), r44::LINK_ERR_START);
    EXPECT_EQ(r44::R44Drv_GetDevice(2, &d), r44::LINK_ERR_HANDLE);
    ASSERT_EQ(r44::R44Drv_GetDevice(1, &d), r44::LINK_OK);
    ASSERT_NE(d, nullptr);
    board_->clearLog();
    std::uint32_t w = 0;
    EXPECT_EQ(r44::R44Drv_ReadMem(d, 1, 0x4000, &w), r44::LINK_ERR_NOT_INIT);
    EXPECT_EQ(r44::DspMsgInit(d), r44::LINK_ERR_NOT_INIT);
    EXPECT_EQ(r44::DspMsgDeInit(d), r44::LINK_ERR_NOT_INIT);
    EXPECT_TRUE(board_->logLines().empty());
    EXPECT_EQ(r44::R44Drv_Close(), 0);
    EXPECT_EQ(r44::R44Drv_GetDevice(0, &d), r44::LINK_ERR_HANDLE);
}

}  // namespace

namespace {

// A DSP whose program runs but whose queues were never set up (loaded, no
// DspMsgInit yet, or after DspMsgDeInit) has no debug queue: the console
// reads nothing there and above all writes nothing into its memory, even
// when the word at DSP address 0 looks like a filled slot.
TEST_F(Link, ConsoleLeavesADspWithoutQueuesAlone) {
    registry_->setDword(platform::registry::Root::LocalMachine, "SoftWare\\QLD", "Console", 1);
    std::mutex linesMutex;
    std::vector<std::string> lines;
    platform::console::installSink([&](const std::string&, std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    auto count = [&] {
        std::lock_guard lock(linesMutex);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("DSP=0 ", 0) == 0; });
    };
    board(knobs(2));
    ASSERT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
    r44::R44DrvDevice *d0 = nullptr, *d1 = nullptr;
    ASSERT_EQ(r44::R44Drv_GetDevice(0, &d0), r44::LINK_OK);
    ASSERT_EQ(r44::R44Drv_GetDevice(1, &d1), r44::LINK_OK);
    ASSERT_EQ(r44::LoadProgram(d0, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
    ASSERT_EQ(r44::DspMsgInit(d0), r44::LINK_OK);
    ASSERT_EQ(r44::LoadProgram(d1, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
    // Program words at DSP address 0 of the second DSP, the first one's low
    // byte 2.
    auto& dsp1 = board_->dsp(1);
    dsp1.setWord(0, 0x00000102);
    dsp1.setWord(4, 0x41414141);
    dsp1.setWord(44, 0x00000030);
    ASSERT_TRUE(r44::ConsoleRunning());
    // Two lines of the first DSP come out in two passes; the second DSP was
    // visited in between.
    board_->dsp(0).postDebug("first");
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    board_->dsp(0).postDebug("second");
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    EXPECT_EQ(dsp1.word(0), 0x00000102u);
    {
        std::lock_guard lock(linesMutex);
        for (const auto& l : lines) EXPECT_EQ(l.rfind("DSP=0 ", 0), 0u) << l;
    }
    char text[40];
    EXPECT_EQ(r44::DspReadDebugMessage(d1, text), r44::LINK_ERR_NO_DEBUG);
    EXPECT_EQ(dsp1.word(0), 0x00000102u);
}

}  // namespace

namespace {

// Before DspMsgInit set the queue cursors (and after DspMsgDeInit cleared
// them) a running program has no queues the host knows: nothing is posted
// into or taken out of DSP memory at address 0, where the program lies.
TEST_F(Link, NoQueueTrafficBeforeTheQueuesAreSetUp) {
    board(knobs());
    auto* d = openOne();
    ASSERT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P352)), r44::LINK_OK);
    auto& dsp = board_->dsp(0);
    dsp.setWord(0, 0x00000102);  // a program word that looks like a filled message slot
    dsp.setWord(4, 0x11111111);
    int slot = -1;
    ASSERT_EQ(r44::DspOpenEvent(d, "R44Message", &slot), r44::LINK_OK);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "loaded, no DspMsgInit" : "after DspMsgDeInit");
        board_->clearLog();
        std::uint32_t m[5] = {0x02, 0, 0, 0, 0}, got[3];
        EXPECT_EQ(r44::DspSendMsg(d, m), r44::LINK_ERR_NOT_STARTED);
        EXPECT_EQ(r44::DspSignalEvent(d, slot), r44::LINK_ERR_NOT_STARTED);
        EXPECT_EQ(r44::DspReadMessage(d, got), r44::LINK_ERR_QUEUE);
        EXPECT_EQ(r44::DspReadEvent(d), r44::LINK_ERR_EVENT);
        EXPECT_TRUE(board_->grep("write").empty());
        EXPECT_EQ(dsp.word(0), 0x00000102u);
        EXPECT_EQ(dsp.word(4), 0x11111111u);
        if (pass == 0) {
            ASSERT_EQ(r44::DspMsgInit(d), r44::LINK_OK);
            ASSERT_EQ(r44::DspSendMsg(d, m), r44::LINK_OK);
            ASSERT_EQ(r44::DspOpenEvent(d, "R44Message", &slot), r44::LINK_OK);  // DspMsgInit cleared the slots
            ASSERT_EQ(r44::DspMsgDeInit(d), r44::LINK_OK);
        }
    }
}

}  // namespace

namespace {

// The driver's message event is handed over and taken back while the DSP
// program posts and sets it (a heartbeat every millisecond): no post is lost
// to the swap and nothing is set after it was taken back.
TEST_F(Link, MessageEventSwappedWhileTheDspPosts) {
    auto k = knobs();
    k.heartbeatMs = 1;
    board(k);
    auto* d = started();
    static std::atomic<int> beats{0};
    beats = 0;
    r44::DspRegisterMsgCallback(d, [](std::uint32_t w0, std::uint32_t, std::uint32_t, void*) { beats += w0 == 2; },
                                nullptr);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(r44::R44Drv_ClearMessageEvent(d), r44::LINK_OK);
        ASSERT_EQ(r44::R44Drv_SetMessageEvent(d), r44::LINK_OK);
    }
    EXPECT_TRUE(eventually([&] { return beats > 10; }));
}

}  // namespace

namespace {

// The simulated board as demos and C callers get it: a shared object named by
// $DVR_DEVICE_PROVIDER, loaded at the first look-up of the process. The look-up
// happens once per process, so the link runs in a fresh one.
TEST(LinkProvider, LoadedFromTheEnvironment) {
    if (std::getenv("R44_PROVIDER_CHILD")) {
        r44test::TempFolder folder;
        setenv("DVR_IPC_DIR", folder.file("ipc").c_str(), 1);
        ASSERT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
        int count = 0;
        EXPECT_EQ(r44::R44Drv_GetDspCount(&count), r44::LINK_OK);
        EXPECT_EQ(count, 2);
        r44::R44DrvDevice* d = nullptr;
        ASSERT_EQ(r44::R44Drv_GetDevice(1, &d), r44::LINK_OK);
        std::uint32_t type = 0;
        EXPECT_EQ(r44::R44Drv_GetBoardType(d, &type), r44::LINK_OK);
        EXPECT_EQ(type, 0x704u);
        EXPECT_EQ(r44::LoadProgram(d, r44::DspProgramImage(r44::DspProgram::P704)), r44::LINK_OK);
        EXPECT_EQ(r44::DspMsgInit(d), r44::LINK_OK);
        std::uint32_t m[5] = {0x02, 0, 0, 0, 0};
        EXPECT_EQ(r44::DspSendMsg(d, m), r44::LINK_OK);
        EXPECT_EQ(r44::R44Drv_Close(), 0);
        return;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("R44_PROVIDER_CHILD", "1", 1);
        setenv("DVR_DEVICE_PROVIDER", SIM_CAPTURE_PROVIDER, 1);
        setenv("DVR_SIM_DSPS", "2", 1);
        setenv("DVR_SIM_BOARD_TYPE", "0x704", 1);
        setenv("DVR_SIM_DSP_IMAGES", DSP_IMAGES_DIR, 1);
        execl("/proc/self/exe", "r44_tests", "--gtest_filter=LinkProvider.LoadedFromTheEnvironment", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// The interface search ends at the first index with no present interface,
// and says so on the standard output as the device enumeration reports it.
TEST_F(Link, InterfaceSearchEndReportedOnStandardOutput) {
    board(knobs(2));
    testing::internal::CaptureStdout();
    EXPECT_EQ(r44::R44Drv_Open(), r44::LINK_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No SP_INTERFACE_DEVICE_DATA available for this GUID instance\n");
}

}  // namespace
