// The driver's OS layer: the kernel services the TriMedia Manager core uses,
// wrapped as trace lines, sync objects, critical sections, page tables,
// section mappings, memory, PCI configuration and registry values; the host
// trace ring, the look-ups of the DSP program's trace buffers, the PCI table
// and the scan that finds the boards.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

namespace varnholt {

namespace k = platform::kernel;

struct HalObject;

// ---------------------------------------------------------------------------
// Host trace.

inline constexpr std::uint32_t kTraceFail = 1;           // texts ending in "FAIL"
inline constexpr std::uint32_t kTraceInfo = 2;           // information and dumps
inline constexpr std::uint32_t kTraceClient = 0x80000000u;
inline constexpr std::uint32_t kTraceRingMax = 0x8000;
inline constexpr std::uint32_t kTraceTypeRing = 1;
inline constexpr std::uint32_t kTraceTypeDebugger = 2;

void traceInit(std::uint32_t size, std::uint32_t levelBitmap, std::uint32_t type);
void traceExit();
bool traceLevelEnabled(std::uint32_t mask);
void tracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void traceVPrintf(const char* format, va_list args);
void traceRingWrite(const char* text);
// Older part (only when wrapped), its length, the ring's start, the write position.
void debugGetHostBuffer(const char** older, std::uint32_t* olderLength, const char** start,
                        std::uint32_t* position);
// Copies the ring into `into` (at most `room` bytes) under the trace lock, as
// debugGetHostBuffer's two pieces: first the newest `position` bytes from the
// start, then the older `olderLength` bytes (0 before the ring wrapped).
void debugCopyHostBuffer(char* into, std::uint32_t room, std::uint32_t* olderLength, std::uint32_t* position);
// The state for tests and dumps.
std::uint32_t traceRingSize();
bool traceWrapped();

#define VARNHOLT_TRACE(mask, ...)                                       \
    do {                                                                \
        if (::varnholt::traceLevelEnabled(mask)) ::varnholt::tracePrintf(__VA_ARGS__); \
    } while (0)

// ---------------------------------------------------------------------------
// Memory.

inline constexpr std::uint32_t kPoolTag = k::makeTag("Wdm ");
void* memAllocate(std::size_t size);   // zero-filled; null when the pool is exhausted
void memFree(void* p);

// ---------------------------------------------------------------------------
// Sync objects and critical sections.

inline constexpr std::uint32_t kSyncUserEvent = 2;

struct SyncObject {
    std::uint32_t userHandle;
    k::Event* event;
    std::uint32_t kind;
    std::shared_ptr<k::Event> reference;  // kind 2: the referenced user-mode event
};

// Kind 2: references the calling process's event handle in the caller's
// access mode. Other kinds take `kernelEvent` as the event (kernel callers only).
bool syncobjCreate(std::uint32_t kind, std::uint32_t handle, k::Event* kernelEvent, SyncObject** object);
bool syncobjSignal(SyncObject* object);   // true when it was already signalled
void syncobjDestroy(SyncObject* object);

struct CriticalSection;
bool critsectCreate(CriticalSection** section);
void critsectDestroy(CriticalSection* section);
void critsectEnter(CriticalSection* section, k::Irql* saved);
void critsectLeave(CriticalSection* section, k::Irql saved);

// ---------------------------------------------------------------------------
// Page tables over locked user buffers.

struct PageTableEntry {
    std::uint32_t physical;
    std::uint32_t length;
};

struct PageTableRecord {
    k::Event completion{k::EventKind::Notification};
    k::Mdl* mdl = nullptr;
    void* mapRegisterBase = nullptr;
    std::uint32_t mapRegisterCount = 0;
    std::uint32_t entryCount = 0;
    HalObject* hal = nullptr;
    std::uint32_t writeToDevice = 1;
};

// Bytes of the table for a buffer: one 8-byte entry per page touched; 0 for
// an empty or wrapping range.
std::uint32_t pagetableGetSize(std::uintptr_t address, std::uint32_t size);
bool pagetableCreate(std::uintptr_t address, std::uint32_t size, PageTableEntry* table, std::uint32_t tableBytes,
                     HalObject* hal, std::uint32_t* count, PageTableRecord** record);
void pagetableDestroy(PageTableRecord* record);

// ---------------------------------------------------------------------------
// Section mappings of non-paged kernel ranges into the calling process.

void* sectionMapPhysicalAddress(void* kernelAddress, std::uint32_t length, k::Mdl** list);
void sectionUnmapPhysicalAddress(void* userAddress, k::Mdl* list);

// ---------------------------------------------------------------------------
// PCI.

struct PciTableEntry {
    std::uint16_t vendor;
    std::uint16_t device;
    bool bridge;
};
inline constexpr PciTableEntry kPciTable[] = {
    {0x1011, 0x0046, true},
    {0x8086, 0xB555, true},
    {0x1131, 0x5405, false},
};

std::uint32_t pciReadConfigDword(int bus, std::uint32_t slot, std::uint32_t offset);
void pciWriteConfigDword(int bus, std::uint32_t slot, std::uint32_t value, std::uint32_t offset);
bool pciFindDevice(std::uint16_t vendor, std::uint16_t device, std::uint32_t memoryBase, int* bus,
                   std::uint32_t* slot);

// ---------------------------------------------------------------------------
// Registry.

k::Status registryOpenKey(std::string_view path, k::RegistryKey* key);
bool registryReadDword(k::RegistryKey key, std::string_view name, std::uint32_t* value);
bool registryWriteDword(k::RegistryKey key, std::string_view name, std::uint32_t value);
void registryCloseKey(k::RegistryKey key);

// ---------------------------------------------------------------------------
// Names and dumps.

const char* pnpMinorName(std::uint32_t minor);
const char* pnpStateName(std::uint32_t state);
const char* systemPowerStateName(std::uint32_t state);

struct ResourceDescriptor {
    enum Type : std::uint8_t { Port = 1, Interrupt = 2, Memory = 3, Dma = 4, BusNumber = 6 } type;
    std::uint64_t start = 0;     // port, memory
    std::uint32_t length = 0;    // port, memory, bus count
    std::uint32_t level = 0, vector = 0;
    std::uint64_t affinity = 0;
    bool latched = false;
    std::uint32_t channel = 0;   // DMA
};
void dumpResourceList(const std::vector<ResourceDescriptor>& list);

// ---------------------------------------------------------------------------
// The DSP program's trace buffers in SDRAM.

// The names the DSP program gives its two descriptors (44 and 40 characters).
inline constexpr char kTargetBuffer1Name[] = "Varnholt DSP trace buffer, first descriptor.";
inline constexpr char kTargetBuffer2Name[] = "Varnholt DSP trace buffer, second buffer";

struct TargetBuffer {
    const std::uint8_t* older = nullptr;
    std::uint32_t olderLength = 0;
    const std::uint8_t* newer = nullptr;
    std::uint32_t newerLength = 0;
};
bool debugGetTargetBuffer1(HalObject* hal, TargetBuffer* out);
bool debugGetTargetBuffer2(HalObject* hal, TargetBuffer* out);

}  // namespace varnholt
