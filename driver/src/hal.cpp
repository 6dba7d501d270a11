/*
 * Drives one DSP board on PCI, either directly or behind a PCI bridge. halCreate builds a
 * HalObject in tagged memory, maps the MMIO, optional XIO and optional SDRAM windows, connects a
 * shared interrupt with a DPC and obtains a DMA adapter, and halDestroy undoes these in reverse.
 * halPostInitialize widens the stored TM32 aperture that halStartDSP later rounds and programs
 * while the core is held stopped. Interrupts flow from halHardwareInterruptHandler, which claims a
 * pair of shared flag words against the DSP and queues the DPC, to halDeferredHandler, which calls
 * the client handler installed under handlerLock. The bridge helpers reach the device's
 * configuration space through an address and data register pair on the bridge.
 */
#include "hal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace varnholt {

namespace {

// The two top bits of TM32_CTL select stop or run; setCoreRun replaces only these bits with
// kCtlStop or kCtlRun.
constexpr std::uint32_t kCtlRunMask = 0xC0000000u;
constexpr std::uint32_t kCtlStop = 0x40000000u;
constexpr std::uint32_t kCtlRun = 0x80000000u;

// The offset is a byte offset into the kernel mapping of the MMIO window, which halCreate requires
// before an object exists.
volatile std::uint32_t* reg(HalObject* hal, std::uint32_t offset) {
    return reinterpret_cast<volatile std::uint32_t*>(hal->mmioKernel + offset);
}
std::uint32_t readMmio(HalObject* hal, std::uint32_t offset) { return k::readRegister32(reg(hal, offset)); }
void writeMmio(HalObject* hal, std::uint32_t offset, std::uint32_t value) { k::writeRegister32(reg(hal, offset), value); }

// Read-modify-write that keeps the other control bits, e.g. ctl 0x80001234 with kCtlStop gives
// 0x40001234.
void setCoreRun(HalObject* hal, std::uint32_t bits) {
    std::uint32_t ctl = readMmio(hal, mmio::TM32_CTL);
    writeMmio(hal, mmio::TM32_CTL, (ctl & ~kCtlRunMask) | bits);
}

// The TMStatus entry points that take an existing object call this first and return
// statusInvalidHandle when the header tag check fails, tracing the operation name.
bool valid(HalObject* hal, const char* operation) {
    if (objectValidate(hal, kHalTag)) return true;
    VARNHOLT_TRACE(kTraceFail, "tmman:%s:objectValidate:FAIL\n", operation);
    return false;
}

// The first value start + n * step (n >= 0) that is at least `need`; none
// when it lies at or above 2^32.
bool firstMultipleAtLeast(std::uint64_t start, std::uint64_t step, std::uint64_t need, std::uint32_t* out) {
    std::uint64_t v = start;
    // Rounds the distance up to whole steps, e.g. start 0x10000, step 0x10000, need 0x25001:
    // 0x15001 + 0xFFFF = 0x25000, divided gives 2 steps, so v = 0x30000. When need is at or below
    // start, start itself is returned.
    if (need > start) v = start + (need - start + step - 1) / step * step;
    // The result goes into a 32-bit register, so a window that would have to end at or above 2^32
    // is reported as not fitting.
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// Destroys the four members halCreate built with placement new, in reverse order of construction,
// then frees the memory. Mappings, the interrupt, the DPC and the adapter must be released by the
// caller before this.
void freeObject(HalObject* hal) {
    hal->parametersPath.~basic_string();
    hal->claimTimeouts.~atomic();
    hal->sdramMapLock.~Event();
    hal->handlerLock.~SpinLock();
    objectFree(hal);
}

}  // namespace

std::uint32_t halAccess32(HalObject* hal, std::uint32_t value) {
    // Any nonzero swapEndianess reverses the bytes, e.g. 0x11223344 becomes 0x44332211; the swap
    // is its own inverse, so reads and writes use the same call.
    return hal->swapEndianess ? __builtin_bswap32(value) : value;
}

std::uint32_t halSharedRead(HalObject* hal, const volatile std::uint32_t* word) {
    // std::atomic_ref needs a non-volatile object, so volatile is cast away; the load is
    // sequentially consistent and the swap is applied after it.
    auto* w = const_cast<std::uint32_t*>(word);
    return halAccess32(hal, std::atomic_ref(*w).load(std::memory_order_seq_cst));
}

void halSharedWrite(HalObject* hal, volatile std::uint32_t* word, std::uint32_t value) {
    auto* w = const_cast<std::uint32_t*>(word);
    // Swaps first, then stores, so the shared word holds the byte order selected by
    // halSwapEndianess.
    std::atomic_ref(*w).store(halAccess32(hal, value), std::memory_order_seq_cst);
}

TMStatus halCreate(const HalParameters& p, HalObject** object) {
    void* raw = objectAllocate(sizeof(HalObject), kHalTag);
    if (!raw) {
        VARNHOLT_TRACE(kTraceFail, "tmman:halCreate:objectAllocate:FAIL\n");
        return statusObjectAllocFail;
    }
    // The header stays as objectAllocate set it; the rest is built in place.
    auto* hal = static_cast<HalObject*>(raw);
    // objectAllocate returns raw memory, so members with constructors are built here in place; a
    // member added here must also be destroyed in freeObject.
    new (&hal->handlerLock) k::SpinLock;
    new (&hal->claimTimeouts) std::atomic<std::uint64_t>(0);
    new (&hal->sdramMapLock) k::Event(k::EventKind::Synchronization, true);
    new (&hal->parametersPath) std::string(p.parametersPath);
    hal->behindBridge = p.behindBridge;
    hal->tmDeviceVendorId = p.tmDeviceVendorId;
    hal->tmSubsystemId = p.tmSubsystemId;
    hal->tmClassRevisionId = p.tmClassRevisionId;
    hal->bridgeDeviceVendorId = p.bridgeDeviceVendorId;
    hal->bridgeSubsystemId = p.bridgeSubsystemId;
    hal->bridgeClassRevisionId = p.bridgeClassRevisionId;
    hal->selfInterrupt = p.pciInterruptNumber;
    hal->peerInterrupt = p.mmioInterruptNumber;
    hal->halShared = static_cast<volatile std::uint32_t*>(p.halShared);
    hal->busNumber = p.busNumber;
    hal->slotNumber = p.slotNumber;
    hal->mmioPhysical = p.mmioPhysical;
    hal->mmioLength = p.mmioLength;
    hal->sdramPhysical = p.sdramPhysical;
    hal->sdramLength = p.sdramLength;
    hal->xioPhysical = p.xioPhysical;
    hal->xioLength = p.xioLength;
    hal->interruptVector = p.interruptVector;
    hal->interruptLevel = p.interruptLevel;
    hal->interruptAffinity = p.interruptAffinity;
    hal->interruptLatched = p.interruptLatched;
    hal->interruptLine = p.interruptLine;
    hal->bridgeAccessAddress = p.bridgeAccessAddress;
    hal->dspNumber = p.dspNumber;
    hal->functionalDevice = p.functionalDevice;
    hal->physicalDevice = p.physicalDevice;
    hal->mapSdram = p.mapSdram;
    hal->tm32DramOffset = p.tm32DramOffset;
    hal->tm32DramLen = p.tm32DramLen;
    hal->tm32DramCLimitOffset = p.tm32DramCLimitOffset;
    hal->tm32StartOffset = p.tm32StartOffset;
    hal->tm32Apert1Lo = p.tm32Apert1Lo;
    hal->tm32Apert1Hi = p.tm32Apert1Hi;
    std::memcpy(hal->pciConfig, p.pciConfig, sizeof hal->pciConfig);
    // Bounds the interrupt handler's wait on the DSP's flag to 2^20 = 1,048,576 polls over the
    // whole claim, not per retry.
    hal->claimSpinLimit = 1u << 20;

    hal->mmioKernel = static_cast<std::uint8_t*>(k::mapIoSpace(hal->mmioPhysical, hal->mmioLength, false));
    // The MMIO window is mandatory: without it no register can be reached, so creation fails.
    if (!hal->mmioKernel) {
        VARNHOLT_TRACE(kTraceFail, "tmman:halCreate:MmMapIoSpace:MMIO:Phys[0x%x:%x]:Len[0x%x]:FAIL\n",
                       unsigned(hal->mmioPhysical >> 32), unsigned(hal->mmioPhysical), hal->mmioLength);
        freeObject(hal);
        return statusHalCreateFail;
    }
    // A zero XIO length skips the mapping and zeroes the physical address, so halGetXIOInfo
    // reports an empty window.
    if (hal->xioLength) {
        hal->xioKernel = static_cast<std::uint8_t*>(k::mapIoSpace(hal->xioPhysical, hal->xioLength, false));
        if (!hal->xioKernel) {
            VARNHOLT_TRACE(kTraceFail, "tmman:halCreate:MmMapIoSpace:XIO:Phys[0x%x:%x]:Len[0x%x]:FAIL\n",
                           unsigned(hal->xioPhysical >> 32), unsigned(hal->xioPhysical), hal->xioLength);
            k::unmapIoSpace(hal->mmioKernel, hal->mmioLength);
            freeObject(hal);
            return statusHalCreateFail;
        }
    } else {
        hal->xioPhysical = 0;
        hal->xioKernel = nullptr;
    }
    // Shared by the later failure paths: unmaps SDRAM and XIO only when their kernel pointers are
    // set, and MMIO always.
    auto undoMappings = [&] {
        if (hal->sdramKernel) k::unmapIoSpace(hal->sdramKernel, hal->sdramLength);
        if (hal->xioKernel) k::unmapIoSpace(hal->xioKernel, hal->xioLength);
        k::unmapIoSpace(hal->mmioKernel, hal->mmioLength);
    };
    // With MapSDRAM 0 the SDRAM is mapped on demand by halMapSDRAM.
    if (hal->mapSdram) {
        hal->sdramKernel = static_cast<std::uint8_t*>(k::mapIoSpace(hal->sdramPhysical, hal->sdramLength, false));
        if (!hal->sdramKernel) {
            VARNHOLT_TRACE(kTraceFail, "tmman:halCreate:MmMapIoSpace:SDRAM:Phys[0x%x:%x]:Len[0x%x]:FAIL\n",
                           unsigned(hal->sdramPhysical >> 32), unsigned(hal->sdramPhysical), hal->sdramLength);
            undoMappings();
            freeObject(hal);
            return statusHalCreateFail;
        }
    }

    // The mappings above used the bridge-side addresses from the parameters; from here on
    // mmioPhysical and sdramPhysical hold the device-side addresses, with the bridge-side ones
    // kept for halMapSDRAM and the TM32 registers getting the device-side SDRAM base.
    if (hal->behindBridge) {
        hal->bridgeMmioPhysical = hal->mmioPhysical;
        hal->bridgeSdramPhysical = hal->sdramPhysical;
        hal->systemBaseAddress = p.systemBaseAddress;
        hal->mmioPhysical = p.tmMmioBehind;
        hal->sdramPhysical = p.tmSdramBehind;
    } else {
        hal->systemBaseAddress = 0;
    }

    // Cleared before the interrupt is connected, so a status bit left from before is not taken by
    // the handler as a new interrupt.
    writeMmio(hal, mmio::HOST_STATUS, 0);
    // The DPC is initialized before the interrupt is connected because the hardware handler queues
    // it on every interrupt it accepts.
    hal->dpc.initialize(halDeferredHandler, hal);
    k::InterruptParams ip;
    ip.vector = hal->interruptVector;
    ip.irql = static_cast<k::Irql>(hal->interruptLevel);
    ip.synchronizeIrql = ip.irql;
    ip.latched = hal->interruptLatched;
    // The line is shared, which is why the handler returns false for interrupts whose status shows
    // they are not its own.
    ip.shared = true;
    ip.affinity = hal->interruptAffinity;
    k::Status st = k::connectInterrupt(halHardwareInterruptHandler, hal, ip, &hal->interrupt);
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:halCreate:IoConnectInterrupt:FAIL[%x]\n", st);
        undoMappings();
        freeObject(hal);
        return statusHalCreateFail;
    }
    k::DmaDescription dd;
    dd.master = true;
    dd.scatterGather = true;
    dd.dma32 = true;
    dd.ignoreCount = true;
    // Each transfer is limited to 0x800000 bytes, 8 MiB, with 32-bit scatter-gather bus mastering.
    dd.maximumLength = 0x800000;
    hal->adapter = k::getDmaAdapter(dd, &hal->mapRegisters);
    if (!hal->adapter) {
        VARNHOLT_TRACE(kTraceFail, "tmman:halCreate:HalGetAdapter:FAIL\n");
        // Undoes the interrupt in reverse: disconnect so no new DPC is queued, remove the DPC,
        // then flush so none still queued runs against freed memory.
        k::disconnectInterrupt(hal->interrupt);
        hal->dpc.remove();
        k::flushQueuedDpcs();
        undoMappings();
        freeObject(hal);
        return statusHalCreateFail;
    }
    halDumpObject(hal);
    *object = hal;
    return statusSuccess;
}

TMStatus halDestroy(HalObject* hal) {
    if (!valid(hal, "halDestroy")) return statusInvalidHandle;
    // Same teardown order as halCreate's last failure path: interrupt, DPC, flush, adapter,
    // mappings, then the memory.
    k::disconnectInterrupt(hal->interrupt);
    // No DPC of this object may run once it is freed.
    hal->dpc.remove();
    k::flushQueuedDpcs();
    k::putDmaAdapter(hal->adapter);
    if (hal->xioKernel) k::unmapIoSpace(hal->xioKernel, hal->xioLength);
    if (hal->sdramKernel) k::unmapIoSpace(hal->sdramKernel, hal->sdramLength);
    k::unmapIoSpace(hal->mmioKernel, hal->mmioLength);
    freeObject(hal);
    return statusSuccess;
}

TMStatus halReset(HalObject* hal) {
    if (!valid(hal, "halReset")) return statusInvalidHandle;
    // Word 0 is the host's claim flag and word 1 the DSP's, as used by the interrupt handler; zero
    // reads the same in either byte order.
    halSharedWrite(hal, &hal->halShared[0], 0);
    halSharedWrite(hal, &hal->halShared[1], 0);
    return statusSuccess;
}

TMStatus halSetPeerVersion(HalObject* hal, std::uint32_t major, std::uint32_t minor) {
    if (!valid(hal, "halSetPeerVersion")) return statusInvalidHandle;
    hal->peerMajor = major;
    hal->peerMinor = minor;
    return statusSuccess;
}

TMStatus halGetPeerVersion(HalObject* hal, std::uint32_t* major, std::uint32_t* minor) {
    if (!valid(hal, "halGetPeerVersion")) return statusInvalidHandle;
    *major = hal->peerMajor;
    *minor = hal->peerMinor;
    return statusSuccess;
}

TMStatus halSetStartAddress(HalObject* hal, std::uint32_t address) {
    if (!valid(hal, "halSetStartAddress")) return statusInvalidHandle;
    hal->startAddress = address;
    return statusSuccess;
}

TMStatus halSwapEndianess(HalObject* hal, std::uint32_t flag) {
    if (!valid(hal, "halSwapEndianess")) return statusInvalidHandle;
    VARNHOLT_TRACE(kTraceInfo, "tmman:halSwapEndianess:Swapping[%x]\n", flag);
    // The flag is stored as given; halAccess32 treats any nonzero value as swap.
    hal->swapEndianess = flag;
    return statusSuccess;
}

TMStatus halGetEndianess(HalObject* hal, std::uint32_t* flag) {
    if (!valid(hal, "halGetEndianess")) return statusInvalidHandle;
    *flag = hal->swapEndianess;
    return statusSuccess;
}

TMStatus halStartDSP(HalObject* hal, std::uint64_t sharedAddress, std::uint32_t sharedSize) {
    if (!valid(hal, "halStartDSP")) return statusInvalidHandle;
    // Default C limit sits 0x10000 below the end of the DSP DRAM window, e.g. length 0x800000
    // gives 0x7F0000; the registry value TM32DramCLimitOffset overrides it.
    hal->tm32DramCLimitOffset = hal->tm32DramLen - 0x10000;
    // Lo defaults to 0xFFFFFFFF and Hi to 0 so that, when the registry has no value, std::min and
    // std::max leave the stored bounds deciding.
    std::uint32_t regApert1Hi = 0, regApert1Lo = 0xFFFFFFFF, regPciBaseHi = 0, regPciBaseLo = 0xFFFFFFFF;
    char keyPath[512];
    // The key is the parameters path with \Device and the DSP number appended; snprintf truncates
    // past 511 characters.
    std::snprintf(keyPath, sizeof keyPath, "%s\\Device%u", hal->parametersPath.c_str(), hal->dspNumber);
    k::RegistryKey key = 0;
    if (registryOpenKey(keyPath, &key) == k::kSuccess) {
        registryReadDword(key, "TM32DramCLimitOffset", &hal->tm32DramCLimitOffset);
        registryReadDword(key, "TM32Apert1Hi", &regApert1Hi);
        registryReadDword(key, "TM32Apert1Lo", &regApert1Lo);
        registryReadDword(key, "TM32PCIBaseHi", &regPciBaseHi);
        registryReadDword(key, "TM32PCIBaseLo", &regPciBaseLo);
        registryCloseKey(key);
    } else {
        VARNHOLT_TRACE(kTraceFail, "tmman:halStartDSP:registryOpenKey[%s]:FAIL\n", keyPath);
    }

    // The apertures are computed before the core is touched, so that a
    // start that cannot fit them leaves the DSP as it was.
    const std::uint64_t sharedEnd = sharedAddress + sharedSize;
    // The lower of the stored and registry low bounds, rounded down to 64 KiB, e.g. 0x12345678
    // gives 0x12340000.
    const std::uint32_t apert1Lo = std::min(hal->tm32Apert1Lo, regApert1Lo) & 0xFFFF0000u;
    // The high bound must cover the end of the shared area and both configured highs, and lie
    // above the low bound.
    std::uint64_t need = std::max({sharedEnd, std::uint64_t(hal->tm32Apert1Hi), std::uint64_t(regApert1Hi),
                                   std::uint64_t(apert1Lo) + 1});
    std::uint32_t apert1Hi;
    // Walks up from the stored high bound rounded to 64 KiB in 64 KiB steps, e.g. stored high
    // 0x12380000, shared end 0x12391000, low 0x12340000: need 0x12391000, 0x11000 rounds up to two
    // steps, giving 0x123A0000.
    const bool apertFits = firstMultipleAtLeast(hal->tm32Apert1Hi & 0xFFFF0000u, 0x10000, need, &apert1Hi);
    // The PCI low bound takes the stored aperture low bound with the registry PCI base low and
    // rounds down to 1 MiB.
    const std::uint32_t pciLo = std::min(hal->tm32Apert1Lo, regPciBaseLo) & 0xFFF00000u;
    need = std::max({sharedEnd, std::uint64_t(regPciBaseHi), std::uint64_t(pciLo) + 1});
    std::uint32_t pciHi;
    // Walks up from the registry PCI base high rounded to 1 MiB in 2 MiB steps, e.g. start 0 and
    // need 0x12391000 give 0x12400000.
    const bool pciFits = firstMultipleAtLeast(regPciBaseHi & 0xFFF00000u, 0x200000, need, &pciHi);
    if (!apertFits || !pciFits) {
        // Names TM32_APERT1 whenever the aperture does not fit, even if the PCI window does not
        // fit either.
        VARNHOLT_TRACE(kTraceFail, "tmman:halStartDSP:%s:NO WINDOW BELOW 4GB:FAIL\n",
                       apertFits ? "PCI_BASE1" : "TM32_APERT1");
        return statusHalStartFail;
    }

    // The window registers are rewritten only while the core is held stopped, and it is released
    // with kCtlRun after they are all written.
    setCoreRun(hal, kCtlStop);
    writeMmio(hal, mmio::INT_DSP_2, 0xFFFFFFFF);
    writeMmio(hal, mmio::INT_DSP_3, 0);
    // Only the low 32 bits of the device-side SDRAM base are used; the DRAM window runs from base
    // + offset to base + offset + length, with the C limit inside it.
    const auto sdram = static_cast<std::uint32_t>(hal->sdramPhysical);
    writeMmio(hal, mmio::TM32_DRAM_LO, sdram + hal->tm32DramOffset);
    writeMmio(hal, mmio::TM32_DRAM_HI, sdram + hal->tm32DramOffset + hal->tm32DramLen);
    writeMmio(hal, mmio::TM32_DRAM_CLIMIT, sdram + hal->tm32DramOffset + hal->tm32DramCLimitOffset);
    writeMmio(hal, mmio::TM32_START_ADR, hal->startAddress);
    writeMmio(hal, mmio::TM32_APERT1_LO, apert1Lo);
    writeMmio(hal, mmio::TM32_APERT1_HI, apert1Hi);
    writeMmio(hal, mmio::PCI_BASE1_LO, pciLo);
    writeMmio(hal, mmio::PCI_BASE1_HI, pciHi);
    halDumpTM32Registers(hal);
    setCoreRun(hal, kCtlRun);
    return statusSuccess;
}

TMStatus halPostInitialize(HalObject* hal, std::uint64_t sharedAddress, std::uint32_t sharedSize,
                           std::uint64_t memoryAddress, std::uint32_t memorySize) {
    if (!valid(hal, "halPostInitialize")) return statusInvalidHandle;
    // The aperture grows to take in the shared area and the memory area and never shrinks; the low
    // bound is stored unrounded, as halStartDSP rounds it.
    std::uint64_t lo = std::min({std::uint64_t(hal->tm32Apert1Lo), sharedAddress, memoryAddress});
    // The last term keeps the window at least 1 MiB above the 64 KiB-rounded low bound, e.g. low
    // 0x10008000, shared end 0x10009000, memory end 0x10300000 and stored high 0 give high
    // 0x10300000.
    std::uint64_t hi = std::max({std::uint64_t(hal->tm32Apert1Hi), sharedAddress + sharedSize,
                                 memoryAddress + memorySize, std::uint64_t((lo & ~std::uint64_t(0xFFFF)) + 0x100000)});
    hal->tm32Apert1Lo = static_cast<std::uint32_t>(lo);
    // Clamped to 0xFFFFFFFF so a region ending at or above 4 GiB does not wrap in the 32-bit
    // field.
    hal->tm32Apert1Hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, 0xFFFFFFFF));
    VARNHOLT_TRACE(kTraceInfo, "%s:halPostInitialize() TM32=%d SharedAddress PHYS LO=%08x HI=%08x SIZE=%08x\n",
                   "tmman", hal->dspNumber, hal->tm32Apert1Lo, hal->tm32Apert1Hi, sharedSize);
    return statusSuccess;
}

TMStatus halStopDSP(HalObject* hal) {
    if (!valid(hal, "halStopDSP")) return statusInvalidHandle;
    // The core is stopped before the reset so it is not running while its configuration is
    // rewritten.
    setCoreRun(hal, kCtlStop);
    return halResetDSP(hal);
}

TMStatus halResetDSP(HalObject* hal) {
    if (!valid(hal, "halResetDSP")) return statusInvalidHandle;
    writeMmio(hal, mmio::RESET, 5);
    // A failed wait is only traced; the reset goes on.
    if (k::delayExecution(50) != k::kSuccess) VARNHOLT_TRACE(kTraceFail, "tmman:halResetDSP:Error: Wait failed!!\n");
    // Writes back a dword from the PCI configuration snapshot copied from the parameters at
    // creation, at the same offset.
    auto restore = [&](std::uint32_t offset) {
        std::uint32_t v;
        std::memcpy(&v, hal->pciConfig + offset, 4);
        VARNHOLT_TRACE(kTraceInfo, "halResetDSP:PCI WRITE  @ %02x = %08x\n", offset, v);
        pciWriteConfigDword(hal->busNumber, hal->slotNumber, v, offset);
    };
    // Restores the header from 0x0C through the base address registers to 0x38, then 0x3C, and the
    // command register at 0x04 last, so decoding is turned on only after the addresses are back.
    for (std::uint32_t offset = 0x0C; offset <= 0x38; offset += 4) restore(offset);
    restore(0x3C);
    restore(0x04);
    // A device behind a bridge also needs the bridge windows and its own header rewritten through
    // the bridge.
    if (hal->behindBridge) RestoreBridge(hal);
    writeMmio(hal, mmio::RESET, 2);
    return statusSuccess;
}

TMStatus halGetMMIOInfo(HalObject* hal, std::uint64_t* physical, void** kernel, std::uint32_t* length) {
    if (!valid(hal, "halGetMMIOInfo")) return statusInvalidHandle;
    *physical = hal->mmioPhysical;
    *kernel = hal->mmioKernel;
    *length = hal->mmioLength;
    return statusSuccess;
}

TMStatus halGetSDRAMInfo(HalObject* hal, std::uint64_t* physical, void** kernel, std::uint32_t* length) {
    if (!valid(hal, "halGetSDRAMInfo")) return statusInvalidHandle;
    *physical = hal->sdramPhysical + hal->tm32DramOffset;
    *kernel = hal->sdramKernel ? hal->sdramKernel + hal->tm32DramOffset : nullptr;
    *length = hal->tm32DramLen;
    return statusSuccess;
}

TMStatus halGetXIOInfo(HalObject* hal, std::uint64_t* physical, void** kernel, std::uint32_t* length) {
    if (!valid(hal, "halGetXIOInfo")) return statusInvalidHandle;
    *physical = hal->xioPhysical;
    *kernel = hal->xioKernel;
    *length = hal->xioLength;
    return statusSuccess;
}

TMStatus halGetTMPCIInfo(HalObject* hal, std::uint32_t* dv, std::uint32_t* ss, std::uint32_t* cr) {
    if (!valid(hal, "halGetTMPCIInfo")) return statusInvalidHandle;
    *dv = hal->tmDeviceVendorId;
    *ss = hal->tmSubsystemId;
    *cr = hal->tmClassRevisionId;
    return statusSuccess;
}

TMStatus halGetBridgePCIInfo(HalObject* hal, std::uint32_t* dv, std::uint32_t* ss, std::uint32_t* cr) {
    if (!valid(hal, "halGetBridgePCIInfo")) return statusInvalidHandle;
    *dv = hal->bridgeDeviceVendorId;
    *ss = hal->bridgeSubsystemId;
    *cr = hal->bridgeClassRevisionId;
    return statusSuccess;
}

TMStatus halInstallHandler(HalObject* hal, HalHandler handler, void* context) {
    if (!valid(hal, "halInstallHandler")) return statusInvalidHandle;
    // Handler and context are changed together under the lock, so the DPC never reads a handler
    // with another handler's context.
    k::Irql old = hal->handlerLock.acquire();
    hal->handler = handler;
    hal->handlerContext = context;
    hal->handlerLock.release(old);
    return statusSuccess;
}

TMStatus halRemoveHandler(HalObject* hal) {
    if (!valid(hal, "halRemoveHandler")) return statusInvalidHandle;
    k::Irql old = hal->handlerLock.acquire();
    hal->handler = nullptr;
    hal->handlerContext = nullptr;
    hal->handlerLock.release(old);
    // A DPC that already took the handler finishes before its owner goes.
    if (k::currentIrql() == k::kPassiveLevel) k::flushQueuedDpcs();
    return statusSuccess;
}

TMStatus halGenerateInterrupt(HalObject* hal) {
    if (!valid(hal, "halGenerateInterrupt")) return statusInvalidHandle;
    // Raises the peer's bit, e.g. peerInterrupt 3 writes 0x8.
    writeMmio(hal, mmio::INT_DSP, 1u << hal->peerInterrupt);
    return statusSuccess;
}

bool halAllocateBusMasterChannel(HalObject* hal, PageTableRecord* record, k::ExecutionRoutine routine) {
    // The channel is requested at dispatch level, and the caller's level is restored whatever the
    // result.
    k::Irql old = k::raiseIrql(k::kDispatchLevel);
    k::Status st = hal->adapter->allocateChannel(record->mapRegisterCount, std::move(routine));
    k::lowerIrql(old);
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:halAllocateBusMasterChannel:IoAllocateAdapterChannel:FAIL[%x]\n", st);
        return false;
    }
    return true;
}

void halFreeBusMasterChannel(HalObject* hal, PageTableRecord* record) {
    k::Irql old = k::raiseIrql(k::kDispatchLevel);
    hal->adapter->freeMapRegisters(record->mapRegisterBase, record->mapRegisterCount);
    k::lowerIrql(old);
}

TMStatus halMapSDRAM(HalObject* hal) {
    if (!valid(hal, "halMapSDRAM")) return statusInvalidHandle;
    // With mapSdram set, halCreate mapped SDRAM for the object's lifetime, so mapping and
    // unmapping here do nothing.
    if (hal->mapSdram) return statusSuccess;
    // Clients map from their own threads: a count alone would tell a second
    // client the SDRAM is mapped while the first is still mapping it, and
    // let the last unmap race a new first map.
    hal->sdramMapLock.wait();
    TMStatus status = statusSuccess;
    // Only the first mapper maps; on failure the count is stepped back so the next caller tries
    // again.
    if (k::interlockedIncrement(&hal->sdramMapCount) == 1) {
        hal->sdramKernel = static_cast<std::uint8_t*>(k::mapIoSpace(
            hal->behindBridge ? hal->bridgeSdramPhysical : hal->sdramPhysical, hal->sdramLength, false));
        if (!hal->sdramKernel) {
            VARNHOLT_TRACE(kTraceFail, "tmman:halMapSDRAM:halMapAdapterMemory:SDRAM:FAIL\n");
            k::interlockedDecrement(&hal->sdramMapCount);
            status = statusHalCreateFail;
        }
    }
    hal->sdramMapLock.set();
    return status;
}

TMStatus halUnmapSDRAM(HalObject* hal) {
    if (!valid(hal, "halUnmapSDRAM")) return statusInvalidHandle;
    if (hal->mapSdram) return statusSuccess;
    hal->sdramMapLock.wait();
    // The count check makes an unbalanced unmap a no-op; the last unmap clears the pointer so
    // halGetSDRAMInfo reports null.
    if (hal->sdramMapCount > 0 && k::interlockedDecrement(&hal->sdramMapCount) == 0) {
        k::unmapIoSpace(hal->sdramKernel, hal->sdramLength);
        hal->sdramKernel = nullptr;
    }
    hal->sdramMapLock.set();
    return statusSuccess;
}

std::uint64_t halTranslateTargetPhysicalAddress(HalObject* hal, std::uint64_t physical) {
    // systemBaseAddress is zero unless the device is behind a bridge, so the address passes
    // through unchanged otherwise.
    return physical + hal->systemBaseAddress;
}

void halDumpObject(HalObject* hal) {
    if (!traceLevelEnabled(kTraceInfo)) return;
    tracePrintf("[TMDeviceVendorID:%x]\n", hal->tmDeviceVendorId);
    tracePrintf("[TMSubsystemID:%x]\n", hal->tmSubsystemId);
    tracePrintf("[TMClassRevisionID:%x]\n", hal->tmClassRevisionId);
    tracePrintf("[BridgeDeviceVendorID:%x]\n", hal->bridgeDeviceVendorId);
    tracePrintf("[BridgeSubsystemID:%x]\n", hal->bridgeSubsystemId);
    tracePrintf("[BridgeClassRevisionID:%x]\n", hal->bridgeClassRevisionId);
    tracePrintf("[SelfInterrupt:%x]\n[PeerInterrupt:%x]\n", hal->selfInterrupt, hal->peerInterrupt);
    tracePrintf("[BusNumber:%x]\n[SlotNumber:%x]\n", unsigned(hal->busNumber), hal->slotNumber);
    tracePrintf("[MMIO:Phys:%x:Kernel:%p:Len:%x]\n", unsigned(hal->mmioPhysical), static_cast<void*>(hal->mmioKernel),
                hal->mmioLength);
    tracePrintf("[SDRAM:Phys:%x:Kernel:%p:Len:%x]\n", unsigned(hal->sdramPhysical),
                static_cast<void*>(hal->sdramKernel), hal->sdramLength);
    tracePrintf("[XIO:Phys:%x:Kernel:%p:Len:%x]\n", unsigned(hal->xioPhysical), static_cast<void*>(hal->xioKernel),
                hal->xioLength);
    tracePrintf("[InterruptLine:%x]\n[SystemBaseAddress:%x]\n", hal->interruptLine, hal->systemBaseAddress);
}

void halDumpTM32Registers(HalObject* hal) {
    if (!traceLevelEnabled(kTraceInfo)) return;
    struct Row {
        const char* text;
        std::uint32_t offset;
    };
    // Each row pairs a format with a register offset; the register's current value is read and
    // printed with it.
    static const Row rows[] = {
        {"TM32_CTL:         @ %08x = %08x\n", mmio::TM32_CTL},
        {"TM32_DRAM_LO:     @ %08x = %08x\n", mmio::TM32_DRAM_LO},
        {"TM32_DRAM_HI:     @ %08x = %08x\n", mmio::TM32_DRAM_HI},
        {"TM32_DRAM_CLIMIT: @ %08x = %08x\n", mmio::TM32_DRAM_CLIMIT},
        {"TM32_APERT1_LO:   @ %08x = %08x\n", mmio::TM32_APERT1_LO},
        {"TM32_APERT1_HI:   @ %08x = %08x\n", mmio::TM32_APERT1_HI},
        {"TM32_START_ADR:   @ %08x = %08x\n", mmio::TM32_START_ADR},
        {"TM32_PC:          @ %08x = %08x\n", mmio::TM32_PC},
        {"PCI_BASE1_LO:     @ %08x = %08x\n", mmio::PCI_BASE1_LO},
        {"PCI_BASE1_HI:     @ %08x = %08x\n", mmio::PCI_BASE1_HI},
    };
    for (const Row& r : rows) tracePrintf(r.text, r.offset, readMmio(hal, r.offset));
}

bool halHardwareInterruptHandler(k::Interrupt*, void* context) {
    auto* hal = static_cast<HalObject*>(context);
    const std::uint32_t status = readMmio(hal, mmio::HOST_STATUS);
    // An all-ones read means the device is not answering; returning false lets other devices on
    // the shared line be tried.
    if (status == 0xFFFFFFFF) {
        VARNHOLT_TRACE(kTraceFail,
                       "tmman:halHardwareInterruptHandler:Unable to access MMIO! (board may have been reset)\n");
        return false;
    }
    // Bit 0 of HOST_STATUS marks an interrupt raised for the host; anything else is left to other
    // handlers.
    if (!(status & 1)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:halHardwareInterruptHandler:Not a self interrupt (A, B, C or D)\n");
        return false;
    }
    volatile std::uint32_t* hostFlag = &hal->halShared[0];
    volatile std::uint32_t* dspFlag = &hal->halShared[1];
    // Dekker's claim against the DSP: raise our flag, fence, look at theirs.
    // The wait for the DSP's flag is bounded: a DSP that stopped with its
    // flag up must not hold the processor at device level for ever.
    bool claimed = false;
    std::uint32_t spins = 0;
    for (;;) {
        // Spins carry over between retries, so the whole claim, not each retry, is bounded by
        // claimSpinLimit.
        while (halSharedRead(hal, dspFlag) != 0 && spins < hal->claimSpinLimit) {
            ++spins;
            __builtin_ia32_pause();
        }
        // With the budget spent the claim is abandoned; the status is still cleared and the DPC
        // still queued.
        if (spins >= hal->claimSpinLimit) break;
        halSharedWrite(hal, hostFlag, 1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // After the fence, a DSP flag other than 1 means the host holds the claim; if the DSP
        // raised its flag meanwhile, the host lowers its own and retries.
        if (halSharedRead(hal, dspFlag) != 1) {
            claimed = true;
            break;
        }
        halSharedWrite(hal, hostFlag, 0);
    }
    // The status is cleared while the host holds its flag, and the fence orders that write before
    // the flag is lowered.
    writeMmio(hal, mmio::HOST_STATUS, 0);
    if (claimed) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        halSharedWrite(hal, hostFlag, 0);
    } else {
        // Timeouts are counted in claimTimeouts and traced, and the DPC is queued either way.
        hal->claimTimeouts.fetch_add(1);
        VARNHOLT_TRACE(kTraceFail, "tmman:halHardwareInterruptHandler:DSP flag held:TIMEOUT:FAIL\n");
    }
    hal->dpc.queue();
    return true;
}

void halDeferredHandler(k::Dpc*, void* context, void*, void*) {
    auto* hal = static_cast<HalObject*>(context);
    // Copies handler and context under the lock and calls the handler after releasing it, so the
    // client code runs at DPC level without the spinlock held.
    hal->handlerLock.acquireAtDpcLevel();
    HalHandler handler = hal->handler;
    void* handlerContext = hal->handlerContext;
    hal->handlerLock.releaseFromDpcLevel();
    if (handler) handler(handlerContext);
}

// ---------------------------------------------------------------------------
// The bridge in front of a PNX1500.

namespace {
void bridgeSetup(int bus, std::uint32_t slot, std::uint32_t systemBase, const char* who) {
    // Six fixed configuration writes, done in this order, with the one at 0x58 taking the system
    // base; each is traced.
    const std::pair<std::uint32_t, std::uint32_t> writes[] = {
        {0x44, 6}, {0x50, 0x1000}, {0x54, 0xFFFFFFFF}, {0x58, systemBase}, {0xA4, 0}, {0x90, 0xFFFF0000}};
    for (auto [offset, value] : writes) {
        VARNHOLT_TRACE(kTraceFail, "%s:WRITE  @ %02x = %08x\n", who, offset, value);
        pciWriteConfigDword(bus, slot, value, offset);
    }
}

std::uint32_t behindRead(int bus, std::uint32_t slot, std::uint32_t address) {
    // Indirect access: the target address goes to 0x80 and the data through 0x84, so callers must
    // not interleave two such pairs on the same bridge.
    pciWriteConfigDword(bus, slot, address, 0x80);
    return pciReadConfigDword(bus, slot, 0x84);
}

void behindWrite(int bus, std::uint32_t slot, std::uint32_t address, std::uint32_t value) {
    pciWriteConfigDword(bus, slot, address, 0x80);
    pciWriteConfigDword(bus, slot, value, 0x84);
}
}  // namespace

bool ConfigureBridge(int bus, std::uint32_t slot, std::uint32_t systemBase, std::uint32_t interruptLine,
                     const PciTableEntry* table, std::size_t tableSize, BridgeFound* found) {
    bridgeSetup(bus, slot, systemBase, "ConfigureBridge");
    // Tries 16 device selectors from 0x10000 (i = 0) to 0x80000000 (i = 15) and stops at the first
    // whose ID matches a non-bridge table entry; after 16 misses found is left untouched and false
    // is returned.
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t access = 0x10000u << i;
        const std::uint32_t id = behindRead(bus, slot, access);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:READ  DEVC/VEND @ %08x = %08x\n", access, id);
        bool match = false;
        for (std::size_t t = 0; t < tableSize; ++t)
            if (!table[t].bridge && id == (std::uint32_t(table[t].device) << 16 | table[t].vendor)) match = true;
        if (!match) continue;
        found->accessAddress = access;
        found->classRevision = behindRead(bus, slot, access + 8);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:READ  CLSS/REVS @ %08x = %08x\n", access + 8, found->classRevision);
        found->subsystem = behindRead(bus, slot, access + 44);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:READ  SUBS/SVID @ %08x = %08x\n", access + 44, found->subsystem);
        behindWrite(bus, slot, access + 12, 0);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:WRITE LATENCY   @ %08x = %08x\n", access + 12, 0u);
        // The low four bits of a memory BAR are flags and are masked off for SDRAM; BAR1 is kept
        // as read.
        found->sdram = behindRead(bus, slot, access + 16) & ~0xFu;
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:READ  BAR0      @ %08x = %08x\n", access + 16, found->sdram);
        found->mmio = behindRead(bus, slot, access + 20);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:READ  BAR1      @ %08x = %08x\n", access + 20, found->mmio);
        behindWrite(bus, slot, access + 60, interruptLine);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:WRITE INTLINE   @ %08x = %08x\n", access + 60, interruptLine);
        behindWrite(bus, slot, access + 4, 6);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:WRITE COMMAND   @ %08x = %08x\n", access + 4, 6u);
        // The device's two BARs are copied into the bridge at 0x98 and 0x9C.
        pciWriteConfigDword(bus, slot, found->sdram, 0x98);
        pciWriteConfigDword(bus, slot, found->mmio, 0x9C);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:WRITE  @ %02x = %08x\n", 0x98u, found->sdram);
        VARNHOLT_TRACE(kTraceFail, "ConfigureBridge:WRITE  @ %02x = %08x\n", 0x9Cu, found->mmio);
        return true;
    }
    VARNHOLT_TRACE(kTraceFail, "ConfigureBridge: TriMedia Device NOT FOUND behind bridge : FAIL\n");
    return false;
}

// Repeats ConfigureBridge's writes from saved state after a reset: the BARs are not read again but
// taken from the device-side addresses halCreate stored, and the selector from the parameters.
void RestoreBridge(HalObject* hal) {
    const int bus = hal->busNumber;
    const std::uint32_t slot = hal->slotNumber;
    bridgeSetup(bus, slot, hal->systemBaseAddress, "RestoreBridge");
    const auto sdram = static_cast<std::uint32_t>(hal->sdramPhysical);
    const auto mmioBase = static_cast<std::uint32_t>(hal->mmioPhysical);
    VARNHOLT_TRACE(kTraceFail, "RestoreBridge:WRITE  @ %02x = %08x\n", 0x98u, sdram);
    pciWriteConfigDword(bus, slot, sdram, 0x98);
    VARNHOLT_TRACE(kTraceFail, "RestoreBridge:WRITE  @ %02x = %08x\n", 0x9Cu, mmioBase);
    pciWriteConfigDword(bus, slot, mmioBase, 0x9C);
    const std::uint32_t access = hal->bridgeAccessAddress;
    VARNHOLT_TRACE(kTraceFail, "RestoreBridge:WRITE  @ %08x = %08x\n", access + 12, 0u);
    behindWrite(bus, slot, access + 12, 0);
    VARNHOLT_TRACE(kTraceFail, "RestoreBridge:WRITE  @ %08x = %08x\n", access + 0x3C, hal->interruptLine);
    behindWrite(bus, slot, access + 0x3C, hal->interruptLine);
    VARNHOLT_TRACE(kTraceFail, "RestoreBridge:WRITE  @ %08x = %08x\n", access + 4, 6u);
    behindWrite(bus, slot, access + 4, 6);
}

}  // namespace varnholt
