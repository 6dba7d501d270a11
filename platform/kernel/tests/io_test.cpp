#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <cstring>
#include <thread>

#include "platform/kernel.h"
#include "platform/kernel_io.h"

namespace k = platform::kernel;

namespace {

// A small driver: echoes buffered requests, fills direct ones, pends one.
struct EchoState {
    std::atomic<int> creates{0}, cleanups{0}, closes{0}, controls{0};
    std::atomic<k::Irp*> pending{nullptr};
    k::Mdl* lastMdl = nullptr;
    std::uint32_t lastOutputLength = 0;
    void clear() {
        creates = cleanups = closes = controls = 0;
        pending = nullptr;
        lastMdl = nullptr;
        lastOutputLength = 0;
    }
};
EchoState echo;

constexpr std::uint32_t kEcho = 0x222000;     // buffered
constexpr std::uint32_t kFill = 0x222006;     // out direct
constexpr std::uint32_t kWait = 0x22200C;     // buffered, completed later
constexpr std::uint32_t kSpan = 0x222014;     // buffered, answers with more than it read

k::Status echoDispatch(k::DeviceObject*, k::Irp* irp) {
    auto& loc = irp->currentLocation();
    switch (loc.major) {
    case k::kMjCreate: echo.creates++; break;
    case k::kMjCleanup: echo.cleanups++; break;
    case k::kMjClose: echo.closes++; break;
    case k::kMjDeviceControl:
        echo.controls++;
        if (loc.ioControlCode == kEcho) {
            auto* b = static_cast<std::uint8_t*>(irp->systemBuffer);
            std::reverse(b, b + loc.inputLength);
            irp->information = loc.inputLength;
        } else if (loc.ioControlCode == kFill) {
            echo.lastMdl = irp->mdl;
            echo.lastOutputLength = loc.outputLength;
            std::uint8_t* page = k::machine().physicalView(irp->mdl->pages[0] + irp->mdl->byteOffset(), 1);
            *page = 0x5C;
            irp->information = loc.outputLength;
        } else if (loc.ioControlCode == kSpan) {
            // Replies with the whole output length (or more, when the input
            // says so) without writing: the caller sees the system buffer.
            std::uint32_t extra = 0;
            if (loc.inputLength >= 4) std::memcpy(&extra, irp->systemBuffer, 4);
            irp->information = loc.outputLength + (extra == 0xE0E0E0E0u ? 16 : 0);
        } else if (loc.ioControlCode == kWait) {
            k::markIrpPending(irp);
            echo.pending = irp;
            return k::kPending;
        } else {
            irp->status = k::kNotSupported;
            k::completeRequest(irp);
            return k::kNotSupported;
        }
        break;
    default: break;
    }
    irp->status = k::kSuccess;
    k::completeRequest(irp);
    return k::kSuccess;
}

void echoUnload(k::DriverObject* driver) {
    k::deleteSymbolicLink("\\DosDevices\\Echo");
    while (!driver->devices.empty()) k::deleteDevice(driver->devices.back());
}

k::Status echoEntry(k::DriverObject* driver, const std::string& path) {
    EXPECT_EQ(path, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Echo");
    k::DeviceObject* d;
    k::Status st = k::createDevice(driver, 16, "\\Device\\Echo", 0x22, &d);
    if (st != k::kSuccess) return st;
    d->flags |= k::kDoBufferedIo;
    st = k::createSymbolicLink("\\DosDevices\\Echo", "\\Device\\Echo");
    if (st != k::kSuccess) {
        k::deleteDevice(d);
        return st;
    }
    for (auto m : {k::kMjCreate, k::kMjClose, k::kMjCleanup, k::kMjDeviceControl}) driver->dispatch[m] = echoDispatch;
    driver->unload = echoUnload;
    return k::kSuccess;
}

// A machine with one driver loaded, opened through its link by a client
// process whose thread the test runs on; `buf` is client memory. The driver
// is unloaded at the end.
struct OpenedDriver {
    OpenedDriver(std::string_view name, k::DriverEntryRoutine entry, const char* link, std::uint32_t process,
                 std::size_t bytes = 0x1000, k::MachineDesc desc = {})
        : machine(std::move(desc)), client(process) {
        k::Status st;
        driver = k::loadDriver(name, entry, &st);
        EXPECT_NE(driver, nullptr) << std::hex << st;
        opened = k::openDevice(link, &handle);
        buf = static_cast<std::uint8_t*>(client.allocate(bytes));
    }
    ~OpenedDriver() {
        if (driver) k::unloadDriver(driver);
    }
    bool ready() const { return driver && opened == k::kSuccess; }
    k::Machine machine{{}};
    k::DriverObject* driver = nullptr;
    k::Process client;
    k::ProcessScope scope{&client};
    std::uint32_t handle = 0;
    k::Status opened = k::kUnsuccessful;
    std::uint8_t* buf = nullptr;
};

// Buffered requests: the system buffer holds the input and zeros up to the
// longer length, whatever an earlier request left there; a reply copies at
// most the output length; a buffer reaching past the process's memory is
// refused before the driver sees it, whether passed one way or both.
TEST(IoManager, BufferedSystemBufferAcrossLengths) {
    echo.clear();
    constexpr std::size_t kBytes = 0x3000;
    OpenedDriver f("Echo", echoEntry, "\\DosDevices\\Echo", 1, kBytes);
    ASSERT_TRUE(f.ready());
    std::uint8_t* buf = f.buf;
    struct Case {
        std::uint32_t in, out;
        bool same;
    };
    const Case cases[] = {{4, 8, false},   {8, 4, false},    {4, 8, true},     {8, 4, true},
                          {256, 256, true}, {4, 256, true},  {4, 257, true},   {257, 300, false},
                          {0, 256, false}, {0, 257, true},   {300, 0, false},  {256, 512, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << "/" << c.out << (c.same ? " one buffer" : ""));
        // Leave a full system buffer of 0xEE behind.
        std::memset(buf, 0xEE, 0x400);
        std::uint32_t returned = 0;
        ASSERT_EQ(k::deviceIoControl(f.handle, kSpan, buf, 0x300, buf, 0x300, &returned), k::kSuccess);
        std::uint8_t* in = buf + 0x1000;
        std::uint8_t* out = c.same ? in : buf + 0x2000;
        std::memset(buf + 0x1000, 0x11, 0x2000);
        for (std::uint32_t i = 0; i < c.in; ++i) in[i] = static_cast<std::uint8_t>(i + 1);
        returned = 7;
        ASSERT_EQ(k::deviceIoControl(f.handle, kSpan, in, c.in, out, c.out, &returned), k::kSuccess);
        EXPECT_EQ(returned, c.out);
        for (std::uint32_t i = 0; i < c.out; ++i)
            ASSERT_EQ(out[i], i < c.in ? static_cast<std::uint8_t>(i + 1) : 0) << i;
        // Nothing past the output length is written.
        EXPECT_EQ(out[c.out], c.same && c.out < c.in ? static_cast<std::uint8_t>(c.out + 1) : 0x11);
    }
    // A reply longer than the output buffer is cut to it.
    std::uint8_t* in = buf + 0x1000;
    std::memset(in, 0x22, 0x40);
    std::memset(in, 0xE0, 4);
    std::uint32_t returned = 0;
    EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, in, 8, in + 0x20, 8, &returned), k::kSuccess);
    EXPECT_EQ(in[0x28], 0x22);
    // Null buffers with no length are fine; with a length, refused.
    EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, nullptr, 0, nullptr, 0, &returned), k::kSuccess);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, nullptr, 0, nullptr, 4, &returned), k::kAccessViolation);
    EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, nullptr, 4, nullptr, 0, &returned), k::kAccessViolation);
    // The longer length crossing the end of the client's memory, one buffer
    // or two, either way: refused, the buffer unchanged.
    std::uint8_t* end = buf + kBytes;
    for (auto [inLen, outLen] : {std::pair{4u, 8u}, std::pair{8u, 4u}, std::pair{300u, 4u}, std::pair{4u, 300u}}) {
        SCOPED_TRACE(testing::Message() << inLen << "/" << outLen);
        std::uint8_t* b = end - 6;
        std::memset(b, 0x33, 6);
        EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, b, inLen, b, outLen, &returned), k::kAccessViolation);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(b[i], 0x33) << i;
        EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, buf, inLen, b, outLen, &returned),
                  outLen > 6 ? k::kAccessViolation : k::kSuccess);
        EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, b, inLen, buf, outLen, &returned),
                  inLen > 6 ? k::kAccessViolation : k::kSuccess);
    }
}

TEST(IoManager, OpenControlAndCloseThroughTheLink) {
    echo.clear();
    OpenedDriver f("Echo", echoEntry, "\\DosDevices\\ECHO", 1, 0x3000);
    ASSERT_NE(f.driver, nullptr);
    ASSERT_EQ(f.opened, k::kSuccess) << "names without case";
    k::Machine& m = f.machine;
    std::uint32_t h = f.handle;
    std::uint8_t* buf = f.buf;
    EXPECT_EQ(echo.creates.load(), 1);
    std::memcpy(buf, "abcd", 4);
    std::uint32_t returned = 0;
    EXPECT_EQ(k::deviceIoControl(h, kEcho, buf, 4, buf + 16, 8, &returned), k::kSuccess);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::memcmp(buf + 16, "dcba", 4), 0);
    // Direct: the driver sees the output buffer as locked pages.
    EXPECT_EQ(k::deviceIoControl(h, kFill, buf, 4, buf + 0x1F00, 0x200, &returned), k::kSuccess);
    ASSERT_NE(echo.lastMdl, nullptr);
    EXPECT_EQ(echo.lastOutputLength, 0x200u);
    EXPECT_EQ(buf[0x1F00], 0x5C);
    // A buffer outside the process is refused before the driver sees it.
    EXPECT_EQ(k::deviceIoControl(h, kEcho, reinterpret_cast<void*>(0x1000), 4, nullptr, 0, &returned),
              k::kAccessViolation);
    EXPECT_EQ(k::deviceIoControl(h, 0x222010, buf, 4, buf, 4, &returned), k::kNotSupported);
    EXPECT_EQ(k::closeDevice(h), k::kSuccess);
    EXPECT_EQ(echo.cleanups.load(), 1);
    EXPECT_EQ(echo.closes.load(), 1);
    EXPECT_EQ(k::deviceIoControl(h, kEcho, buf, 4, buf, 4, &returned), k::kInvalidHandle);
    EXPECT_EQ(k::openDevice("\\DosDevices\\Nothing", &h), k::kObjectNameNotFound);
    // The link's deletion can fail (knob): the link stays until deleted.
    m.armFault("deleteSymbolicLink");
    EXPECT_EQ(k::deleteSymbolicLink("\\DosDevices\\Echo"), k::kUnsuccessful);
    ASSERT_EQ(k::openDevice("\\DosDevices\\Echo", &h), k::kSuccess);
    EXPECT_EQ(k::closeDevice(h), k::kSuccess);
}

TEST(IoManager, CloseReachesTheDriverOnlyAfterPendingRequestsEnded) {
    k::Machine m({});
    echo.clear();
    k::Status st;
    k::DriverObject* driver = k::loadDriver("Echo", echoEntry, &st);
    k::Process client(2);
    std::uint32_t h;
    std::uint8_t* buf;
    {
        k::ProcessScope scope(&client);
        ASSERT_EQ(k::openDevice("\\DosDevices\\Echo", &h), k::kSuccess);
        buf = static_cast<std::uint8_t*>(client.allocate(0x1000));
    }
    std::thread requester([&] {
        k::ProcessScope scope(&client);
        std::uint32_t returned;
        EXPECT_EQ(k::deviceIoControl(h, kWait, buf, 4, buf, 4, &returned), k::kSuccess);
    });
    while (!echo.pending.load()) std::this_thread::yield();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        k::ProcessScope scope(&client);
        EXPECT_EQ(k::closeDevice(h), k::kSuccess);
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // give a wrong close the chance to slip through
    EXPECT_EQ(echo.closes.load(), 0);
    EXPECT_FALSE(closed.load());
    k::Irp* irp = echo.pending.exchange(nullptr);
    irp->status = k::kSuccess;
    k::completeRequest(irp);
    requester.join();
    closer.join();
    EXPECT_EQ(echo.closes.load(), 1);
    k::unloadDriver(driver);
}

TEST(IoManager, DriverEntryFailuresLeaveNothingBehind) {
    k::Machine m({});
    k::Status st;
    m.armFault("createSymbolicLink");
    EXPECT_EQ(k::loadDriver("Echo", echoEntry, &st), nullptr);
    EXPECT_EQ(st, k::kInsufficientResources);
    m.clearFaults();
    k::DriverObject* driver = k::loadDriver("Echo", echoEntry, &st);
    ASSERT_NE(driver, nullptr) << "the device name was freed by the failed load";
    k::unloadDriver(driver);
}

// A function driver over the bus driver's physical device.
struct Function {
    k::DeviceObject* fdo = nullptr;
    k::DeviceObject* lower = nullptr;
    std::vector<k::CmResource> translated;
    std::vector<std::uint8_t> minors;
    std::vector<std::uint32_t> powerStates;
};
Function function;

k::Status startCompleted(k::DeviceObject*, k::Irp*, void* context) {
    static_cast<k::Event*>(context)->set();
    return k::kMoreProcessingRequired;
}

k::Status functionPnp(k::DeviceObject*, k::Irp* irp) {
    auto& loc = irp->currentLocation();
    function.minors.push_back(loc.minor);
    if (loc.minor == k::kMnStartDevice) {
        k::Event lowerDone;
        k::copyCurrentStackLocationToNext(irp);
        k::setCompletionRoutine(irp, startCompleted, &lowerDone, true, true, true);
        k::callDriver(function.lower, irp);
        lowerDone.wait();
        if (k::succeeded(irp->status)) function.translated = *loc.allocatedResourcesTranslated;
        k::completeRequest(irp);
        return irp->status;
    }
    k::skipCurrentStackLocation(irp);
    k::Status st = k::callDriver(function.lower, irp);
    if (loc.minor == k::kMnRemoveDevice) {
        k::detachDevice(function.lower);
        k::deleteDevice(function.fdo);
        function.fdo = nullptr;
    }
    return st;
}

k::Status functionPower(k::DeviceObject*, k::Irp* irp) {
    function.powerStates.push_back(irp->currentLocation().powerState);
    k::startNextPowerIrp(irp);
    k::skipCurrentStackLocation(irp);
    return k::callPowerDriver(function.lower, irp);
}

k::Status functionAdd(k::DriverObject* driver, k::DeviceObject* pdo) {
    k::Status st = k::createDevice(driver, 0, "", 0x22, &function.fdo);
    if (st != k::kSuccess) return st;
    function.lower = k::attachDeviceToDeviceStack(function.fdo, pdo);
    return k::kSuccess;
}

k::Status functionEntry(k::DriverObject* driver, const std::string&) {
    driver->dispatch[k::kMjPnp] = functionPnp;
    driver->dispatch[k::kMjPower] = functionPower;
    driver->addDevice = functionAdd;
    return k::kSuccess;
}

TEST(PnpHarness, StartPassesTheResourcesAndTheRequestsReachTheBus) {
    k::Machine m({});
    function = {};
    k::Status st;
    k::DriverObject* driver = k::loadDriver("Func", functionEntry, &st);
    std::vector<k::CmResource> raw = {{k::CmResource::Memory, 0xC0000000, 0x400000},
                                      {k::CmResource::Interrupt, 0, 0, 11, 11, 1, false}};
    std::vector<k::CmResource> translated = {{k::CmResource::Memory, 0xC0000000, 0x400000},
                                             {k::CmResource::Interrupt, 0, 0, 5, 0x3B, 1, false}};
    k::DeviceObject* pdo = k::pnp::reportDevice(raw, translated);
    ASSERT_EQ(k::pnp::addDevice(driver, pdo), k::kSuccess);
    ASSERT_EQ(k::pnp::start(pdo), k::kSuccess);
    ASSERT_EQ(function.translated.size(), 2u);
    EXPECT_EQ(function.translated[1].vector, 0x3Bu);
    for (auto minor : {k::kMnQueryStopDevice, k::kMnCancelStopDevice, k::kMnQueryStopDevice, k::kMnStopDevice,
                       k::kMnQueryRemoveDevice, k::kMnCancelRemoveDevice, k::kMnSurpriseRemoval})
        EXPECT_EQ(k::pnp::send(pdo, minor), k::kSuccess);
    EXPECT_EQ(k::pnp::setSystemPower(pdo, 4), k::kSuccess);
    EXPECT_EQ(k::pnp::send(pdo, k::kMnRemoveDevice), k::kSuccess);
    EXPECT_EQ(function.minors,
              (std::vector<std::uint8_t>{0, 5, 6, 5, 4, 1, 3, 0x17, 2}));
    EXPECT_EQ(function.powerStates, (std::vector<std::uint32_t>{4}));
    auto log = k::pnp::busLog(pdo);
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[0], (std::pair<std::uint8_t, std::uint8_t>{k::kMjPnp, k::kMnStartDevice}));
    EXPECT_EQ(log[8], (std::pair<std::uint8_t, std::uint8_t>{k::kMjPower, k::kMnSetPower}));
    k::unloadDriver(driver);
}

}  // namespace

namespace {

// A driver that holds requests in a queue until released or cancelled, the
// way a driver waits for its device.
struct HoldState {
    std::mutex mutex;
    std::vector<k::Irp*> held;
    std::atomic<int> cancelled{0}, released{0}, heldCount{0};
};
HoldState hold;
constexpr std::uint32_t kHold = 0x223000;

void holdCancel(k::DeviceObject*, k::Irp* irp) {
    {
        std::lock_guard lock(hold.mutex);
        std::erase(hold.held, irp);
    }
    k::releaseCancelSpinLock(irp->cancelIrql);
    hold.cancelled++;
    irp->status = k::kCancelled;
    irp->information = 0;
    k::completeRequest(irp);
}

// Completes every held request whose cancel has not taken it already.
void releaseHeld() {
    std::vector<k::Irp*> taken;
    {
        std::lock_guard lock(hold.mutex);
        for (k::Irp* irp : hold.held)
            if (k::setCancelRoutine(irp, nullptr)) taken.push_back(irp);
        std::erase_if(hold.held, [&](k::Irp* i) { return std::find(taken.begin(), taken.end(), i) != taken.end(); });
    }
    for (k::Irp* irp : taken) {
        hold.released++;
        irp->status = k::kSuccess;
        k::completeRequest(irp);
    }
}

k::Status holdDispatch(k::DeviceObject*, k::Irp* irp) {
    auto& loc = irp->currentLocation();
    if (loc.major == k::kMjDeviceControl && loc.ioControlCode == kHold) {
        k::Irql irql;
        k::acquireCancelSpinLock(&irql);
        if (irp->cancel) {
            k::releaseCancelSpinLock(irql);
            irp->status = k::kCancelled;
            k::completeRequest(irp);
            return k::kCancelled;
        }
        k::markIrpPending(irp);
        k::setCancelRoutine(irp, holdCancel);
        {
            std::lock_guard lock(hold.mutex);
            hold.held.push_back(irp);
        }
        hold.heldCount++;
        k::releaseCancelSpinLock(irql);
        return k::kPending;
    }
    irp->status = k::kSuccess;
    k::completeRequest(irp);
    return k::kSuccess;
}

// A test driver's device "\\Device\\<name>" and its link "\\DosDevices\\<name>",
// one dispatch routine for every request, and an unload that takes them.
void namedUnload(k::DriverObject* driver) {
    k::deleteSymbolicLink("\\DosDevices\\" + driver->name);
    while (!driver->devices.empty()) k::deleteDevice(driver->devices.back());
}

k::Status namedEntry(k::DriverObject* driver, k::DispatchRoutine dispatch) {
    k::DeviceObject* d;
    k::Status st = k::createDevice(driver, 0, "\\Device\\" + driver->name, 0x22, &d);
    if (st != k::kSuccess) return st;
    k::createSymbolicLink("\\DosDevices\\" + driver->name, "\\Device\\" + driver->name);
    for (auto m : {k::kMjCreate, k::kMjClose, k::kMjCleanup, k::kMjDeviceControl}) driver->dispatch[m] = dispatch;
    driver->unload = namedUnload;
    return k::kSuccess;
}

k::Status holdEntry(k::DriverObject* driver, const std::string&) { return namedEntry(driver, holdDispatch); }

// The holding driver opened by a client, its counts cleared.
struct HoldDriver : OpenedDriver {
    explicit HoldDriver(std::uint32_t process) : OpenedDriver("Hold", holdEntry, "\\DosDevices\\Hold", process) {
        hold.cancelled = hold.released = hold.heldCount = 0;
    }
};

void waitHeld(int n) {
    while (hold.heldCount.load() < n) std::this_thread::yield();
}

}  // namespace

TEST(IoManager, CancelledRequestCompletesOnceWithCancelledAndACloseCancelsWhatIsHeld) {
    HoldDriver f(5);
    ASSERT_TRUE(f.ready());
    const std::uint32_t h = f.handle;
    std::uint8_t* buf = f.buf;

    k::Status result = 0;
    std::uint32_t returned = 99;
    std::thread requester([&] {
        k::ProcessScope s(&f.client);
        result = k::deviceIoControl(h, kHold, buf, 4, buf, 4, &returned);
    });
    waitHeld(1);
    EXPECT_EQ(k::cancelIo(h), k::kSuccess);
    requester.join();
    EXPECT_EQ(result, k::kCancelled);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(hold.cancelled.load(), 1);
    EXPECT_EQ(k::cancelIo(h), k::kSuccess) << "nothing left to cancel";
    EXPECT_EQ(hold.cancelled.load(), 1);
    EXPECT_EQ(k::cancelIo(h + 100), k::kInvalidHandle);

    // A request without a cancel routine is only marked.
    k::Irp bare;
    EXPECT_FALSE(k::cancelIrp(&bare));
    EXPECT_TRUE(bare.cancel.load());

    // A close with a request still held cancels it instead of waiting for ever.
    std::thread second([&] {
        k::ProcessScope s(&f.client);
        result = k::deviceIoControl(h, kHold, buf, 4, buf, 4, &returned);
    });
    waitHeld(2);
    EXPECT_EQ(k::closeDevice(h), k::kSuccess);
    second.join();
    EXPECT_EQ(result, k::kCancelled);
    EXPECT_EQ(hold.cancelled.load(), 2);
    EXPECT_EQ(hold.released.load(), 0);
}

// The driver's own completion and a cancel race for every request: each one
// ends exactly once (a second completion stops the run), as one or the other.
TEST(IoManager, CancelRacingTheDriversCompletionEndsEachRequestOnce) {
    HoldDriver f(6);
    ASSERT_TRUE(f.ready());
    const std::uint32_t h = f.handle;
    std::uint8_t* buf = f.buf;
    constexpr int kRounds = 500;
    int ok = 0, cancelled = 0;
    for (int i = 0; i < kRounds; ++i) {
        k::Status result = 0;
        std::thread requester([&] {
            k::ProcessScope s(&f.client);
            result = k::deviceIoControl(h, kHold, buf, 4, buf, 4, nullptr);
        });
        waitHeld(i + 1);
        std::thread canceller([&] {
            k::ProcessScope s(&f.client);
            k::cancelIo(h);
        });
        releaseHeld();
        canceller.join();
        requester.join();
        ASSERT_TRUE(result == k::kSuccess || result == k::kCancelled) << std::hex << result;
        (result == k::kSuccess ? ok : cancelled)++;
    }
    EXPECT_EQ(ok, hold.released.load());
    EXPECT_EQ(cancelled, hold.cancelled.load());
    EXPECT_EQ(ok + cancelled, kRounds);
    EXPECT_EQ(k::closeDevice(h), k::kSuccess);
}

namespace {

// The process's peak resident memory, in KiB.
long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

// A request naming a buffer that is not the caller's (unmapped, mapped only
// in part, another client's) is refused before the driver sees it and before
// a system buffer is sized from its length: lengths up to 0xFFFFFFFF cost
// the process no memory.
TEST(IoManager, BuffersNotTheCallersAreRefusedBeforeAnythingIsAllocated) {
    echo.clear();
    constexpr std::size_t kBytes = 0x2000;
    OpenedDriver f("Echo", echoEntry, "\\DosDevices\\Echo", 1, kBytes);
    ASSERT_TRUE(f.ready());
    k::Process other(2);
    auto* theirs = static_cast<std::uint8_t*>(other.allocate(0x1000));
    ASSERT_NE(theirs, nullptr);
    std::vector<std::uint8_t> unmapped(64);
    std::uint8_t* in = f.buf;
    std::memset(in, 0x44, 8);
    struct Where {
        const char* what;
        std::uint8_t* at;
    } const places[] = {{"unmapped", unmapped.data()},
                        {"partly mapped", f.buf + kBytes - 16},
                        {"another client's", theirs},
                        {"null", nullptr}};
    const std::uint32_t lengths[] = {0x1001, 0x10000, 0x7FFFFFFF, 0x80000000, 0xF0000000, 0xFFFFFFFF};
    const long before = peakKiB();
    for (const Where& w : places) {
        for (std::uint32_t length : lengths) {
            for (std::uint32_t code : {kSpan, kFill}) {
                SCOPED_TRACE(testing::Message() << w.what << " " << std::hex << length << " code " << code);
                std::uint32_t returned = 7;
                // As output beside an 8-byte input of the caller's, and as
                // the input.
                EXPECT_EQ(k::deviceIoControl(f.handle, code, in, 8, w.at, length, &returned), k::kAccessViolation);
                EXPECT_EQ(k::deviceIoControl(f.handle, code, w.at, length, in, 8, &returned), k::kAccessViolation);
                if (code == kSpan) {
                    EXPECT_EQ(k::deviceIoControl(f.handle, code, w.at, length, w.at, length, &returned),
                              k::kAccessViolation)
                        << "one buffer both ways";
                }
            }
        }
    }
    EXPECT_EQ(echo.controls.load(), 0) << "the driver saw none of them";
    EXPECT_LT(peakKiB() - before, 64 * 1024) << "no system buffer was sized from a refused length";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(in[i], 0x44);
    // The caller's own buffers still pass.
    std::uint32_t returned = 0;
    EXPECT_EQ(k::deviceIoControl(f.handle, kSpan, in, 8, in + 0x100, 0x1000, &returned), k::kSuccess);
    EXPECT_EQ(returned, 0x1000u);
}

namespace {

// A driver whose control requests wait in dispatch until the test says the
// caller's buffer is gone, then read and write the request's memory the way
// a device does: the system buffer, or the locked pages through the
// machine's physical view (as a bus master would).
struct BorrowState {
    k::Event entered{k::EventKind::Notification}, freed{k::EventKind::Notification};
    std::atomic<bool> sawOthersBytes{false};
};
BorrowState borrow;
constexpr std::uint8_t kDeviceByte = 0xA5, kOthersByte = 0xBB;

k::Status borrowDispatch(k::DeviceObject*, k::Irp* irp) {
    auto& loc = irp->currentLocation();
    if (loc.major == k::kMjDeviceControl) {
        borrow.entered.set();
        borrow.freed.wait();
        auto touch = [](std::uint8_t* at, std::size_t n) {
            if (std::find(at, at + n, kOthersByte) != at + n) borrow.sawOthersBytes = true;
            std::memset(at, kDeviceByte, n);
        };
        if (irp->mdl) {
            for (std::uint64_t page : irp->mdl->pages) touch(k::machine().physicalView(page, k::kPageSize), k::kPageSize);
        } else {
            touch(static_cast<std::uint8_t*>(irp->systemBuffer), loc.outputLength);
        }
        irp->information = loc.outputLength;
    }
    irp->status = k::kSuccess;
    k::completeRequest(irp);
    return k::kSuccess;
}

k::Status borrowEntry(k::DriverObject* driver, const std::string&) { return namedEntry(driver, borrowDispatch); }

}  // namespace

// A caller frees its output buffer while the driver works on the request,
// and another client then takes every free page of the machine. Locked pages
// stay with the request until it unlocks them, so the other client never
// gets them: the device neither reads its bytes nor writes into them, and
// the pages go back to the machine when the request ends. A buffered reply
// finds the range no longer the caller's and fails the request instead of
// writing (into the other client, or into nothing).
TEST(IoManager, BufferFreedDuringTheRequestIsNeverAnotherClientsMemory) {
    constexpr std::size_t kPages = 4, kBytes = kPages * k::kPageSize;
    struct Row {
        const char* method;
        std::uint32_t code;
        bool pagesLocked;
        k::Status status;
        std::uint32_t returned;
    } const rows[] = {
        {"buffered", 0x224000, false, k::kAccessViolation, 0},
        {"in direct", 0x224005, true, k::kSuccess, kBytes},
        {"out direct", 0x224006, true, k::kSuccess, kBytes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        borrow.entered.reset();
        borrow.freed.reset();
        borrow.sawOthersBytes = false;
        k::MachineDesc small;
        small.hostRamBytes = 1u << 20;
        OpenedDriver f("Borrow", borrowEntry, "\\DosDevices\\Borrow", 1, 0x1000, small);
        ASSERT_TRUE(f.ready());
        k::Process other(2);
        auto* out = static_cast<std::uint8_t*>(f.client.allocate(kBytes));
        ASSERT_NE(out, nullptr);
        const std::size_t before = f.machine.freeHostPages();

        k::Status status = 0;
        std::uint32_t returned = 77;
        std::atomic<bool> answered{false};
        std::thread requester([&] {
            k::ProcessScope s(&f.client);
            status = k::deviceIoControl(f.handle, row.code, f.buf, 8, out, kBytes, &returned);
            // A request refused before it reached the device ends the wait too.
            answered = true;
            borrow.entered.set();
        });
        borrow.entered.wait();
        if (answered) {
            requester.join();
            ADD_FAILURE() << "the request never reached the device: " << std::hex << status;
            continue;
        }
        f.client.free(out);
        EXPECT_FALSE(f.client.mapped(reinterpret_cast<std::uintptr_t>(out), 1)) << "the range is gone for the caller";
        EXPECT_EQ(f.machine.freeHostPages(), before + (row.pagesLocked ? 0 : kPages));
        const std::size_t rest = f.machine.freeHostPages();
        ASSERT_GT(rest, 0u);
        auto* theirs = static_cast<std::uint8_t*>(other.allocate(rest * k::kPageSize));
        ASSERT_NE(theirs, nullptr);
        std::memset(theirs, kOthersByte, rest * k::kPageSize);
        EXPECT_EQ(f.machine.freeHostPages(), 0u);
        borrow.freed.set();
        requester.join();

        EXPECT_EQ(status, row.status) << std::hex << status;
        EXPECT_EQ(returned, row.returned);
        EXPECT_FALSE(borrow.sawOthersBytes.load()) << "the device read the other client's bytes";
        const std::size_t foreign =
            rest * k::kPageSize - static_cast<std::size_t>(std::count(theirs, theirs + rest * k::kPageSize, kOthersByte));
        EXPECT_EQ(foreign, 0u) << "bytes of the other client's memory written by the request";
        EXPECT_EQ(f.machine.freeHostPages(), row.pagesLocked ? kPages : 0u) << "held pages go back at the unlock";
        other.free(theirs);
        EXPECT_EQ(f.machine.freeHostPages(), before + kPages);
    }
}
