// The PNX1500 hardware layer: one DSP behind a tagged HalObject.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "object.h"
#include "os.h"
#include "varnholt/status.h"

namespace varnholt {

// MMIO offsets of the registers the layer uses.
namespace mmio {
// These are offsets into the MMIO window, not addresses; each TM32_ and INT_DSP register is one
// 32-bit word, spaced four bytes from the next.
inline constexpr std::uint32_t TM32_CTL = 0x100030;
inline constexpr std::uint32_t TM32_DRAM_LO = 0x100034;
inline constexpr std::uint32_t TM32_DRAM_HI = 0x100038;
inline constexpr std::uint32_t TM32_DRAM_CLIMIT = 0x10003C;
inline constexpr std::uint32_t TM32_APERT1_LO = 0x100040;
inline constexpr std::uint32_t TM32_APERT1_HI = 0x100044;
inline constexpr std::uint32_t TM32_START_ADR = 0x100048;
inline constexpr std::uint32_t TM32_PC = 0x10004C;
inline constexpr std::uint32_t PCI_BASE1_LO = 0x40018;
inline constexpr std::uint32_t PCI_BASE1_HI = 0x4001C;
inline constexpr std::uint32_t INT_DSP = 0x100820;
inline constexpr std::uint32_t INT_DSP_2 = 0x100824;
inline constexpr std::uint32_t INT_DSP_3 = 0x100828;
inline constexpr std::uint32_t RESET = 0x60000;
inline constexpr std::uint32_t HOST_STATUS = 0x63050;
}  // namespace mmio

// What the driver entry hands to halCreate.
struct HalParameters {
    // Most fields have a same-named counterpart in HalObject.
    std::uint32_t dspNumber = 0;
    // When true, the physical windows below belong to the bridge, and tmMmioBehind, tmSdramBehind
    // and bridgeAccessAddress describe the PNX1500 behind it.
    bool behindBridge = false;
    // Each of these is one 32-bit word, in the same three-part shape as the outputs of
    // halGetTMPCIInfo and halGetBridgePCIInfo.
    std::uint32_t tmDeviceVendorId = 0, tmSubsystemId = 0, tmClassRevisionId = 0;
    std::uint32_t bridgeDeviceVendorId = 0, bridgeSubsystemId = 0, bridgeClassRevisionId = 0;
    std::uint32_t pciInterruptNumber = 0, mmioInterruptNumber = 28;
    int busNumber = 0;
    std::uint32_t slotNumber = 0;
    // Windows as the host sees them (the bridge's when behind one).
    std::uint64_t mmioPhysical = 0, sdramPhysical = 0, xioPhysical = 0;
    // Lengths are 32-bit although the addresses are 64-bit, so each window stays below 4 GiB.
    std::uint32_t mmioLength = 0, sdramLength = 0, xioLength = 0;
    // Behind a bridge: the PNX1500's own BARs and where the bridge reaches it.
    std::uint32_t tmMmioBehind = 0, tmSdramBehind = 0, bridgeAccessAddress = 0;
    std::uint32_t systemBaseAddress = 0;
    // Interrupt resource.
    std::uint32_t interruptVector = 0, interruptLevel = 5;
    std::uint64_t interruptAffinity = 1;
    bool interruptLatched = false;
    std::uint32_t interruptLine = 0;   // the configuration's interrupt line byte
    // TM32 settings of the DSP's key.
    std::uint32_t tm32DramOffset = 0, tm32DramLen = 0, tm32DramCLimitOffset = 0, tm32StartOffset = 0;
    std::uint32_t tm32Apert1Lo = 0xFFFFFFFF, tm32Apert1Hi = 0;
    // 64 bytes, the size of the standard PCI configuration header; HalObject keeps an array of the
    // same size.
    std::uint8_t pciConfig[64]{};
    void* functionalDevice = nullptr;
    void* physicalDevice = nullptr;
    void* halShared = nullptr;          // 48 bytes in SharedData
    std::string parametersPath;         // the service's "Parameters" key
    std::uint32_t mapSdram = 1;         // 0: SDRAM mapped on demand (halMapSDRAM)
};

using HalHandler = void (*)(void* context);

// One per DSP, tagged kHalTag in its header, and passed as the first argument of every hal
// function. It keeps the parameters' values together with what the layer builds from them: kernel
// mappings of the windows, the interrupt and DPC objects, the DMA adapter and the installed
// handler.
struct HalObject {
    ObjectHeader header;
    bool behindBridge;
    std::uint32_t tmDeviceVendorId, tmSubsystemId, tmClassRevisionId;
    std::uint32_t bridgeDeviceVendorId, bridgeSubsystemId, bridgeClassRevisionId;
    std::uint32_t selfInterrupt, peerInterrupt;
    // HalHandler receives only a context pointer, so whatever it needs must come through the
    // context handed to halInstallHandler alongside it.
    HalHandler handler;
    void* handlerContext;
    k::SpinLock handlerLock;
    // Points at the 48-byte area in SharedData; like every word shared with the DSP, its words go
    // through halSharedRead and halSharedWrite.
    volatile std::uint32_t* halShared;
    std::uint32_t swapEndianess;
    std::uint32_t peerMajor, peerMinor;
    int busNumber;
    std::uint32_t slotNumber;
    std::uint64_t bridgeMmioPhysical, bridgeSdramPhysical;
    std::uint64_t mmioPhysical, sdramPhysical, xioPhysical;
    std::uint32_t mmioLength, sdramLength, xioLength;
    // Each window is a physical, kernel and length triple, the shape that halGetMMIOInfo,
    // halGetSDRAMInfo and halGetXIOInfo return. With mapSdram 0 the SDRAM is mapped only on
    // demand, so sdramKernel may have no mapping before halMapSDRAM.
    std::uint8_t* mmioKernel;
    std::uint8_t* sdramKernel;
    std::uint8_t* xioKernel;
    std::uint32_t interruptVector, interruptLevel;
    std::uint64_t interruptAffinity;
    bool interruptLatched;
    std::uint32_t interruptLine;
    std::uint32_t bridgeAccessAddress;
    k::Interrupt* interrupt;
    k::Dpc dpc;
    std::uint32_t dspNumber;
    void* functionalDevice;
    void* physicalDevice;
    k::DmaAdapter* adapter;
    std::uint32_t mapRegisters;
    std::int32_t sdramMapCount;
    // Serialises halMapSDRAM/halUnmapSDRAM (a synchronization event used as
    // a passive-level lock).
    k::Event sdramMapLock;
    std::uint32_t mapSdram;
    std::uint32_t systemBaseAddress;
    std::uint32_t tm32Apert1Lo, tm32Apert1Hi, tm32DramOffset, tm32DramLen, tm32DramCLimitOffset, tm32StartOffset;
    std::uint32_t startAddress;
    std::uint8_t pciConfig[64];
    std::string parametersPath;
    // Spin bound of the interrupt routine's wait for the DSP flag.
    std::uint32_t claimSpinLimit;
    // Atomic, so it can be updated and read without holding any lock.
    std::atomic<std::uint64_t> claimTimeouts;
};

// The trailing space pads the tag to four characters.
inline constexpr std::uint32_t kHalTag = fourCC("HAL ");

// Takes the parameters by const reference and returns the new object through *object.
TMStatus halCreate(const HalParameters& parameters, HalObject** object);
TMStatus halDestroy(HalObject* hal);
TMStatus halReset(HalObject* hal);
TMStatus halSetPeerVersion(HalObject* hal, std::uint32_t major, std::uint32_t minor);
TMStatus halGetPeerVersion(HalObject* hal, std::uint32_t* major, std::uint32_t* minor);
TMStatus halSetStartAddress(HalObject* hal, std::uint32_t address);
TMStatus halSwapEndianess(HalObject* hal, std::uint32_t flag);
TMStatus halGetEndianess(HalObject* hal, std::uint32_t* flag);
// sharedAddress/sharedSize: DSP-side address and size of SharedData.
TMStatus halStartDSP(HalObject* hal, std::uint64_t sharedAddress, std::uint32_t sharedSize);
// Takes the same SharedData address and size as halStartDSP, plus a second address and size for
// memory.
TMStatus halPostInitialize(HalObject* hal, std::uint64_t sharedAddress, std::uint32_t sharedSize,
                           std::uint64_t memoryAddress, std::uint32_t memorySize);
TMStatus halStopDSP(HalObject* hal);
TMStatus halResetDSP(HalObject* hal);
TMStatus halGetMMIOInfo(HalObject* hal, std::uint64_t* physical, void** kernel, std::uint32_t* length);
TMStatus halGetSDRAMInfo(HalObject* hal, std::uint64_t* physical, void** kernel, std::uint32_t* length);
TMStatus halGetXIOInfo(HalObject* hal, std::uint64_t* physical, void** kernel, std::uint32_t* length);
TMStatus halGetTMPCIInfo(HalObject* hal, std::uint32_t* deviceVendor, std::uint32_t* subsystem, std::uint32_t* classRevision);
TMStatus halGetBridgePCIInfo(HalObject* hal, std::uint32_t* deviceVendor, std::uint32_t* subsystem, std::uint32_t* classRevision);
TMStatus halInstallHandler(HalObject* hal, HalHandler handler, void* context);
TMStatus halRemoveHandler(HalObject* hal);
TMStatus halGenerateInterrupt(HalObject* hal);
std::uint32_t halAccess32(HalObject* hal, std::uint32_t value);
// Every word shared with the DSP goes through these, in sequentially
// consistent order and the DSP's byte order.
std::uint32_t halSharedRead(HalObject* hal, const volatile std::uint32_t* word);
// The memory manager publishes each MemoryShared slot through this, one word at a time.
void halSharedWrite(HalObject* hal, volatile std::uint32_t* word, std::uint32_t value);
bool halAllocateBusMasterChannel(HalObject* hal, PageTableRecord* record, k::ExecutionRoutine routine);
void halFreeBusMasterChannel(HalObject* hal, PageTableRecord* record);
// Serialised with halUnmapSDRAM by sdramMapLock; needed only when mapSdram is 0.
TMStatus halMapSDRAM(HalObject* hal);
TMStatus halUnmapSDRAM(HalObject* hal);
std::uint64_t halTranslateTargetPhysicalAddress(HalObject* hal, std::uint64_t physical);
void halDumpObject(HalObject* hal);
void halDumpTM32Registers(HalObject* hal);

// The interrupt service routine and the DPC.
bool halHardwareInterruptHandler(k::Interrupt* interrupt, void* context);
void halDeferredHandler(k::Dpc* dpc, void* context, void* arg1, void* arg2);

// Bridge configuration.
struct BridgeFound {
    std::uint32_t accessAddress = 0;
    std::uint32_t sdram = 0, mmio = 0;
    std::uint32_t classRevision = 0, subsystem = 0;
};
// bus, slot, systemBaseAddress and interruptLine share their names with HalParameters fields; the
// table is passed together with its entry count.
bool ConfigureBridge(int bus, std::uint32_t slot, std::uint32_t systemBaseAddress, std::uint32_t interruptLine,
                     const PciTableEntry* table, std::size_t tableSize, BridgeFound* found);
void RestoreBridge(HalObject* hal);

}  // namespace varnholt
