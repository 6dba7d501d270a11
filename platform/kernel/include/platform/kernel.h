// The simulated kernel the display board driver runs in.
//
// No kernel module loads here: the driver runs in user space, in-process,
// against a simulated machine that a test, the demo or a user library boots
// from a description. The machine offers the kernel services the driver calls
// (tagged pool, IRQL, spin locks, events, processes and handles, physical
// memory with memory descriptor lists, DMA, interrupts and DPCs, PCI
// configuration, registry, register accessors, a debugger sink) and a fault
// knob on each of them. Boards (sim/) attach to it as PCI functions with
// memory windows and interrupt lines.
//
// Host RAM is one memfd: pages, contiguous blocks, and MDLs that map a
// second view of the same pages into a simulated process; user mappings lie
// below 2 GiB so that user addresses fit 32-bit request words. The pool
// keeps a ledger per tag; IRQL is per thread, and a wait above passive level
// stops the run. Events run on the platform clock. PCI configuration goes
// through ports 0xCF8/0xCFC and bus-data reads; register accessors reach
// the board at once and are logged. The I/O manager's pending requests can
// be cancelled (cancel lock, cancel routine, cancelIo; a close cancels what
// the driver holds) and complete exactly once. Fault knob: Machine::armFault.
//
// Interrupts: boards may share a vector. A line is the wired-OR of its
// drivers (assertLine(vector, driver)), stays up while any board holds it,
// and every routine connected to it is called in turn until one claims.
// Lines and DPCs are served on two interchangeable service threads, as one
// processor would (one ISR at a time, one DPC at a time in queue order, none
// starting while an ISR runs); the thread that ran an ISR runs the DPC it
// queued as soon as it returns, and the other serves the lines meanwhile;
// only one of them looks for work at a time, the other sleeps. Each hop of
// a hand-off (a DSP core, an ISR with its DPC, a client's event) wakes its
// thread after the lock is let go, and every waiting side first looks at its
// wake word for a bounded while (spinBriefly: 2048 pauses, a yield after each
// stretch of 512, or of 64 once a yield came back late because another
// thread wanted the processor; ended early when a yield shows a busy
// machine), so that a chain of quick hand-offs costs no idle processor's
// wake-up and no sleep and wake (system calls of a microsecond each on a
// virtual machine). Only the board's pick-up of interrupt bits that user
// views write as plain memory still looks every millisecond.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::kernel {

// Status codes of kernel services (the values callers compare against).
using Status = std::uint32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kTimeout = 0x102;
inline constexpr Status kUnsuccessful = 0xC0000001;
inline constexpr Status kAccessViolation = 0xC0000005;
inline constexpr Status kInvalidHandle = 0xC0000008;
inline constexpr Status kInvalidParameter = 0xC000000D;
inline constexpr Status kObjectTypeMismatch = 0xC0000024;
inline constexpr Status kObjectNameNotFound = 0xC0000034;
inline constexpr Status kInsufficientResources = 0xC000009A;
inline constexpr Status kDeviceNotConnected = 0xC000009D;
inline constexpr Status kPending = 0x103;
inline constexpr bool succeeded(Status s) { return s < 0x80000000u; }

inline constexpr std::size_t kPageSize = 0x1000;

// ---------------------------------------------------------------------------
// Machine description and boot.

struct RegistryValueDesc {
    std::string key;   // "\Registry\Machine\System\...\Parameters"
    std::string name;
    std::optional<std::uint32_t> dword;  // REG_DWORD when set, else REG_SZ
    std::string text;
};

struct MachineDesc {
    std::size_t hostRamBytes = 64u << 20;  // host RAM from physical 0x100000 on
    int pciBuses = 1;                       // buses 0 .. pciBuses-1 answer
    std::uint32_t wdmMajor = 1, wdmMinor = 0x10;
    std::uint32_t dmaMapRegisters = 0x800;  // per adapter
    std::vector<RegistryValueDesc> registry;
    bool echoDebugger = false;              // debugger lines also to stderr
};

// A PCI function as the configuration mechanism sees it.
class PciFunction {
public:
    virtual ~PciFunction() = default;
    virtual std::uint32_t configRead32(std::uint8_t offset) = 0;
    virtual void configWrite32(std::uint8_t offset, std::uint32_t value) = 0;
};

// A device's memory window whose registers react to accessor reads and writes.
class RegisterHandler {
public:
    virtual ~RegisterHandler() = default;
    // Returns the register's value; `memory` is the window's backing word.
    virtual std::uint32_t registerRead(std::uint64_t offset, std::uint32_t memory) = 0;
    // Returns whether the value is also stored in the backing memory.
    virtual bool registerWrite(std::uint64_t offset, std::uint32_t value) = 0;
};

struct RegisterAccess {
    std::uint64_t physical;
    std::uint32_t value;
    bool write;
};

class Machine;

// Looks at `ready` for a while, pausing and now and then yielding the
// processor, before a thread goes to sleep for it: a hand-off in a chain of
// threads that answer each other within some tens of microseconds then costs
// no sleep, and no wake-up of an idle processor (which alone takes tens of
// microseconds, in a virtual machine more). Bounded by a count (2048 pauses,
// a yield after each stretch of them), never by time.
// A yield is a system call, on a virtual machine a microsecond or more during
// which the thread does not look: on a quiet machine the stretches are long
// (512 pauses), since a yield every 64 pauses missed the answer about half of
// the time. A yield that came back late shows that another thread wanted this
// processor, perhaps the very one whose answer is awaited: the stretches drop
// to 64 pauses, for every thread that looks, and grow again with each yield
// that comes back at once. A yield that gave the processor away for long
// shows a busy machine: there the look ends, since a thread that sleeps is
// sooner back on a processor when woken than one that queues behind others.
// For the simulated machine's own waits (its threads, its boards and its
// dispatcher).
namespace detail {
inline constexpr int kShortStretch = 64, kLongStretch = 512, kSpinPauses = 2048;
inline std::atomic<int> spinStretch{kLongStretch};
}  // namespace detail
template <class Ready>
bool spinBriefly(Ready ready) {
    using namespace std::chrono_literals;
    int stretch = detail::spinStretch.load(std::memory_order_relaxed);
    for (int paused = 0; paused < detail::kSpinPauses; paused += stretch) {
        for (int i = 0; i < stretch; ++i) {
            if (ready()) return true;
            __builtin_ia32_pause();
        }
        const auto before = std::chrono::steady_clock::now();
        std::this_thread::yield();
        const auto took = std::chrono::steady_clock::now() - before;
        stretch = took > 5us ? detail::kShortStretch : std::min(2 * stretch, detail::kLongStretch);
        detail::spinStretch.store(stretch, std::memory_order_relaxed);
        if (took > 20us) break;
    }
    return ready();
}

// The booted machine of the process (at most one at a time).
Machine& machine();
bool booted();

class Machine {
public:
    explicit Machine(MachineDesc desc);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineDesc& desc() const { return desc_; }

    // Boards: configuration space, memory windows and lines.
    void attachPci(int bus, int device, int function, PciFunction* fn);
    // Reserves a window of physical address space backed by machine memory;
    // returns the board's own view of its bytes.
    std::uint8_t* addWindow(std::uint64_t physical, std::size_t length, RegisterHandler* handler);
    // The board's own view of physical memory (host RAM or a window), or null.
    std::uint8_t* physicalView(std::uint64_t physical, std::size_t length);
    // A line is up while any of its drivers (each board passes itself)
    // asserts it: boards sharing a vector raise and drop it independently.
    void assertLine(std::uint32_t vector, const void* driver = nullptr);
    // assertLine in two steps, for a board that raises the line under a lock
    // of its own which the service routine then takes: the line goes up under
    // that lock, the service threads are told after it is let go (a routine
    // woken at once would only wait for it). Every quiet assert must be
    // followed by wakeLines().
    void assertLineQuietly(std::uint32_t vector, const void* driver = nullptr);
    void wakeLines();
    void deassertLine(std::uint32_t vector, const void* driver = nullptr);
    bool lineAsserted(std::uint32_t vector);
    // Interrupts no connected routine claimed.
    std::uint64_t unclaimedInterrupts() const { return unclaimed_.load(); }
    // Waits until no interrupt is pending and no DPC is queued or running.
    void settle();

    // Fault knobs: the nth call (1-based) of the service fails, or every call
    // from the nth on when `always`.
    void armFault(std::string_view service, std::uint32_t nth = 1, bool always = false);
    void clearFaults();
    bool injectFault(std::string_view service);
    std::uint64_t calls(std::string_view service);

    // Debugger sink.
    void debugPrint(std::string_view text);
    std::vector<std::string> debugLines();
    void clearDebugLines();

    // Register accesses made through the accessors.
    std::vector<RegisterAccess> registerLog();
    void clearRegisterLog();

    // Pool ledger.
    std::size_t poolBytes(std::uint32_t tag);
    std::size_t poolBlocks(std::uint32_t tag);

    // Pages of host RAM free to allocate: neither in use nor held by a lock
    // after their owner let go of them.
    std::size_t freeHostPages();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    MachineDesc desc_;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint64_t> unclaimed_{0};
    friend struct InterruptCore;
};

// ---------------------------------------------------------------------------
// IRQL. Each thread has its own; waits above passive level and spin locks
// taken above dispatch level stop the run.

using Irql = std::uint8_t;
inline constexpr Irql kPassiveLevel = 0;
inline constexpr Irql kApcLevel = 1;
inline constexpr Irql kDispatchLevel = 2;
inline constexpr Irql kHighLevel = 31;

Irql currentIrql();
Irql raiseIrql(Irql to);    // returns the previous level; lowering here stops the run
void lowerIrql(Irql to);    // raising here stops the run
[[noreturn]] void bugCheck(std::string_view why);

class SpinLock {
public:
    Irql acquire();                 // raises to dispatch level
    void release(Irql previous);
    void acquireAtDpcLevel();
    void releaseFromDpcLevel();
private:
    std::atomic<bool> held_{false};
};

// Interlocked operations on plain words shared between threads.
std::int32_t interlockedIncrement(std::int32_t* p);
std::int32_t interlockedDecrement(std::int32_t* p);
std::int32_t interlockedExchange(std::int32_t* p, std::int32_t v);
std::int32_t interlockedCompareExchange(std::int32_t* p, std::int32_t exchange, std::int32_t comparand);

// ---------------------------------------------------------------------------
// Events. One dispatcher lock guards them all, so that waits for several
// events see one consistent state. Timed waits run on the platform clock.

enum class EventKind { Notification, Synchronization };  // manual / auto reset

class Event {
public:
    explicit Event(EventKind kind = EventKind::Notification, bool signalled = false);
    bool set();          // returns the previous state
    bool reset();        // returns the previous state
    bool signalled() const;
    // Waits at passive level; no timeout waits for ever. kSuccess or kTimeout.
    Status wait(std::optional<std::uint32_t> timeoutMs = std::nullopt);
    EventKind kind() const { return kind_; }
private:
    friend Status waitForSeveral(const std::vector<Event*>&, bool, std::optional<std::uint32_t>, std::size_t*);
    EventKind kind_;
    bool state_;
};

// Waits for any (or all) of the events; `which` receives the index of the
// event that ended a wait for any.
Status waitForSeveral(const std::vector<Event*>& events, bool all,
                      std::optional<std::uint32_t> timeoutMs, std::size_t* which = nullptr);
// Sleeps at passive level on the platform clock.
Status delayExecution(std::uint32_t ms);

// The threads inside a wait for events with a time-out: those that rest
// (no awaited event set, their time not come) and those due to wake. A test
// that moves a test clock only while none is due, and while every thread it
// expects to rest does, keeps the threads in step with the clock however
// long a busy machine leaves a woken one unscheduled.
struct TimedWaits {
    int resting = 0;
    int due = 0;
};
TimedWaits timedWaits();

// 100 ns units since 1601-01-01 (from the platform clock's local time).
std::uint64_t systemTime();
bool wdmVersionAvailable(std::uint32_t major, std::uint32_t minor);

// ---------------------------------------------------------------------------
// Pool.

void* poolAllocate(std::size_t bytes, std::uint32_t tag);   // zero-filled; null when exhausted
void poolFree(void* p);
inline constexpr std::uint32_t makeTag(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// ---------------------------------------------------------------------------
// Processes and handles.

enum class AccessMode { Kernel, User };

class Process {
public:
    explicit Process(std::uint32_t id);
    ~Process();
    std::uint32_t id() const { return id_; }

    // User memory: pages taken wherever free, so consecutive user pages are
    // rarely consecutive physical pages.
    void* allocate(std::size_t bytes);
    void free(void* p);

    // User-mode events.
    std::uint32_t createEvent(bool manualReset, bool initial);
    bool closeHandle(std::uint32_t handle);
    bool setEvent(std::uint32_t handle);
    bool resetEvent(std::uint32_t handle);
    Status waitEvent(std::uint32_t handle, std::optional<std::uint32_t> timeoutMs);
    Status waitEvents(const std::vector<std::uint32_t>& handles, bool all,
                      std::optional<std::uint32_t> timeoutMs, std::size_t* which = nullptr);
    std::shared_ptr<Event> eventByHandle(std::uint32_t handle);

    // A fresh handle value of this process's handle table (I/O handles).
    std::uint32_t newHandle();

    // Whether [va, va+len) lies wholly in this process's mappings.
    bool mapped(std::uintptr_t va, std::size_t len);
    // Copies from (copyIn) or into (copyOut) this process's memory when the
    // user range still lies wholly in its mappings at that moment; false,
    // nothing copied, when it does not (freed meanwhile, never its own).
    bool copyIn(void* to, const void* from, std::size_t len);
    bool copyOut(void* to, const void* from, std::size_t len);
    std::size_t mappingCount();

    struct Impl;
    Impl& impl() { return *impl_; }
private:
    std::uint32_t id_;
    std::unique_ptr<Impl> impl_;
};

// The process the calling thread acts for (null: a system thread).
Process* currentProcess();
class ProcessScope {  // makes the calling thread a thread of `p` for its lifetime
public:
    explicit ProcessScope(Process* p);
    ~ProcessScope();
private:
    Process* previous_;
};

// References a user-mode event by handle with the given access mode: user
// mode finds only handles of the calling process.
Status referenceEventByHandle(std::uint32_t handle, AccessMode mode, std::shared_ptr<Event>* out);

// ---------------------------------------------------------------------------
// Physical memory and mappings.

void* mapIoSpace(std::uint64_t physical, std::size_t length, bool cached);
void unmapIoSpace(void* va, std::size_t length);
void* allocateContiguous(std::size_t bytes, std::uint64_t highestAcceptable);
void freeContiguous(void* va);
// Physical address of a kernel address in a mapping made above, or 0.
std::uint64_t physicalAddressOf(const void* kernelVa);
std::size_t kernelMappingCount();

struct Mdl {
    std::uintptr_t va = 0;          // start of the described range
    std::size_t byteCount = 0;
    std::vector<std::uint64_t> pages;  // physical page addresses
    Process* owner = nullptr;       // the process whose range it describes
    bool locked = false;
    std::uintptr_t userMapping = 0; // where mapLockedPages put it
    Process* mappedInto = nullptr;
    std::uint32_t byteOffset() const { return std::uint32_t(va & (kPageSize - 1)); }
};

Mdl* allocateMdl(void* va, std::size_t length);   // null on failure
void freeMdl(Mdl* mdl);
// Describes and locks a range of the calling process (user mode) or kernel
// mappings; a range outside them answers kAccessViolation, never a crash.
// Locked pages stay the lock's until unlockPages: when their owner frees the
// range meanwhile, the range is gone for it at once but the pages go back to
// the machine (to be handed to anyone else) only at the unlock.
Status probeAndLockPages(Mdl* mdl, AccessMode mode, bool forWrite);
void unlockPages(Mdl* mdl);
bool buildMdlForNonPaged(Mdl* mdl);
// Maps the pages into the calling process as a second view of them; null
// when that fails.
void* mapLockedPagesToUser(Mdl* mdl);
void unmapLockedPages(void* va, Mdl* mdl);

// ---------------------------------------------------------------------------
// Register and port accessors, PCI.

std::uint32_t readRegister32(const volatile void* address);
void writeRegister32(volatile void* address, std::uint32_t value);
std::uint32_t readPort32(std::uint16_t port);
void writePort32(std::uint16_t port, std::uint32_t value);
// Bus data reads: 0 bytes when the bus does not exist; 2 bytes reading 0xFFFF
// when no function sits at the slot. slot: device bits 0-4, function 5-7.
std::uint32_t getBusData(int bus, std::uint32_t slot, void* buffer, std::uint32_t offset, std::uint32_t length);
std::uint32_t setBusData(int bus, std::uint32_t slot, const void* buffer, std::uint32_t offset, std::uint32_t length);

// ---------------------------------------------------------------------------
// Registry (REG_DWORD and REG_SZ, names without case).

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;
struct RegistryValue {
    std::uint32_t type = 0;
    std::uint32_t dword = 0;
    std::string text;
};
using RegistryKey = std::uint32_t;  // 0 = none
Status registryCreateKey(std::string_view path, RegistryKey* key);
Status registryOpenKey(std::string_view path, RegistryKey* key);   // existing only
Status registryQueryValue(RegistryKey key, std::string_view name, RegistryValue* out);
Status registrySetValue(RegistryKey key, std::string_view name, const RegistryValue& value);
void registryCloseKey(RegistryKey key);

// ---------------------------------------------------------------------------
// DMA.

struct DmaDescription {
    bool master = true, scatterGather = true, dma32 = true, ignoreCount = true;
    std::uint32_t maximumLength = 0x800000;
};

enum class AllocationAction { KeepObject, DeallocateObject, DeallocateObjectKeepRegisters };
using ExecutionRoutine = std::function<AllocationAction(void* mapRegisterBase)>;

class DmaAdapter {
public:
    DmaAdapter(std::uint32_t mapRegisters, std::uint32_t maximumLength);
    std::uint32_t mapRegisters() const { return mapRegisters_; }
    // At dispatch level: runs the routine when the registers are free (now
    // or when they are freed).
    Status allocateChannel(std::uint32_t registers, ExecutionRoutine routine);
    // The physical address of the run starting at `currentVa`; `length` is cut
    // to the physically contiguous part.
    std::uint64_t mapTransfer(Mdl* mdl, void* mapRegisterBase, std::uintptr_t currentVa,
                              std::uint32_t* length, bool writeToDevice);
    bool flushBuffers(Mdl* mdl, void* mapRegisterBase, std::uintptr_t currentVa,
                      std::uint32_t length, bool writeToDevice);
    void freeMapRegisters(void* mapRegisterBase, std::uint32_t registers);
    void* allocateCommonBuffer(std::size_t bytes, std::uint64_t* physical);
    void freeCommonBuffer(std::size_t bytes, std::uint64_t physical, void* va);
    std::uint32_t registersInUse();
private:
    std::mutex mutex_;
    std::uint32_t mapRegisters_;
    std::uint32_t maximumLength_;
    std::uint32_t inUse_ = 0;
    std::uint32_t nextBase_ = 1;
    std::vector<std::pair<std::uint32_t, ExecutionRoutine>> waiting_;
};

DmaAdapter* getDmaAdapter(const DmaDescription& desc, std::uint32_t* mapRegisters);
void putDmaAdapter(DmaAdapter* adapter);

// ---------------------------------------------------------------------------
// Interrupts and DPCs.

class Interrupt;
using ServiceRoutine = bool (*)(Interrupt* interrupt, void* context);

struct InterruptParams {
    std::uint32_t vector = 0;
    Irql irql = 5;
    Irql synchronizeIrql = 5;
    bool latched = false;   // edge (latched) or level triggered
    bool shared = true;
    std::uint64_t affinity = 1;
};

Status connectInterrupt(ServiceRoutine routine, void* context, const InterruptParams& params,
                        Interrupt** out);
void disconnectInterrupt(Interrupt* interrupt);
std::size_t connectedInterrupts();

class Dpc {
public:
    using Routine = void (*)(Dpc* dpc, void* context, void* arg1, void* arg2);
    void initialize(Routine routine, void* context);
    // Queues the DPC once; false when it is already queued.
    bool queue(void* arg1 = nullptr, void* arg2 = nullptr);
    // Removes it from the queue; true when it was queued.
    bool remove();
private:
    friend struct InterruptCore;
    Routine routine_ = nullptr;
    void* context_ = nullptr;
    void* arg1_ = nullptr;
    void* arg2_ = nullptr;
    bool queued_ = false;
};

// Waits until every queued DPC has run.
void flushQueuedDpcs();

// ---------------------------------------------------------------------------
// Debugger.

void debugPrint(std::string_view text);

}  // namespace platform::kernel
