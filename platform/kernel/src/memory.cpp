// Physical memory on one memfd, kernel and user mappings, MDLs, processes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "machine_impl.h"

namespace platform::kernel {

// Impl's constructor starts the service threads only after everything else is built, and its
// destructor stops them before anything is torn down.
void startInterruptThreads(Machine::Impl& impl);
void stopInterruptThreads(Machine::Impl& impl);

namespace {
// The process whose user addresses and handles the current thread works with. ProcessScope sets
// it; user-mode probes, user mappings and handle lookups read it. Null means no process, and each
// of those then fails.
thread_local Process* threadProcess = nullptr;
// Address space only: the direct view covers RAM plus this much, and addWindow refuses any window
// that would take the file past that total.
constexpr std::size_t kWindowReserve = 1ull << 31;  // room for the boards' windows in the file
}  // namespace

Machine::Impl::Impl(const MachineDesc& d) {
    echoDebugger = d.echoDebugger;
    // The counters live in std::map nodes, which never move, so these pointers stay valid however
    // many other services are counted later.
    registerReads = &callCounts.emplace("readRegister32", 0).first->second;
    registerWrites = &callCounts.emplace("writeRegister32", 0).first->second;
    pciBuses = d.pciBuses;
    // Rounds up to whole pages and needs kPageSize to be a power of two. With a 0x1000 page,
    // 0x2800 bytes become 0x3000.
    const std::size_t ram = (d.hostRamBytes + kPageSize - 1) & ~(kPageSize - 1);
    memfd = memfd_create("dvr-physical", 0);
    if (memfd < 0) throw std::runtime_error("memfd_create failed");
    fileSize = ram;
    // The file grows as windows are added; the direct view reserves room for
    // them so that its address never moves.
    directSize = ram + kWindowReserve;
    // At first the file holds only RAM. The view beyond it is mapped but not backed, and touching
    // it would fault, so addWindow grows the file before it hands out any part of that room.
    if (ftruncate(memfd, static_cast<off_t>(fileSize)) != 0) throw std::runtime_error("ftruncate failed");
    void* v = mmap(nullptr, directSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memfd, 0);
    if (v == MAP_FAILED) throw std::runtime_error("mmap of physical memory failed");
    direct = static_cast<std::uint8_t*>(v);
    addRangeLocked({kRamBase, ram, 0, nullptr});
    // One flag per RAM page: index i is physical kRamBase + i * kPageSize.
    freePages.assign(ram / kPageSize, true);
    startInterruptThreads(*this);
}

Machine::Impl::~Impl() {
    // Stopped first, so no ISR or DPC touches the mappings or the file while they go.
    stopInterruptThreads(*this);
    {
        // The mappings go with the machine: no thread's remembered
        // translation may outlive them.
        std::lock_guard lock(mappingMutex);
        // A cache entry matches only the generation it was filled at, so this bump empties every
        // thread's cache at once.
        mappingGeneration.fetch_add(1, std::memory_order_release);
    }
    // The keys are mmap's own return values, so masking leaves them as they are. Process mappings
    // are not here: ~Process undoes them.
    for (auto& [va, km] : kernelMappings) munmap(reinterpret_cast<void*>(va & ~(kPageSize - 1)), km.length);
    munmap(direct, directSize);
    close(memfd);
}

void Machine::Impl::addRangeLocked(const Range& r) {
    // A relaxed load is enough because every writer holds `mutex`.
    const std::size_t n = rangeCount.load(std::memory_order_relaxed);
    if (n == kMaxRanges) throw std::invalid_argument("too many windows");
    // The slot is filled before the release store of the count, so a reader's acquire load sees it
    // complete. Slots below the count are never written again.
    ranges[n] = r;
    rangeCount.store(n + 1, std::memory_order_release);
}

const Machine::Impl::Range* Machine::Impl::rangeOf(std::uint64_t physical, std::size_t length) const {
    const std::size_t n = rangeCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
        const Range& r = ranges[i];
        // Written as differences so that physical + length cannot overflow. For a range at
        // 0x100000 of length 0x2000, 0x101FFC with length 4 fits: offset 0x1FFC, 4 <= 4. Length 8
        // does not fit.
        if (physical >= r.physical && physical - r.physical <= r.length && length <= r.length - (physical - r.physical))
            return &r;
    }
    return nullptr;
}

std::size_t Machine::Impl::fileOffsetOf(std::uint64_t physical) const {
    // There is no null check: the caller must already know the address is inside a published
    // range.
    const Range* r = rangeOf(physical, 0);
    return r->fileOffset + static_cast<std::size_t>(physical - r->physical);
}

bool Machine::Impl::takeContiguous(std::size_t pages, std::uint64_t highestAcceptable, std::uint64_t* physical) {
    // Refuses zero pages and more pages than RAM holds, before any scan.
    if (pages == 0 || pages > freePages.size()) return false;
    // From the top of the acceptable range down, as allocators of contiguous
    // memory usually do.
    std::uint64_t limitPages = highestAcceptable < kRamBase ? 0 : (highestAcceptable + 1 - kRamBase) / kPageSize;
    std::size_t end = std::min<std::size_t>(freePages.size(), static_cast<std::size_t>(limitPages));
    while (end >= pages) {
        std::size_t start = end - pages;
        std::size_t bad = pages;
        // The candidate is checked from its top down, so `bad` is its highest busy page.
        for (std::size_t i = pages; i-- > 0;)
            if (!freePages[start + i]) {
                bad = i;
                break;
            }
        if (bad == pages) {
            for (std::size_t i = 0; i < pages; ++i) freePages[start + i] = false;
            *physical = kRamBase + start * kPageSize;
            return true;
        }
        // Any block that covers page `bad` fails too, so the next candidate ends just below it.
        // With pages 4 and end 10, start is 6; if page 8 is busy, end becomes 8 and pages 4..7 are
        // tried next. `end` always falls, so the loop ends.
        end = start + bad;
    }
    return false;
}

bool Machine::Impl::takeScattered(std::size_t pages, std::vector<std::uint64_t>* out) {
    // Alternate between the low and the high end of free memory, so that
    // consecutive user pages land far apart and rarely in physical order.
    std::vector<std::size_t> picked;
    std::size_t lo = 0, hi = freePages.size();
    bool fromTop = false;
    // The side alternates on every step, even when the page it looked at is busy. With 6 free
    // pages and 3 wanted, it picks 0, 5 and 1.
    while (picked.size() < pages && lo < hi) {
        if (fromTop) {
            --hi;
            if (freePages[hi]) picked.push_back(hi);
        } else {
            if (freePages[lo]) picked.push_back(lo);
            ++lo;
        }
        fromTop = !fromTop;
    }
    // Nothing is marked until enough pages are found, so a failure leaves freePages unchanged.
    if (picked.size() < pages) return false;
    for (std::size_t p : picked) {
        freePages[p] = false;
        out->push_back(kRamBase + p * kPageSize);
    }
    return true;
}

// The caller holds `mutex`.
void Machine::Impl::releasePages(std::uint64_t physical, std::size_t pages) {
    std::size_t first = static_cast<std::size_t>((physical - kRamBase) / kPageSize);
    for (std::size_t i = 0; i < pages; ++i) {
        const std::uint64_t page = physical + i * kPageSize;
        // A page still locked by an MDL is only noted here; unlockPagesLocked frees it when its
        // last lock ends.
        if (pageLocks.count(page))
            freedWhileLocked.insert(page);
        else
            freePages[first + i] = true;
    }
}

void Machine::Impl::lockPagesLocked(const std::vector<std::uint64_t>& pages) {
    // Counted per page, so a page locked twice, by two MDLs or twice in one list, needs two
    // unlocks.
    for (std::uint64_t page : pages) ++pageLocks[page];
}

void Machine::Impl::unlockPagesLocked(const std::vector<std::uint64_t>& pages) {
    for (std::uint64_t page : pages) {
        auto it = pageLocks.find(page);
        if (it == pageLocks.end()) bugCheck("unlocking a page that is not locked");
        if (--it->second) continue;
        pageLocks.erase(it);
        // The erase succeeds only if the owner let the page go while it was locked; otherwise the
        // page stays with its owner.
        if (freedWhileLocked.erase(page)) freePages[static_cast<std::size_t>((page - kRamBase) / kPageSize)] = true;
    }
}

std::size_t Machine::freeHostPages() {
    std::lock_guard lock(impl_->mutex);
    // Counts under the lock, scanning every page.
    return static_cast<std::size_t>(std::count(impl_->freePages.begin(), impl_->freePages.end(), true));
}

// Starts at 1, so a cache entry with generation 0 never matches.
std::atomic<std::uint64_t> Machine::Impl::mappingGeneration{1};

namespace {
// A thread's last kernel translations (registers of one or two boards on
// every interrupt), good while no mapping anywhere has changed since.
struct TranslationCache {
    struct Entry {
        std::uint64_t generation = 0;   // 0: empty
        std::uintptr_t start = 0;
        std::size_t length = 0;
        std::uint64_t physical = 0;
    };
    // Entry 0 is the most recent translation.
    Entry entries[2];
};
thread_local TranslationCache translations;
}  // namespace

std::uint64_t Machine::Impl::kernelPhysical(std::uintptr_t va, std::size_t length) {
    const std::uint64_t now = mappingGeneration.load(std::memory_order_acquire);
    for (int i = 0; i < 2; ++i) {
        const TranslationCache::Entry& e = translations.entries[i];
        // This fast path takes no lock. A hit is only valid at the current generation, and any
        // change to any machine's mappings bumps it.
        if (e.generation != now || va < e.start) continue;
        if (va - e.start >= e.length || length > e.length - (va - e.start)) continue;
        // A hit in entry 1 moves it to the front. For an entry with start S, length 0x2000 and
        // physical 0x100000, va S+0x1004 with length 4 gives 0x101004.
        if (i == 1) std::swap(translations.entries[0], translations.entries[1]);
        return translations.entries[0].physical + (va - translations.entries[0].start);
    }
    std::lock_guard lock(mappingMutex);
    // Read again under the lock: changes bump it while they hold the lock,
    // so it matches the map looked at here.
    const std::uint64_t generation = mappingGeneration.load(std::memory_order_relaxed);
    // The mapping with the largest start not above va is the only one that can contain it.
    auto it = kernelMappings.upper_bound(va);
    if (it == kernelMappings.begin()) return 0;
    --it;
    std::uintptr_t start = it->first;
    if (va - start >= it->second.length || length > it->second.length - (va - start)) return 0;
    translations.entries[1] = translations.entries[0];
    // The cached generation is the one read under the lock, so a change made after the lock is
    // released already makes this entry stale.
    translations.entries[0] = {generation, start, it->second.length, it->second.physical};
    return it->second.physical + (va - start);
}

void* Machine::Impl::mapPages(const std::vector<std::uint64_t>& pages, bool writable) {
    const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    // User mappings go below 2 GiB where the system can, so that user
    // addresses fit the 32-bit words of the driver's requests, as in the
    // 32-bit processes the board's clients are.
    void* base = mmap(nullptr, pages.size() * kPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (base == MAP_FAILED)
        base = mmap(nullptr, pages.size() * kPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    auto* at = static_cast<std::uint8_t*>(base);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Each page maps its own file offset, so scattered physical pages look contiguous to the
        // user.
        void* v = mmap(at + i * kPageSize, kPageSize, prot, MAP_SHARED | MAP_FIXED, memfd,
                       static_cast<off_t>(fileOffsetOf(pages[i])));
        if (v == MAP_FAILED) {
            // Unmapping the whole span also removes the pages mapped so far.
            munmap(base, pages.size() * kPageSize);
            return nullptr;
        }
    }
    return base;
}

std::uint8_t* Machine::addWindow(std::uint64_t physical, std::size_t length, RegisterHandler* handler) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mutex);
    // The length is rounded up to whole pages before the overlap check. A window at 0x600000 of
    // length 0x1000 overlaps RAM at 0x100000 of length 0x500000 but not one of length 0x400000.
    length = (length + kPageSize - 1) & ~(kPageSize - 1);
    if (physical % kPageSize) throw std::invalid_argument("window not page aligned");
    for (std::size_t i = 0; i < m.rangeCount.load(std::memory_order_relaxed); ++i) {
        const Impl::Range& r = m.ranges[i];
        if (physical < r.physical + r.length && r.physical < physical + length)
            throw std::invalid_argument("window overlaps physical memory");
    }
    if (m.rangeCount.load(std::memory_order_relaxed) == Impl::kMaxRanges) throw std::invalid_argument("too many windows");
    // All refusals come before the file grows, so a refused window changes nothing.
    if (m.fileSize + length > m.directSize) throw std::invalid_argument("windows exceed the machine's room");
    // Windows are appended to the file: their file offset is the old file size, and that part of
    // the direct view already exists.
    std::size_t offset = m.fileSize;
    m.fileSize += length;
    // The file grows before the range is published, so no reader sees a range without backing.
    if (ftruncate(m.memfd, static_cast<off_t>(m.fileSize)) != 0) throw std::runtime_error("ftruncate failed");
    m.addRangeLocked({physical, length, offset, handler});
    return m.direct + offset;
}

std::uint8_t* Machine::physicalView(std::uint64_t physical, std::size_t length) {
    // Takes no lock: only published ranges are seen.
    const Impl::Range* r = impl_->rangeOf(physical, length);
    if (!r) return nullptr;
    return impl_->direct + r->fileOffset + (physical - r->physical);
}

// ---------------------------------------------------------------------------
// Kernel mappings.

void* mapIoSpace(std::uint64_t physical, std::size_t length, bool /*cached*/) {
    Machine& m = machine();
    Machine::Impl& impl = m.impl();
    if (m.injectFault("mapIoSpace") || length == 0) return nullptr;
    // The mapping covers whole pages. Physical 0x80000010 with length 0x20 and 0x1000 pages gives
    // first 0x80000000 and span 0x1000; the caller gets the mapping plus 0x10.
    std::uint64_t first = physical & ~std::uint64_t(kPageSize - 1);
    std::size_t span = ((physical - first) + length + kPageSize - 1) & ~(kPageSize - 1);
    const Machine::Impl::Range* r = impl.rangeOf(first, span);
    if (!r) return nullptr;
    void* v = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, impl.memfd,
                   static_cast<off_t>(r->fileOffset + (first - r->physical)));
    if (v == MAP_FAILED) return nullptr;
    auto va = reinterpret_cast<std::uintptr_t>(v);
    std::lock_guard lock(impl.mappingMutex);
    // Keyed by mmap's page-aligned start, and marked not contiguous so that freeContiguous refuses
    // it.
    impl.kernelMappings[va] = {span, first, false};
    Machine::Impl::mappingGeneration.fetch_add(1, std::memory_order_release);
    return reinterpret_cast<void*>(va + (physical - first));
}

void unmapIoSpace(void* va, std::size_t /*length*/) {
    Machine::Impl& impl = machine().impl();
    // The pointer mapIoSpace returned, in-page offset included, leads back to its key. The length
    // argument is ignored; the recorded span is used.
    auto start = reinterpret_cast<std::uintptr_t>(va) & ~(kPageSize - 1);
    std::size_t span;
    {
        std::lock_guard lock(impl.mappingMutex);
        auto it = impl.kernelMappings.find(start);
        if (it == impl.kernelMappings.end() || it->second.contiguousAllocation)
            bugCheck("unmapping I/O space that was not mapped");
        span = it->second.length;
        // Leaves the map and bumps the generation before munmap, so no lookup can translate into
        // the range while it goes.
        impl.kernelMappings.erase(it);
        Machine::Impl::mappingGeneration.fetch_add(1, std::memory_order_release);
    }
    munmap(reinterpret_cast<void*>(start), span);
}

void* allocateContiguous(std::size_t bytes, std::uint64_t highestAcceptable) {
    Machine& m = machine();
    Machine::Impl& impl = m.impl();
    if (m.injectFault("allocateContiguous") || bytes == 0) return nullptr;
    std::size_t pages = (bytes + kPageSize - 1) / kPageSize;
    std::uint64_t physical;
    {
        // Pages are taken under `mutex`, but mapped outside it.
        std::lock_guard lock(impl.mutex);
        if (!impl.takeContiguous(pages, highestAcceptable, &physical)) return nullptr;
    }
    void* v = mmap(nullptr, pages * kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, impl.memfd,
                   static_cast<off_t>(impl.fileOffsetOf(physical)));
    if (v == MAP_FAILED) {
        std::lock_guard lock(impl.mutex);
        // A failed mapping gives the pages straight back.
        impl.releasePages(physical, pages);
        return nullptr;
    }
    // Zeroed because the pages may still hold an earlier owner's data.
    std::memset(v, 0, pages * kPageSize);
    std::lock_guard lock(impl.mappingMutex);
    impl.kernelMappings[reinterpret_cast<std::uintptr_t>(v)] = {pages * kPageSize, physical, true};
    Machine::Impl::mappingGeneration.fetch_add(1, std::memory_order_release);
    return v;
}

void freeContiguous(void* va) {
    Machine::Impl& impl = machine().impl();
    Machine::Impl::KernelMapping km;
    {
        std::lock_guard lock(impl.mappingMutex);
        // Only the exact pointer allocateContiguous returned is found.
        auto it = impl.kernelMappings.find(reinterpret_cast<std::uintptr_t>(va));
        if (it == impl.kernelMappings.end() || !it->second.contiguousAllocation)
            bugCheck("freeing contiguous memory that was not allocated");
        km = it->second;
        impl.kernelMappings.erase(it);
        Machine::Impl::mappingGeneration.fetch_add(1, std::memory_order_release);
    }
    // The pages go back only after the kernel mapping is gone from both the map and the address
    // space.
    munmap(va, km.length);
    std::lock_guard lock(impl.mutex);
    impl.releasePages(km.physical, km.length / kPageSize);
}

std::uint64_t physicalAddressOf(const void* kernelVa) {
    // A length of 0 needs only va itself to lie inside a mapping.
    return machine().impl().kernelPhysical(reinterpret_cast<std::uintptr_t>(kernelVa), 0);
}

std::size_t kernelMappingCount() {
    Machine::Impl& impl = machine().impl();
    std::lock_guard lock(impl.mappingMutex);
    return impl.kernelMappings.size();
}

// ---------------------------------------------------------------------------
// Register accessors: a window's handler sees every access at once.

namespace {
// Past this many entries, accesses are still carried out but are no longer logged.
constexpr std::size_t kRegisterLogLimit = 1'000'000;

// The log's room is taken whole at its first entry (address space only: its
// pages come as they are written), so that it never grows by a copy of
// everything logged so far, which an interrupt's accesses would wait for
// under the machine's lock.
void logAccessLocked(Machine::Impl& impl, std::uint64_t physical, std::uint32_t value, bool write) {
    if (impl.registerLog.size() >= kRegisterLogLimit) return;
    if (impl.registerLog.capacity() == 0) impl.registerLog.reserve(kRegisterLogLimit);
    impl.registerLog.push_back({physical, value, write});
}
}  // namespace

std::uint32_t readRegister32(const volatile void* address) {
    Machine::Impl& impl = machine().impl();
    auto va = reinterpret_cast<std::uintptr_t>(address);
    auto* word = const_cast<std::uint32_t*>(static_cast<const volatile std::uint32_t*>(address));
    // An address outside every kernel mapping bug-checks before any fault knob is counted.
    std::uint64_t physical = impl.kernelPhysical(va, 4);
    if (!physical) bugCheck("register read outside the kernel's mappings");
    // A failed read ends as a master abort: all ones, unseen by the device.
    if (impl.countAccess("readRegister32", impl.registerReads)) return 0xFFFFFFFFu;
    // atomic_ref because a board may write the same word through its direct view on another
    // thread.
    std::uint32_t value = std::atomic_ref(*word).load();
    const Machine::Impl::Range* r = impl.rangeOf(physical, 4);
    // The handler gets the offset into its window and may replace the value. The log records the
    // value returned, and the handler runs without `mutex`.
    if (r && r->handler) value = r->handler->registerRead(physical - r->physical, value);
    std::lock_guard lock(impl.mutex);
    logAccessLocked(impl, physical, value, false);
    return value;
}

void writeRegister32(volatile void* address, std::uint32_t value) {
    Machine::Impl& impl = machine().impl();
    auto va = reinterpret_cast<std::uintptr_t>(address);
    auto* word = const_cast<std::uint32_t*>(static_cast<volatile std::uint32_t*>(address));
    std::uint64_t physical = impl.kernelPhysical(va, 4);
    if (!physical) bugCheck("register write outside the kernel's mappings");
    {
        // A failed write is lost on the bus: the device never sees it.
        std::lock_guard lock(impl.mutex);
        // Counted and logged under the lock before the handler sees the write, so the log keeps
        // the order of the writes.
        if (impl.countCallLocked("writeRegister32", impl.registerWrites)) return;
        logAccessLocked(impl, physical, value, true);
    }
    const Machine::Impl::Range* r = impl.rangeOf(physical, 4);
    // With no handler the value is stored. With a handler, its return value decides whether the
    // word in memory changes.
    if (!r || !r->handler || r->handler->registerWrite(physical - r->physical, value))
        std::atomic_ref(*word).store(value);
}

// ---------------------------------------------------------------------------
// Processes.

struct Process::Impl {
    std::mutex mutex;
    // Handles start at 4 and step by 4: 4, 8, 12 and so on.
    std::map<std::uint32_t, std::shared_ptr<Event>> handles;
    std::uint32_t nextHandle = 4;
    struct Mapping {
        std::size_t length;
        std::vector<std::uint64_t> pages;
        // True for Process::allocate's pages, which go back to the machine on free. False for MDL
        // user mappings, whose pages belong to others.
        bool ownsPages;
    };
    std::map<std::uintptr_t, Mapping> mappings;
};

Process::Process(std::uint32_t id) : id_(id), impl_(std::make_unique<Impl>()) {}

Process::~Process() {
    Machine::Impl& m = machine().impl();
    // Every mapping is unmapped, but only owned pages are given back, one at a time because they
    // are scattered.
    for (auto& [va, map] : impl_->mappings) {
        munmap(reinterpret_cast<void*>(va), map.length);
        if (map.ownsPages) {
            std::lock_guard lock(m.mutex);
            for (std::uint64_t p : map.pages) m.releasePages(p, 1);
        }
    }
}

void* Process::allocate(std::size_t bytes) {
    Machine::Impl& m = machine().impl();
    if (bytes == 0) return nullptr;
    std::size_t pages = (bytes + kPageSize - 1) / kPageSize;
    std::vector<std::uint64_t> physical;
    {
        std::lock_guard lock(m.mutex);
        // Scattered pages: consecutive user pages rarely lie in physical order.
        if (!m.takeScattered(pages, &physical)) return nullptr;
    }
    void* v = m.mapPages(physical, true);
    if (!v) {
        std::lock_guard lock(m.mutex);
        for (std::uint64_t p : physical) m.releasePages(p, 1);
        return nullptr;
    }
    std::memset(v, 0, pages * kPageSize);
    std::lock_guard lock(impl_->mutex);
    // The mapping joins the process only when it is complete, so copyIn and copyOut never see it
    // half built.
    impl_->mappings[reinterpret_cast<std::uintptr_t>(v)] = {pages * kPageSize, std::move(physical), true};
    return v;
}

void Process::free(void* p) {
    Machine::Impl& m = machine().impl();
    Impl::Mapping map;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->mappings.find(reinterpret_cast<std::uintptr_t>(p));
        // Only the exact start of one of this process's own allocations is freed. MDL mappings and
        // unknown pointers are ignored without error.
        if (it == impl_->mappings.end() || !it->second.ownsPages) return;
        map = std::move(it->second);
        impl_->mappings.erase(it);
    }
    // Unmapped after it leaves the map, so a copy checking under the lock can no longer reach it.
    munmap(p, map.length);
    std::lock_guard lock(m.mutex);
    for (std::uint64_t page : map.pages) m.releasePages(page, 1);
}

namespace {
// Whether [va, va+len) lies wholly in one mapping; the caller holds the
// process's mutex.
bool mappedLocked(const std::map<std::uintptr_t, Process::Impl::Mapping>& mappings, std::uintptr_t va,
                  std::size_t len) {
    auto it = mappings.upper_bound(va);
    if (it == mappings.begin()) return false;
    --it;
    // For a mapping at 0x10000 of length 0x3000, va 0x12000 with len 0x1000 fits and len 0x1001
    // does not. A va at the exact end fails, even with len 0.
    return va - it->first < it->second.length && len <= it->second.length - (va - it->first);
}
}  // namespace

bool Process::mapped(std::uintptr_t va, std::size_t len) {
    std::lock_guard lock(impl_->mutex);
    return mappedLocked(impl_->mappings, va, len);
}

// The range is looked at and copied under the process's lock: a free of it
// on another thread takes it out of the process only before or after the
// copy, and unmaps it only after that.
bool Process::copyIn(void* to, const void* from, std::size_t len) {
    std::lock_guard lock(impl_->mutex);
    // A zero length succeeds without checking either pointer. Only the user side, `from`, is
    // checked.
    if (len && (!from || !mappedLocked(impl_->mappings, reinterpret_cast<std::uintptr_t>(from), len))) return false;
    if (len) std::memcpy(to, from, len);
    return true;
}

bool Process::copyOut(void* to, const void* from, std::size_t len) {
    std::lock_guard lock(impl_->mutex);
    // Here the user side is `to`, so only `to` is checked.
    if (len && (!to || !mappedLocked(impl_->mappings, reinterpret_cast<std::uintptr_t>(to), len))) return false;
    if (len) std::memcpy(to, from, len);
    return true;
}

std::size_t Process::mappingCount() {
    std::lock_guard lock(impl_->mutex);
    return impl_->mappings.size();
}

std::uint32_t Process::createEvent(bool manualReset, bool initial) {
    // Manual reset gives a Notification event; auto reset gives a Synchronization event.
    auto e = std::make_shared<Event>(manualReset ? EventKind::Notification : EventKind::Synchronization, initial);
    std::lock_guard lock(impl_->mutex);
    std::uint32_t h = impl_->nextHandle;
    impl_->nextHandle += 4;
    impl_->handles[h] = std::move(e);
    return h;
}

std::uint32_t Process::newHandle() {
    std::lock_guard lock(impl_->mutex);
    // Draws from the same sequence as createEvent, so the number never equals an event's handle.
    std::uint32_t h = impl_->nextHandle;
    impl_->nextHandle += 4;
    return h;
}

bool Process::closeHandle(std::uint32_t handle) {
    std::lock_guard lock(impl_->mutex);
    // Drops only the table's reference; someone else holding the event keeps it alive.
    return impl_->handles.erase(handle) != 0;
}

std::shared_ptr<Event> Process::eventByHandle(std::uint32_t handle) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->handles.find(handle);
    return it == impl_->handles.end() ? nullptr : it->second;
}

bool Process::setEvent(std::uint32_t handle) {
    // The shared_ptr keeps the event alive even if its handle is closed meanwhile.
    auto e = eventByHandle(handle);
    if (!e) return false;
    e->set();
    return true;
}

bool Process::resetEvent(std::uint32_t handle) {
    auto e = eventByHandle(handle);
    if (!e) return false;
    e->reset();
    return true;
}

Status Process::waitEvent(std::uint32_t handle, std::optional<std::uint32_t> timeoutMs) {
    auto e = eventByHandle(handle);
    return e ? e->wait(timeoutMs) : kInvalidHandle;
}

Status Process::waitEvents(const std::vector<std::uint32_t>& handles, bool all,
                           std::optional<std::uint32_t> timeoutMs, std::size_t* which) {
    // `events` holds raw pointers, and `held` keeps each event alive through the wait. One unknown
    // handle fails the whole call before any wait starts.
    std::vector<std::shared_ptr<Event>> held;
    std::vector<Event*> events;
    for (std::uint32_t h : handles) {
        auto e = eventByHandle(h);
        if (!e) return kInvalidHandle;
        events.push_back(e.get());
        held.push_back(std::move(e));
    }
    return waitForSeveral(events, all, timeoutMs, which);
}

Process* currentProcess() { return threadProcess; }

// Scopes nest: each one restores the process that was current before it.
ProcessScope::ProcessScope(Process* p) : previous_(threadProcess) { threadProcess = p; }
ProcessScope::~ProcessScope() { threadProcess = previous_; }

Status referenceEventByHandle(std::uint32_t handle, AccessMode mode, std::shared_ptr<Event>* out) {
    Machine& m = machine();
    if (m.injectFault("referenceEventByHandle")) return kUnsuccessful;
    // Only the current thread's process table is searched, so a handle from another process is not
    // found.
    Process* p = threadProcess;
    if (mode == AccessMode::User && !p) return kInvalidHandle;
    if (!p) return kInvalidHandle;
    auto e = p->eventByHandle(handle);
    if (!e) return kInvalidHandle;
    *out = std::move(e);
    return kSuccess;
}

// ---------------------------------------------------------------------------
// MDLs.

Mdl* allocateMdl(void* va, std::size_t length) {
    if (machine().injectFault("allocateMdl") || length == 0) return nullptr;
    // Holds only the address and length; probeAndLockPages or buildMdlForNonPaged fills in the
    // pages.
    auto* mdl = new Mdl;
    mdl->va = reinterpret_cast<std::uintptr_t>(va);
    mdl->byteCount = length;
    return mdl;
}

void freeMdl(Mdl* mdl) {
    if (!mdl) return;
    // An MDL must be unlocked and unmapped before it is freed.
    if (mdl->locked || mdl->userMapping) bugCheck("freeing an MDL that is still locked or mapped");
    delete mdl;
}

Status probeAndLockPages(Mdl* mdl, AccessMode mode, bool /*forWrite*/) {
    Machine& m = machine();
    if (m.injectFault("probeAndLockPages")) return kAccessViolation;
    // Refuses a range that wraps around the top of the address space.
    if (mdl->va + mdl->byteCount < mdl->va) return kAccessViolation;
    const std::uintptr_t first = mdl->va & ~(kPageSize - 1);
    // Covers byteOffset() plus byteCount, rounded up. With a byteOffset() of 0xF00, a byteCount of
    // 0x200 and 0x1000 pages, that is 2 pages.
    const std::size_t pages = (mdl->byteOffset() + mdl->byteCount + kPageSize - 1) / kPageSize;
    std::vector<std::uint64_t> physical;
    if (mode == AccessMode::User) {
        Process* p = threadProcess;
        if (!p) return kAccessViolation;
        // The range is looked at, its pages found and locked under the
        // process's lock: a free on another thread comes wholly before (the
        // probe fails) or after (the pages stay with the lock).
        std::lock_guard lock(p->impl().mutex);
        if (!mappedLocked(p->impl().mappings, mdl->va, mdl->byteCount)) return kAccessViolation;
        for (std::size_t i = 0; i < pages; ++i) {
            std::uintptr_t va = first + i * kPageSize;
            // The step back is always valid: mappedLocked has shown the whole range lies inside
            // one mapping. The index picks the physical page under va.
            auto it = std::prev(p->impl().mappings.upper_bound(va));
            physical.push_back(it->second.pages[(va - it->first) / kPageSize]);
        }
        // Lock order: the process's mutex, then the machine's.
        std::lock_guard machineLock(m.impl().mutex);
        m.impl().lockPagesLocked(physical);
        mdl->owner = p;
    } else {
        for (std::size_t i = 0; i < pages; ++i) {
            // Each kernel page is translated on its own, and any gap fails the probe before
            // anything is locked.
            std::uint64_t ph = m.impl().kernelPhysical(first + i * kPageSize, kPageSize);
            if (!ph) return kAccessViolation;
            physical.push_back(ph);
        }
        std::lock_guard machineLock(m.impl().mutex);
        m.impl().lockPagesLocked(physical);
    }
    mdl->pages = std::move(physical);
    mdl->locked = true;
    return kSuccess;
}

void unlockPages(Mdl* mdl) {
    if (!mdl->locked) bugCheck("unlocking pages that are not locked");
    Machine::Impl& m = machine().impl();
    {
        std::lock_guard lock(m.mutex);
        // The MDL keeps its page list, but `locked` drops, which freeMdl requires.
        m.unlockPagesLocked(mdl->pages);
    }
    mdl->locked = false;
}

bool buildMdlForNonPaged(Mdl* mdl) {
    Machine& m = machine();
    if (m.injectFault("buildMdlForNonPaged")) return false;
    const std::uintptr_t first = mdl->va & ~(kPageSize - 1);
    const std::size_t pages = (mdl->byteOffset() + mdl->byteCount + kPageSize - 1) / kPageSize;
    std::vector<std::uint64_t> physical;
    for (std::size_t i = 0; i < pages; ++i) {
        // The pages are recorded but not locked, so `locked` stays false and freeMdl accepts the
        // MDL without an unlock.
        std::uint64_t ph = m.impl().kernelPhysical(first + i * kPageSize, kPageSize);
        if (!ph) return false;
        physical.push_back(ph);
    }
    mdl->pages = std::move(physical);
    return true;
}

void* mapLockedPagesToUser(Mdl* mdl) {
    Machine& m = machine();
    Process* p = threadProcess;
    if (!p || mdl->pages.empty() || m.injectFault("mapLockedPagesToUser")) return nullptr;
    void* v = m.impl().mapPages(mdl->pages, true);
    if (!v) return nullptr;
    {
        std::lock_guard lock(p->impl().mutex);
        // ownsPages is false, so Process::free ignores this mapping and ~Process unmaps it without
        // giving the pages back.
        p->impl().mappings[reinterpret_cast<std::uintptr_t>(v)] = {mdl->pages.size() * kPageSize, mdl->pages, false};
    }
    mdl->userMapping = reinterpret_cast<std::uintptr_t>(v);
    mdl->mappedInto = p;
    // The caller gets the buffer's own start, its in-page offset included.
    return static_cast<std::uint8_t*>(v) + mdl->byteOffset();
}

void unmapLockedPages(void* va, Mdl* mdl) {
    auto start = reinterpret_cast<std::uintptr_t>(va) & ~(kPageSize - 1);
    // Any pointer into the mapping's first page is accepted.
    if (!mdl->userMapping || start != mdl->userMapping) bugCheck("unmapping pages not mapped by this MDL");
    // Removed from the process the MDL was mapped into, which need not be the current thread's.
    Process* p = mdl->mappedInto;
    std::size_t length = mdl->pages.size() * kPageSize;
    {
        std::lock_guard lock(p->impl().mutex);
        p->impl().mappings.erase(start);
    }
    munmap(reinterpret_cast<void*>(start), length);
    mdl->userMapping = 0;
    mdl->mappedInto = nullptr;
}

}  // namespace platform::kernel
