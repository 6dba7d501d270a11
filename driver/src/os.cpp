/*
 * Wraps the kernel services the driver uses behind small functions. These cover a host trace that
 * fills a ring or goes to the debugger, pool memory, events, spin-lock critical sections, DMA page
 * tables, user mappings of kernel memory, PCI configuration access, registry DWORDs, text names
 * for trace output, and readers for the DSP program's trace buffers in SDRAM. The trace state is
 * one global behind an atomic spin flag, and its level mask has a separate atomic copy.
 * pagetableCreate returns a record holding locked pages and map registers that pagetableDestroy
 * gives back.
 */
#include "os.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "hal.h"

namespace varnholt {

// ---------------------------------------------------------------------------
// Host trace.

namespace {

// size is the part of ring in use, and position is the next byte to write. wrapped is set once
// position has come round, after which the bytes from position on are older.
struct HostTrace {
    std::uint32_t levelBitmap = 0;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
    bool wrapped = false;
    char line[256]{};
    char ring[kTraceRingMax]{};
};

HostTrace trace;
// Trace lines come from every level, the interrupt routine included, so the
// lock is a plain spin that never waits on the scheduler.
std::atomic<bool> traceBusy{false};
std::atomic<std::uint32_t> traceLevels{0};

struct TraceGuard {
    // After a failed exchange it spins on a plain load until the flag looks free, then tries
    // again. The acquire here pairs with the release in the destructor.
    TraceGuard() {
        while (traceBusy.exchange(true, std::memory_order_acquire))
            while (traceBusy.load(std::memory_order_relaxed)) {
            }
    }
    ~TraceGuard() { traceBusy.store(false, std::memory_order_release); }
};

// Callers hold the guard. Example: size 8, position 6 and the text abc put a at 6 and b at 7, wrap
// to 0 with wrapped set, and put c at 0, leaving position 1.
void ringWriteLocked(const char* text) {
    if (trace.size == 0) return;
    for (; *text; ++text) {
        trace.ring[trace.position++] = *text;
        if (trace.position >= trace.size) {
            trace.position = 0;
            trace.wrapped = true;
        }
    }
}

}  // namespace

void traceInit(std::uint32_t size, std::uint32_t levelBitmap, std::uint32_t type) {
    TraceGuard guard;
    // ring holds kTraceRingMax bytes, so a larger size is cut to that. Position and wrapped
    // restart, so earlier text drops from view.
    trace.size = std::min(size, kTraceRingMax);
    trace.levelBitmap = levelBitmap;
    traceLevels.store(levelBitmap);
    trace.type = type;
    trace.position = 0;
    trace.wrapped = false;
}

void traceExit() {}

// Reads only the atomic copy of the mask, without the guard, so callers can skip formatting
// cheaply.
bool traceLevelEnabled(std::uint32_t mask) { return (mask & traceLevels.load(std::memory_order_relaxed)) != 0; }

void traceVPrintf(const char* format, va_list args) {
    TraceGuard guard;
    // The single line buffer is shared, so formatting happens inside the guard and longer lines
    // are cut to 255 characters. Any other type drops the line, and the debugger is used only once
    // the system has booted.
    std::vsnprintf(trace.line, sizeof trace.line, format, args);
    if (trace.type == kTraceTypeRing) ringWriteLocked(trace.line);
    else if (trace.type == kTraceTypeDebugger && k::booted()) k::debugPrint(trace.line);
}

void tracePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceVPrintf(format, args);
    va_end(args);
}

void traceRingWrite(const char* text) {
    TraceGuard guard;
    ringWriteLocked(text);
}

// Both results point into the live ring: when wrapped, the older part runs from position to size,
// and the newer part runs from the start up to position.
void debugGetHostBuffer(const char** older, std::uint32_t* olderLength, const char** start, std::uint32_t* position) {
    TraceGuard guard;
    if (trace.wrapped) {
        *older = trace.ring + trace.position;
        *olderLength = trace.size - trace.position;
    } else {
        *older = nullptr;
        *olderLength = 0;
    }
    *start = trace.ring;
    *position = trace.position;
}

void debugCopyHostBuffer(char* into, std::uint32_t room, std::uint32_t* olderLength, std::uint32_t* position) {
    TraceGuard guard;  // a trace line written meanwhile would tear the copy
    // Newest bytes go first in into, then as many older ones as room allows. Example: size 16,
    // wrapped, position 6 and room 10 copy the 6 newest bytes, then ring bytes 6 to 9.
    const std::uint32_t newest = std::min(trace.position, room);
    const std::uint32_t older = trace.wrapped ? std::min(trace.size - trace.position, room - newest) : 0;
    if (newest) std::memcpy(into, trace.ring, newest);
    if (older) std::memcpy(into + newest, trace.ring + trace.position, older);
    *position = newest;
    *olderLength = older;
}

std::uint32_t traceRingSize() { return trace.size; }
bool traceWrapped() { return trace.wrapped; }

// ---------------------------------------------------------------------------
// Memory.

void* memAllocate(std::size_t size) { return k::poolAllocate(size, kPoolTag); }
void memFree(void* p) { k::poolFree(p); }

// ---------------------------------------------------------------------------
// Sync objects and critical sections.

bool syncobjCreate(std::uint32_t kind, std::uint32_t handle, k::Event* kernelEvent, SyncObject** object) {
    // Any failure below runs the destructor and frees the block, so the caller gets either a
    // complete object or false with nothing held.
    auto* raw = memAllocate(sizeof(SyncObject));
    if (!raw) return false;
    auto* so = new (raw) SyncObject{handle, nullptr, kind, nullptr};
    if (kind == kSyncUserEvent) {
        // The handle is looked up in the calling process: the caller's access
        // mode is user mode whenever a client passed it.
        k::AccessMode mode = k::currentProcess() ? k::AccessMode::User : k::AccessMode::Kernel;
        // The event is referenced through the handle, and the reference is kept in the object for
        // as long as it lives.
        if (k::referenceEventByHandle(handle, mode, &so->reference) != k::kSuccess) {
            so->~SyncObject();
            memFree(raw);
            return false;
        }
        so->event = so->reference.get();
    } else {
        so->event = kernelEvent;
    }
    if (!so->event) {
        so->~SyncObject();
        memFree(raw);
        return false;
    }
    *object = so;
    return true;
}

bool syncobjSignal(SyncObject* object) { return object->event->set(); }

void syncobjDestroy(SyncObject* object) {
    if (!object) return;
    object->~SyncObject();
    memFree(object);
}

struct CriticalSection {
    k::SpinLock lock;
};

bool critsectCreate(CriticalSection** section) {
    void* raw = memAllocate(sizeof(CriticalSection));
    if (!raw) return false;
    *section = new (raw) CriticalSection;
    return true;
}

void critsectDestroy(CriticalSection* section) {
    if (!section) return;
    section->~CriticalSection();
    memFree(section);
}

// The level from before the acquire goes to the caller and must be handed back to critsectLeave on
// the same section, so enters and leaves pair in nesting order.
void critsectEnter(CriticalSection* section, k::Irql* saved) { *saved = section->lock.acquire(); }
void critsectLeave(CriticalSection* section, k::Irql saved) { section->lock.release(saved); }

// ---------------------------------------------------------------------------
// Page tables.

std::uint32_t pagetableGetSize(std::uintptr_t address, std::uint32_t size) {
    // An empty range touches no page, and a range that runs past the end of
    // the address space would give a size that describes something else.
    if (size == 0 || address + size - 1 < address) return 0;
    // pages counts the page boundaries the range crosses, and there are 8 bytes per page touched.
    // Example: address 0x1FF0 and size 0x20 give (0xFF0 + 0x1F) >> 12 = 1, so 16 bytes for two
    // pages; a range within one page gives 8.
    std::uint64_t pages = ((address & 0xFFF) + std::uint64_t(size) - 1) >> 12;
    return static_cast<std::uint32_t>(8 * pages + 8);
}

bool pagetableCreate(std::uintptr_t address, std::uint32_t size, PageTableEntry* table, std::uint32_t tableBytes,
                     HalObject* hal, std::uint32_t* count, PageTableRecord** record) {
    // An empty or wrapping range, or a table too small for one entry per page touched, is refused
    // before anything is allocated.
    const std::uint32_t needed = pagetableGetSize(address, size);
    if (needed == 0 || tableBytes < needed) {
        VARNHOLT_TRACE(kTraceFail, "tmman:pagetableCreate:Size[%x]:Table[%x]:FAIL\n", size, tableBytes);
        return false;
    }
    void* raw = memAllocate(sizeof(PageTableRecord));
    if (!raw) {
        VARNHOLT_TRACE(kTraceFail, "tmman:pagetableCreate:memAllocate:FAIL\n");
        return false;
    }
    auto* r = new (raw) PageTableRecord;
    r->hal = hal;
    r->writeToDevice = 1;
    // Unwinds in reverse order: unlock only once the pages are locked, free the MDL if one was
    // made, then the record.
    auto undo = [&](bool locked) {
        if (locked) k::unlockPages(r->mdl);
        if (r->mdl) k::freeMdl(r->mdl);
        r->~PageTableRecord();
        memFree(raw);
    };
    r->mdl = k::allocateMdl(reinterpret_cast<void*>(address), size);
    if (!r->mdl) {
        VARNHOLT_TRACE(kTraceFail, "tmman:pagetableCreate:IoAllocateMdl:FAIL\n");
        undo(false);
        return false;
    }
    // The pages are probed with user access when a process is current, so a client's buffer is
    // checked as the client's.
    k::AccessMode mode = k::currentProcess() ? k::AccessMode::User : k::AccessMode::Kernel;
    if (k::probeAndLockPages(r->mdl, mode, true) != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:pagetableCreate:MmProbeAndLockPages:EXCEPTION\n");
        undo(false);
        return false;
    }
    r->mapRegisterCount = static_cast<std::uint32_t>(r->mdl->pages.size());
    // Runs when the channel is granted: it stores the map register base, wakes the wait below, and
    // keeps the registers with the record until pagetableDestroy frees the channel.
    auto routine = [r](void* base) {
        r->mapRegisterBase = base;
        r->completion.set();
        return k::AllocationAction::DeallocateObjectKeepRegisters;
    };
    if (!halAllocateBusMasterChannel(hal, r, routine)) {
        undo(true);
        return false;
    }
    r->completion.wait();
    std::uint32_t n = 0;
    std::uintptr_t va = address;
    std::uint32_t left = size;
    // Each mapTransfer maps one contiguous piece and returns its length, and each piece becomes
    // one (physical, length) entry. A length of 0 ends the loop with the entries made so far.
    while (left > 0) {
        std::uint32_t length = left;
        std::uint64_t physical = hal->adapter->mapTransfer(r->mdl, r->mapRegisterBase, va, &length, true);
        if (length == 0) break;
        table[n++] = {static_cast<std::uint32_t>(physical), length};
        va += length;
        left -= length;
    }
    r->entryCount = n;
    *count = n;
    *record = r;
    return true;
}

// Undoes pagetableCreate in reverse: flush the transfer, unlock the pages, free the channel, free
// the MDL, then the record.
void pagetableDestroy(PageTableRecord* record) {
    if (!record) return;
    record->hal->adapter->flushBuffers(record->mdl, record->mapRegisterBase, record->mdl->va,
                                       static_cast<std::uint32_t>(record->mdl->byteCount), true);
    k::unlockPages(record->mdl);
    halFreeBusMasterChannel(record->hal, record);
    k::freeMdl(record->mdl);
    record->~PageTableRecord();
    memFree(record);
}

// ---------------------------------------------------------------------------
// Section mappings.

void* sectionMapPhysicalAddress(void* kernelAddress, std::uint32_t length, k::Mdl** list) {
    // Describes nonpaged kernel memory with an MDL and maps it into the current process. On any
    // failure the MDL is freed and null is returned; on success the MDL comes back through list
    // and is needed to unmap.
    k::Mdl* mdl = k::allocateMdl(kernelAddress, length);
    if (!mdl) {
        VARNHOLT_TRACE(kTraceFail, "tmman:sectionMapPhysicalAddress:ExAllocatePool fail\n");
        return nullptr;
    }
    if (!k::buildMdlForNonPaged(mdl)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:sectionMapPhysicalAddress:ExAllocatePool fail\n");
        k::freeMdl(mdl);
        return nullptr;
    }
    void* user = k::mapLockedPagesToUser(mdl);
    if (!user) {
        VARNHOLT_TRACE(kTraceFail, "tmman:sectionMapPhysicalAddress:MmMapLockedPages:FAIL\n");
        k::freeMdl(mdl);
        return nullptr;
    }
    *list = mdl;
    return user;
}

void sectionUnmapPhysicalAddress(void* userAddress, k::Mdl* list) {
    if (!list) return;
    k::unmapLockedPages(userAddress, list);
    k::freeMdl(list);
}

// ---------------------------------------------------------------------------
// PCI.

namespace {
// The two ports make one access: nobody may come between them.
k::SpinLock pciLock;

// slot holds the device in bits 0-4 and the function in bits 5-7, and offset is rounded down to a
// dword. Example: bus 1, device 3, function 2 (slot 67) and offset 0x12 give 0x80000000 + 0x10000
// + 0x1800 + 0x200 + 0x10 = 0x80011A10.
std::uint32_t configAddress(int bus, std::uint32_t slot, std::uint32_t offset) {
    const std::uint32_t device = slot & 0x1F, function = (slot >> 5) & 7;
    return 0x80000000u + (std::uint32_t(bus) << 16) + (device << 11) + (function << 8) + (offset & 0xFC);
}
}  // namespace

// The address write and data read share one pciLock hold, so no other config access lands between
// them.
std::uint32_t pciReadConfigDword(int bus, std::uint32_t slot, std::uint32_t offset) {
    k::Irql old = pciLock.acquire();
    k::writePort32(0xCF8, configAddress(bus, slot, offset));
    std::uint32_t v = k::readPort32(0xCFC);
    pciLock.release(old);
    return v;
}

void pciWriteConfigDword(int bus, std::uint32_t slot, std::uint32_t value, std::uint32_t offset) {
    k::Irql old = pciLock.acquire();
    k::writePort32(0xCF8, configAddress(bus, slot, offset));
    k::writePort32(0xCFC, value);
    pciLock.release(old);
}

// Reads the first 64 config bytes of each function until the vendor, device and first BAR, with
// its low four bits ignored, all match. Example: a BAR of 0xE0000008 matches memoryBase
// 0xE0000000.
bool pciFindDevice(std::uint16_t vendor, std::uint16_t device, std::uint32_t memoryBase, int* busOut,
                   std::uint32_t* slotOut) {
    for (int bus = 0; bus < 256; ++bus) {
        for (std::uint32_t dev = 0; dev < 32; ++dev) {
            for (std::uint32_t fn = 0; fn < 8; ++fn) {
                // This is the same packing configAddress takes apart.
                std::uint32_t slot = dev | fn << 5;
                std::uint8_t cfg[64];
                std::uint32_t got = k::getBusData(bus, slot, cfg, 0, sizeof cfg);
                if (got == 0) return false;  // the bus does not answer: the scan ends
                std::uint16_t v = std::uint16_t(cfg[0] | cfg[1] << 8);
                if (v == 0xFFFF || got < sizeof cfg) break;  // nobody here: next device
                std::uint16_t d = std::uint16_t(cfg[2] | cfg[3] << 8);
                std::uint32_t bar0 = std::uint32_t(cfg[16]) | std::uint32_t(cfg[17]) << 8 |
                                     std::uint32_t(cfg[18]) << 16 | std::uint32_t(cfg[19]) << 24;
                if (v == vendor && d == device && (bar0 & ~0xFu) == memoryBase) {
                    *busOut = bus;
                    *slotOut = slot;
                    return true;
                }
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Registry.

k::Status registryOpenKey(std::string_view path, k::RegistryKey* key) { return k::registryCreateKey(path, key); }

// Fails unless the value exists and is a DWORD, and leaves *value untouched then.
bool registryReadDword(k::RegistryKey key, std::string_view name, std::uint32_t* value) {
    k::RegistryValue v;
    if (k::registryQueryValue(key, name, &v) != k::kSuccess || v.type != k::kRegDword) return false;
    *value = v.dword;
    return true;
}

bool registryWriteDword(k::RegistryKey key, std::string_view name, std::uint32_t value) {
    k::RegistryValue v;
    v.type = k::kRegDword;
    v.dword = value;
    return k::registrySetValue(key, name, v) == k::kSuccess;
}

void registryCloseKey(k::RegistryKey key) { k::registryCloseKey(key); }

// ---------------------------------------------------------------------------
// Names and dumps.

const char* pnpMinorName(std::uint32_t minor) {
    // The table is indexed by minor code; codes past its end give UNKNOWN, as does the UNKNOWN
    // place inside it.
    static const char* const names[] = {
        "IRP_MN_START_DEVICE", "IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE",
        "IRP_MN_CANCEL_REMOVE_DEVICE", "IRP_MN_STOP_DEVICE", "IRP_MN_QUERY_STOP_DEVICE",
        "IRP_MN_CANCEL_STOP_DEVICE", "IRP_MN_QUERY_DEVICE_RELATIONS", "IRP_MN_QUERY_INTERFACE",
        "IRP_MN_QUERY_CAPABILITIES", "IRP_MN_QUERY_RESOURCES", "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
        "IRP_MN_QUERY_DEVICE_TEXT", "IRP_MN_FILTER_RESOURCE_REQUIREMENTS", "UNKNOWN",
        "IRP_MN_READ_CONFIG", "IRP_MN_WRITE_CONFIG", "IRP_MN_EJECT", "IRP_MN_SET_LOCK",
        "IRP_MN_QUERY_ID", "IRP_MN_QUERY_PNP_DEVICE_STATE", "IRP_MN_QUERY_BUS_INFORMATION",
        "IRP_MN_DEVICE_USAGE_NOTIFICATION", "IRP_MN_SURPRISE_REMOVAL"};
    return minor < std::size(names) ? names[minor] : "UNKNOWN";
}

const char* pnpStateName(std::uint32_t state) {
    static const char* const names[] = {
        "DEVICE_STATE_NEVERSTARTED", "DEVICE_STATE_STARTED", "DEVICE_STATE_REMOVEPENDING",
        "DEVICE_STATE_REMOVED", "DEVICE_STATE_STOPPENDING", "DEVICE_STATE_STOPPED",
        "DEVICE_STATE_SURPRISEREMOVED"};
    return state < std::size(names) ? names[state] : "UNKNOWN";
}

const char* systemPowerStateName(std::uint32_t state) {
    static const char* const names[] = {
        "PowerSystemUnspecified", "PowerSystemWorking", "PowerSystemSleeping1", "PowerSystemSleeping2",
        "PowerSystemSleeping3", "PowerSystemHibernate", "PowerSystemShutdown", "PowerSystemMaximum"};
    return state < std::size(names) ? names[state] : "PowerSystem???";
}

void dumpResourceList(const std::vector<ResourceDescriptor>& list) {
    // With info tracing off nothing is formatted, and unknown descriptor types print nothing.
    if (!traceLevelEnabled(kTraceInfo)) return;
    for (const auto& r : list) {
        switch (r.type) {
        case ResourceDescriptor::Port:
            tracePrintf("CmResourceTypePort: Start=%08x Length=%08x\n", unsigned(r.start), r.length);
            break;
        case ResourceDescriptor::Interrupt:
            tracePrintf("CmResourceTypeInterrupt: Level=%08x Vector=%08x Affinity=%08x %s\n", r.level, r.vector,
                        unsigned(r.affinity), r.latched ? "Latched" : "LevelSensitive");
            break;
        case ResourceDescriptor::Memory:
            tracePrintf("CmResourceTypeMemory: Start=%08x Length=%08x\n", unsigned(r.start), r.length);
            break;
        case ResourceDescriptor::Dma:
            tracePrintf("CmResourceTypeDma: Channel=%08x\n", r.channel);
            break;
        case ResourceDescriptor::BusNumber:
            tracePrintf("CmResourceTypeBusNumber: Start=%08x Length=%08x\n", unsigned(r.start), r.length);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The DSP program's trace buffers.

namespace {
// Finds the named descriptor in the kernel mapping of SDRAM and turns its words into kernel
// pointers to the older and newer parts of that trace ring. It returns false when the HAL is
// invalid or unmapped, no descriptor has the name, or the first match is out of range.
bool targetBuffer(HalObject* hal, const char* name, TargetBuffer* out) {
    if (!objectValidate(hal, kHalTag) || !hal->sdramKernel) return false;
    const std::size_t nameLength = std::strlen(name);
    const std::uint32_t windowLength = hal->sdramLength;
    // A descriptor: 64-byte name, then {wrapped, unused, size, position, DSP address}.
    for (std::uint32_t at = 0; at + 64 + 20 <= windowLength; at += 64) {
        const auto* d = hal->sdramKernel + at;
        // The name must match exactly: its bytes followed right away by a NUL.
        if (std::memcmp(d, name, nameLength) != 0 || d[nameLength] != 0) continue;
        // Each word is loaded atomically from the shared window and passed through halAccess32;
        // word 1 is not read.
        auto word = [&](int i) {
            return halAccess32(hal, std::atomic_ref(*const_cast<std::uint32_t*>(
                                        reinterpret_cast<const std::uint32_t*>(d + 64 + 4 * i))).load());
        };
        const std::uint32_t wrapped = word(0), size = word(2), position = word(3), address = word(4);
        // The words come from the DSP: the buffer must lie in SDRAM and the
        // position inside it before any byte is handed out.
        const std::uint64_t offset = std::uint64_t(address) - hal->sdramPhysical;
        // The first match decides, and an out-of-range one fails without looking further. Example:
        // sdramPhysical 0x1000000, window 0x100000 and address 0x1080000 give offset 0x80000, so
        // size may be at most 0x80000 and position at most size.
        if (address < hal->sdramPhysical || offset > windowLength || size > windowLength - offset ||
            position > size) {
            VARNHOLT_TRACE(kTraceFail, "tmman:debugGetTargetBuffer:Descriptor[%x]:OUT OF RANGE:FAIL\n", at);
            return false;
        }
        const std::uint8_t* start = hal->sdramKernel + offset;
        // As in the host ring: when wrapped, the bytes from position to size are older than those
        // before position.
        if (wrapped) {
            out->older = start + position;
            out->olderLength = size - position;
        } else {
            out->older = nullptr;
            out->olderLength = 0;
        }
        out->newer = start;
        out->newerLength = position;
        return true;
    }
    return false;
}
}  // namespace

bool debugGetTargetBuffer1(HalObject* hal, TargetBuffer* out) { return targetBuffer(hal, kTargetBuffer1Name, out); }
bool debugGetTargetBuffer2(HalObject* hal, TargetBuffer* out) { return targetBuffer(hal, kTargetBuffer2Name, out); }

}  // namespace varnholt
