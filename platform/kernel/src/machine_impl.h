// The booted machine's state, shared by the kernel's source files.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kernel.h"

namespace platform::kernel {

class Interrupt {
public:
    ServiceRoutine routine;
    void* context;
    InterruptParams params;
};

struct Machine::Impl {
    explicit Impl(const MachineDesc& d);
    ~Impl();

    // Faults, debugger, register log.
    struct Knob {
        std::uint32_t nth = 0;
        bool always = false;
    };
    // The register log right beside its lock, on one cache line of its own:
    // every interrupt's accesses come from another thread than the last
    // ones, and each line they share moves between processors.
    alignas(64) std::mutex mutex;
    std::vector<RegisterAccess> registerLog;
    std::map<std::string, Knob, std::less<>> knobs;
    std::map<std::string, std::uint64_t, std::less<>> callCounts;
    // Counts one call of `service` and says whether its knob fires; the
    // caller holds `mutex`. The counts are changed and read atomically, for
    // countAccess counts without the lock.
    bool countCallLocked(std::string_view service, std::uint64_t* counter);
    bool knobFiresLocked(std::string_view service, std::uint64_t count) const;
    // The same for readRegister32's counter (counted here only), without the
    // lock while no knob is armed (one is looked at under the lock once armed).
    bool countAccess(std::string_view service, std::uint64_t* counter);
    // knobs.size(), raised under `mutex` before an arming reads its count.
    std::atomic<std::size_t> knobCount{0};
    // The register accessors' counters, made at boot so that the accesses
    // (several on every interrupt) find them without a look-up.
    std::uint64_t* registerReads = nullptr;
    std::uint64_t* registerWrites = nullptr;
    std::vector<std::string> debugLines;
    bool echoDebugger = false;

    // Pool ledger.
    struct PoolBlock {
        std::uint32_t tag;
        std::size_t bytes;
    };
    std::unordered_map<void*, PoolBlock> pool;

    // Registry: lower-cased key path -> lower-cased name -> value.
    std::map<std::string, std::map<std::string, RegistryValue>> registry;
    std::map<RegistryKey, std::string> openKeys;
    RegistryKey nextKey = 1;

    // PCI.
    std::map<std::tuple<int, int, int>, PciFunction*> pci;
    std::uint32_t configAddress = 0;
    int pciBuses = 1;

    // Physical memory: one memfd. Host RAM first, then the boards' windows.
    static constexpr std::uint64_t kRamBase = 0x100000;
    struct Range {
        std::uint64_t physical;
        std::size_t length;
        std::size_t fileOffset;
        RegisterHandler* handler;
    };
    int memfd = -1;
    std::size_t fileSize = 0;
    std::uint8_t* direct = nullptr;   // the whole file, for boards' own views
    std::size_t directSize = 0;
    // Register accesses look ranges up on other threads while a board may be
    // adding its windows: the ranges never move and a reader sees only those
    // published by the count.
    static constexpr std::size_t kMaxRanges = 256;
    std::array<Range, kMaxRanges> ranges{};
    std::atomic<std::size_t> rangeCount{0};
    void addRangeLocked(const Range& r);   // the caller holds `mutex`
    std::vector<bool> freePages;      // host RAM pages
    const Range* rangeOf(std::uint64_t physical, std::size_t length) const;
    std::size_t fileOffsetOf(std::uint64_t physical) const;   // caller checked
    // Pages of host RAM.
    bool takeContiguous(std::size_t pages, std::uint64_t highestAcceptable, std::uint64_t* physical);
    bool takeScattered(std::size_t pages, std::vector<std::uint64_t>* out);
    // Gives pages back to the machine; a page a request still has locked
    // stays with the lock and goes back only when the last lock on it ends.
    void releasePages(std::uint64_t physical, std::size_t pages);
    // Locks taken by probes of memory descriptor lists, per physical page,
    // and the pages whose owner let go of them while they were locked.
    std::unordered_map<std::uint64_t, std::uint32_t> pageLocks;
    std::unordered_set<std::uint64_t> freedWhileLocked;
    void lockPagesLocked(const std::vector<std::uint64_t>& pages);     // the caller holds `mutex`
    void unlockPagesLocked(const std::vector<std::uint64_t>& pages);

    // Kernel mappings: start -> {length, physical}.
    struct KernelMapping {
        std::size_t length;
        std::uint64_t physical;
        bool contiguousAllocation;
    };
    std::mutex mappingMutex;
    std::map<std::uintptr_t, KernelMapping> kernelMappings;
    // Bumped (under mappingMutex) whenever kernelMappings changes, in any
    // machine: each thread keeps its last translations while it holds.
    static std::atomic<std::uint64_t> mappingGeneration;
    // Physical address of a kernel address, 0 when none.
    std::uint64_t kernelPhysical(std::uintptr_t va, std::size_t length);
    // Maps physical pages at a fresh or given address.
    void* mapPages(const std::vector<std::uint64_t>& pages, bool writable);

    // Interrupt lines, ISRs and DPCs.
    // A shared line is wired-OR: it stays up while any board drives it, so
    // one board letting go does not drop another's request.
    struct Line {
        // A few boards at most, driven and let go on every interrupt: a flat
        // list that allocates nothing once it has grown.
        std::vector<const void*> drivers;
        bool asserted = false;
        bool edge = false;
        bool heldUnclaimed = false;
    };
    // The two service threads share one wake-up (either may take the work;
    // a notification wakes one of them); `irqChanged` tells those who wait
    // for the machine to go quiet (settle, flush, disconnect) that an ISR or
    // a DPC finished.
    std::mutex irqMutex;
    std::condition_variable serviceWork;
    // Bumped with each notification of serviceWork: a thread looks at it
    // for a moment before it sleeps.
    std::atomic<std::uint32_t> serviceKicks{0};
    // Service threads looking at serviceKicks right now.
    std::atomic<std::uint32_t> serviceLooking{0};
    std::condition_variable irqChanged;
    std::map<std::uint32_t, Line> lines;
    std::vector<Interrupt*> interrupts;
    Interrupt* runningIsr = nullptr;
    // The routines of the line being served, copied under the lock (one
    // service routine runs at a time, so one list serves both threads).
    std::vector<Interrupt*> isrRoutines;
    bool isrBusy = false;
    std::deque<Dpc*> dpcQueue;
    bool dpcRunning = false;
    bool stopping = false;
    std::thread serviceThreads[2];

    std::vector<std::unique_ptr<DmaAdapter>> adapters;
};

std::string lowerCase(std::string_view s);

}  // namespace platform::kernel
