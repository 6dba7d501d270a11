// Plug and play, power and system control of a DSP's functional device, the
// device start and the frame-memory reservation.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver.h"

namespace varnholt {

namespace {

// The functional device's extension holds its TMManDevice, so every dispatch routine reaches the
// device state through this cast.
TMManDevice* deviceOf(k::DeviceObject* fdo) { return static_cast<TMManDevice*>(fdo->extension()); }

// Wakes the thread waiting in forwardAndWait. Returning kMoreProcessingRequired stops completion
// at this level, so that thread can still read the status and complete the request itself.
k::Status signalOnCompletion(k::DeviceObject*, k::Irp*, void* context) {
    static_cast<k::Event*>(context)->set();
    return k::kMoreProcessingRequired;
}

// Sends the request to the lower driver and waits until it completed it;
// the request stays ours to complete.
k::Status forwardAndWait(TMManDevice* d, k::Irp* irp) {
    // The event lives on this stack frame, which is why the wait below is unconditional: the
    // completion routine may set it only while this frame still exists.
    k::Event done(k::EventKind::Notification);
    // The copy, rather than a skip, keeps a stack location for this driver, so the completion
    // routine can be attached below it.
    k::copyCurrentStackLocationToNext(irp);
    k::setCompletionRoutine(irp, signalOnCompletion, &done, true, true, true);
    k::callDriver(d->lowerDevice, irp);
    // The wait happens even when callDriver returns pending; the status is read only after the
    // lower driver has finished with the request.
    done.wait();
    return irp->status;
}

// Hands the request on without a completion routine: the lower driver completes it, and its status
// is returned as ours.
k::Status passDown(TMManDevice* d, k::Irp* irp) {
    k::skipCurrentStackLocation(irp);
    return k::callDriver(d->lowerDevice, irp);
}

// Records the status in the request before completing it and returns the same value, so a dispatch
// routine can end with `return complete(...)`.
k::Status complete(k::Irp* irp, k::Status status) {
    irp->status = status;
    k::completeRequest(irp);
    return status;
}

// Waits until no client holds the DSP open.
void waitNoClient(k::Event& event) { event.wait(); }

// Releases the core under the driver-wide lock, so that no request runs
// over it while it goes.
void releaseCore(TMManDevice* d) {
    // Takes the core lock exclusively. tmmanDeviceControl holds it shared for a whole request, so
    // this waits until every running request has returned.
    TMManGlobal* g = tmmanGlobal();
    std::unique_lock lock(g->coreLock);
    // Client views of this DSP are released before tmmanExit, so no mapping outlives the core that
    // backs it.
    if (d->coreHeld) {
        clientsReleaseCoreViews(d->dspNumber);
        tmmanExit(d->dspNumber);
    }
    // Cleared even when no core was held, so onDspWindowMemory refuses the Vd and P windows from
    // now on.
    d->hasWindows = false;
}

// Reads through memcpy so an offset that is not 4-aligned into the config bytes is still a plain
// read, in host byte order.
std::uint32_t readDword(const std::uint8_t* bytes, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

// Creates the key if it is missing. A failure to create or write is dropped silently, because
// these values only advise the next start.
void writeParameter(const std::string& path, const char* name, std::uint32_t value) {
    k::RegistryKey key = 0;
    if (k::registryCreateKey(path, &key) != k::kSuccess) return;
    registryWriteDword(key, name, value);
    registryCloseKey(key);
}

}  // namespace

// Sizes one buffer for the DSP count. For n=1 this is max(0x801000, 0x800000) = 0x801000; for n=2
// it is max(0xC02000, 0xCE0000) = 0xCE0000, so the windows' term decides once two DSPs share it.
std::uint64_t reservationSize(std::uint32_t n) {
    // The Vd window of the n-th DSP ends at n x 0x4E0000 + 0x320000.
    return std::max(std::uint64_t(n) * 0x401000 + 0x400000, std::uint64_t(n) * 0x4E0000 + 0x320000);
}

// Start order: find the board, read its PCI header, take its resources, read the per-DSP registry
// values, configure a bridge, init the core, then place this DSP's windows in the shared
// reservation. A failure after tmmanInit releases the core again.
k::Status tmmanPnpStartDevice(TMManDevice* d, const std::vector<k::CmResource>& translated) {
    TMManGlobal* g = tmmanGlobal();
    const Settings& set = g->settings;
    std::vector<const k::CmResource*> memory;
    const k::CmResource* interrupt = nullptr;
    const k::CmResource* busNumber = nullptr;
    // Every memory range is kept in resource order, because the layout below picks them by index.
    // Only the first interrupt and the first bus-number resource count.
    for (const k::CmResource& r : translated) {
        if (r.type == k::CmResource::Memory) memory.push_back(&r);
        else if (r.type == k::CmResource::Interrupt && !interrupt) interrupt = &r;
        else if (r.type == k::CmResource::BusNumber && !busNumber) busNumber = &r;
    }
    // 1. The board, found by the first memory range.
    const std::uint32_t base = memory.empty() ? 0 : static_cast<std::uint32_t>(memory[0]->start);
    // Table order decides: the first entry whose vendor and device pciFindDevice locates at the
    // first memory range's base wins. With no memory range, no entry can match.
    const PciTableEntry* entry = nullptr;
    int bus = 0;
    std::uint32_t slot = 0;
    for (const PciTableEntry& e : kPciTable) {
        if (!memory.empty() && pciFindDevice(e.vendor, e.device, base, &bus, &slot)) {
            entry = &e;
            break;
        }
    }
    // A board missing from the table, or with no memory range, fails the start before anything is
    // mapped or allocated.
    if (!entry) {
        VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:No TriMedia Device Found:FAIL\n");
        return k::kDeviceNotConnected;
    }
    // 2.
    HalParameters p;
    // The whole header must arrive; a short read fails the start rather than leaving part of
    // pciConfig unset.
    if (k::getBusData(bus, slot, p.pciConfig, 0, sizeof p.pciConfig) != sizeof p.pciConfig) {
        VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:HalGetBusData:PCIConfig:FAIL\n");
        return k::kDeviceNotConnected;
    }
    p.behindBridge = entry->bridge;
    // Standard PCI header offsets: 0 holds the device and vendor IDs, 8 the class and revision,
    // 0x2C the subsystem IDs.
    const std::uint32_t id = readDword(p.pciConfig, 0), classRevision = readDword(p.pciConfig, 8),
                        subsystem = readDword(p.pciConfig, 0x2C);
    // On a bridged board these header values are the bridge's; the TriMedia's own IDs are filled
    // in after ConfigureBridge.
    if (p.behindBridge) {
        p.bridgeDeviceVendorId = id;
        p.bridgeClassRevisionId = classRevision;
        p.bridgeSubsystemId = subsystem;
    } else {
        p.tmDeviceVendorId = id;
        p.tmClassRevisionId = classRevision;
        p.tmSubsystemId = subsystem;
    }
    p.busNumber = bus;
    p.slotNumber = slot;
    // 3. Resources: direct SDRAM, MMIO[, XIO]; bridged CSR, SDRAM, MMIO.
    const std::size_t need = p.behindBridge ? 3 : 2;
    // A bridged board needs CSR, SDRAM and MMIO ranges (3); a direct board needs SDRAM and MMIO
    // (2). An interrupt is required in both cases.
    if (memory.size() < need || !interrupt) {
        VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:Resources:FAIL\n");
        return k::kDeviceNotConnected;
    }
    p.interruptLevel = interrupt->level;
    p.interruptVector = interrupt->vector;
    p.interruptAffinity = interrupt->affinity;
    p.interruptLatched = interrupt->latched;
    // Offset 0x3C of the PCI header is the interrupt line register.
    p.interruptLine = p.pciConfig[0x3C];
    // Index selection example: direct boards take memory[0] as SDRAM and memory[1] as MMIO;
    // bridged boards skip memory[0], the CSR range, and take [1] and [2].
    const k::CmResource* sdram = memory[p.behindBridge ? 1 : 0];
    const k::CmResource* mmioRange = memory[p.behindBridge ? 2 : 1];
    p.sdramPhysical = sdram->start;
    p.sdramLength = sdram->length;
    p.mmioPhysical = mmioRange->start;
    p.mmioLength = mmioRange->length;
    // Only a direct board treats a third range as XIO; on a bridged board memory[2] is already
    // MMIO.
    if (!p.behindBridge && memory.size() > 2) {
        p.xioPhysical = memory[2]->start;
        p.xioLength = memory[2]->length;
    }
    // A bus-number resource, when present, replaces the bus the PCI scan reported.
    if (busNumber) p.busNumber = static_cast<int>(busNumber->start);
    // 4. The DSP's own values.
    const std::string keyPath = g->parametersPath + "\\Device" + std::to_string(d->dspNumber);
    // Set before the registry is opened, so the C-limit fallback on failure is computed from the
    // SDRAM length.
    p.tm32DramLen = p.sdramLength;
    k::RegistryKey key = 0;
    k::Status st = k::registryCreateKey(keyPath, &key);
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:ZwCreateKey(%s):FAIL[%x]\n", keyPath.c_str(), st);
        // Without the key, the C limit sits 0x10000 below the DRAM length: 0x800000 gives
        // 0x7F0000.
        p.tm32DramCLimitOffset = p.tm32DramLen - 0x10000;
    } else {
        registryReadDword(key, "SystemBaseAddress", &p.systemBaseAddress);
        std::uint32_t sdramSize = 0;
        // SDRAMSize is honoured only behind a bridge, and only to shrink the length: a value of
        // 0x400000 against an 0x800000 range gives 0x400000, while 0x1000000 is ignored.
        if (p.behindBridge && registryReadDword(key, "SDRAMSize", &sdramSize) && sdramSize < p.sdramLength)
            p.sdramLength = sdramSize;
        // Each default is set just before its read: TM32DramLen follows the possibly shrunk SDRAM
        // length, and the C limit is taken 0x10000 below whatever TM32DramLen ended as.
        p.tm32DramLen = p.sdramLength;
        registryReadDword(key, "TM32DramOffset", &p.tm32DramOffset);
        registryReadDword(key, "TM32DramLen", &p.tm32DramLen);
        p.tm32DramCLimitOffset = p.tm32DramLen - 0x10000;
        registryReadDword(key, "TM32DramCLimitOffset", &p.tm32DramCLimitOffset);
        registryReadDword(key, "TM32StartOffset", &p.tm32StartOffset);
        registryReadDword(key, "TM32Apert1Lo", &p.tm32Apert1Lo);
        registryReadDword(key, "TM32Apert1Hi", &p.tm32Apert1Hi);
        registryCloseKey(key);
    }
    // 5. Behind a bridge: the PNX1500 through the bridge's window.
    if (p.behindBridge) {
        // ConfigureBridge receives the whole PCI table to find the device behind the bridge. The
        // MMIO, SDRAM, access address and IDs it reports replace the TriMedia fields left empty
        // above.
        BridgeFound found;
        if (!ConfigureBridge(bus, slot, p.systemBaseAddress, p.interruptVector, kPciTable, std::size(kPciTable),
                             &found)) {
            VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:ConfigureBridge:FAIL\n");
            return k::kDeviceNotConnected;
        }
        p.tmMmioBehind = found.mmio;
        p.tmSdramBehind = found.sdram;
        p.bridgeAccessAddress = found.accessAddress;
        p.tmClassRevisionId = found.classRevision;
        p.tmSubsystemId = found.subsystem;
        // Builds the ID the way a config read at offset 0 would: table entry 2 gives 0x5405 << 16
        // | 0x1131 = 0x54051131.
        p.tmDeviceVendorId = std::uint32_t(kPciTable[2].device) << 16 | kPciTable[2].vendor;
    } else {
        // A direct board never uses a system base address, whatever the registry held.
        // onSharedMemoryGetAddress adds it only behind a bridge.
        p.systemBaseAddress = 0;
    }
    // Dumps the config bytes 16 at a time, four words per trace line.
    if (traceLevelEnabled(kTraceInfo)) {
        for (std::size_t i = 0; i < sizeof p.pciConfig; i += 16)
            tracePrintf("tmmanPnpStartDevice:PCIConfig[%02x]:%08x %08x %08x %08x\n", unsigned(i),
                        readDword(p.pciConfig, i), readDword(p.pciConfig, i + 4), readDword(p.pciConfig, i + 8),
                        readDword(p.pciConfig, i + 12));
    }
    p.pciInterruptNumber = set.pciInterruptNumber;
    p.mmioInterruptNumber = set.mmioInterruptNumber;
    p.functionalDevice = d->functionalDevice;
    p.physicalDevice = d->physicalDevice;
    p.parametersPath = g->parametersPath;
    p.mapSdram = set.mapSDRAM;
    // The device keeps a copy of the final parameters before tmmanInit runs, whether or not init
    // succeeds.
    d->startParameters = p;
    // 6.
    {
        // Init runs under the exclusive core lock, so no request can observe a half-built core. A
        // failure here returns before any reservation is made.
        std::unique_lock lock(g->coreLock);
        if (!tmmanInit(d->dspNumber, p)) {
            VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:tmmanInit:FAIL\n");
            return k::kDeviceNotConnected;
        }
    }
    // 7.-9. The frame-memory reservation and this DSP's windows.
    std::lock_guard lock(g->reservationLock);
    // Only the first DSP to start allocates the reservation; later DSPs reuse it. It is sized from
    // ZRDecDspCount, and a missing or zero count is taken as 1.
    if (!g->reservation) {
        std::uint32_t configured = 0;
        k::RegistryKey pk = 0;
        if (k::registryCreateKey(g->parametersPath, &pk) == k::kSuccess) {
            registryReadDword(pk, "ZRDecDspCount", &configured);
            registryCloseKey(pk);
        }
        if (configured == 0) configured = 1;
        const std::uint64_t bytes = reservationSize(configured);
        std::uint64_t bus64 = 0;
        // Sizes above 4 GiB are never requested and fail like an allocation failure.
        void* buffer = bytes <= 0xFFFFFFFFu ? d->hal->adapter->allocateCommonBuffer(bytes, &bus64) : nullptr;
        if (!buffer) {
            VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:AllocateCommonBuffer[%x]:FAIL\n", unsigned(bytes));
            // Writing 0 makes the next start size the reservation for one DSP again. The core is
            // released so the device does not hold a core without windows.
            writeParameter(g->parametersPath, "ZRDecDspCount", 0);
            releaseCore(d);
            return k::kInsufficientResources;
        }
        g->reservation = static_cast<std::uint8_t*>(buffer);
        g->reservationBus = bus64;
        g->reservationBytes = bytes;
        g->configuredCount = configured;
    }
    // The count rises before the check. When ZRDecDspCount was 1 and a second DSP starts, started
    // is 2, ZRDecMemMode is written 0, ZRDecDspCount is written 2, and this start fails with
    // kInsufficientResources.
    const std::uint32_t started = ++g->startedCount;
    d->configuredCount = g->configuredCount;
    writeParameter(g->parametersPath, "ZRDecMemMode", g->configuredCount >= started ? 1 : 0);
    writeParameter(g->parametersPath, "ZRDecDspCount", started);
    if (g->configuredCount < started) {
        VARNHOLT_TRACE(kTraceFail, "tmmanPnpStartDevice:ZRDecDspCount[%u]:Started[%u]:FAIL\n", g->configuredCount,
                       started);
        releaseCore(d);
        return k::kInsufficientResources;
    }
    // Window placement example: started=1 gives A at 0x400000 and B at 0x4E0000; started=2 gives A
    // at 0x8E0000 and B at 0x9C0000. Offset 0 is where onVideoPrevMemory maps the Vp window.
    const std::uint64_t a = std::uint64_t(started) * 0x4E0000 - 0xE0000;
    d->windowAKernel = g->reservation + a;
    d->windowABus = g->reservationBus + a;
    d->windowBKernel = d->windowAKernel + 0xE0000;
    d->windowBBus = d->windowABus + 0xE0000;
    d->hasWindows = true;
    return k::kSuccess;
}

// Each branch that does not complete the request itself falls through to passDown at the end,
// including state mismatches.
k::Status tmmanPnp(k::DeviceObject* fdo, k::Irp* irp) {
    TMManDevice* d = deviceOf(fdo);
    const std::uint8_t minor = irp->currentLocation().minor;
    VARNHOLT_TRACE(kTraceInfo, "tmmanPnp:MinorCode[%s]:State[%s]\n", pnpMinorName(minor), pnpStateName(d->pnpState));
    switch (minor) {
    case k::kMnStartDevice: {
        // Starts are handled only from never-started or started; in any other state the request is
        // passed down untouched.
        if (d->pnpState != DEVICE_STATE_NEVERSTARTED && d->pnpState != DEVICE_STATE_STARTED) break;
        // The lower drivers must have started the bus device before this one reads its config
        // space and resources.
        k::Status st = forwardAndWait(d, irp);
        // A second start of a running device keeps the core it has: a new
        // one would orphan every object and view of its clients.
        if (k::succeeded(st) && !d->coreHeld)
            st = tmmanPnpStartDevice(d, *irp->currentLocation().allocatedResourcesTranslated);
        if (k::succeeded(st)) d->pnpState = DEVICE_STATE_STARTED;
        return complete(irp, st);
    }
    case k::kMnQueryRemoveDevice:
    case k::kMnQueryStopDevice: {
        // Refused while any client holds the DSP. The check and the state change share openLock
        // with onDSPOpen's count increment.
        if (d->pnpState != DEVICE_STATE_STARTED) break;
        {
            std::lock_guard lock(d->openLock);
            if (d->openCount.load() > 0) return complete(irp, k::kUnsuccessful);
            d->pnpState = minor == k::kMnQueryRemoveDevice ? DEVICE_STATE_REMOVEPENDING : DEVICE_STATE_STOPPENDING;
        }
        waitNoClient(d->noClient);
        break;
    }
    case k::kMnCancelRemoveDevice:
    case k::kMnCancelStopDevice: {
        // A cancel acts only when the matching query set the pending state; the lower drivers
        // finish the cancel before the state returns to started.
        const std::uint32_t pending =
            minor == k::kMnCancelRemoveDevice ? DEVICE_STATE_REMOVEPENDING : DEVICE_STATE_STOPPENDING;
        if (d->pnpState != pending) break;
        const k::Status st = forwardAndWait(d, irp);
        d->pnpState = DEVICE_STATE_STARTED;
        return complete(irp, st);
    }
    case k::kMnStopDevice: {
        // A stop is acted on only after a successful query-stop.
        if (d->pnpState != DEVICE_STATE_STOPPENDING) break;
        // The flag first, then no client left, then the core goes: a client
        // that opened the DSP after the query still uses it.
        {
            std::lock_guard lock(d->openLock);
            d->stopFlag = 1;
            d->pnpState = DEVICE_STATE_STOPPED;
        }
        // Stop waits on noClientForRemove, remove on noClient; onDSPOpen resets both on a device's
        // first open.
        waitNoClient(d->noClientForRemove);
        releaseCore(d);
        break;
    }
    // Remove order: refuse new opens, wait for clients, release the core, pass down, unpublish the
    // slot, detach, then destroy the device.
    case k::kMnRemoveDevice: {
        TMManGlobal* g = tmmanGlobal();
        {
            std::lock_guard lock(d->openLock);
            d->removeFlag = 1;
            d->pnpState = DEVICE_STATE_REMOVED;
        }
        waitNoClient(d->noClient);
        releaseCore(d);
        k::DeviceObject* lower = d->lowerDevice;
        const k::Status st = passDown(d, irp);
        {
            std::unique_lock lock(g->coreLock);
            TMManDevice* self = d;
            // The slot is cleared only if it still points at this device, so a slot already
            // holding another device is left as it is.
            g->dsps[d->dspNumber].compare_exchange_strong(self, nullptr);
            g->dspCount.fetch_sub(1);
        }
        k::detachDevice(lower);
        // The extension's storage belongs to the device object, so only the destructor runs here;
        // deleteDevice frees the memory.
        d->~TMManDevice();
        k::deleteDevice(fdo);
        return st;
    }
    default:
        break;
    }
    return passDown(d, irp);
}

k::Status tmmanPower(k::DeviceObject* fdo, k::Irp* irp) {
    TMManDevice* d = deviceOf(fdo);
    k::StackLocation& loc = irp->currentLocation();
    // Only system set-power requests are inspected. A state numbered lower than the recorded one
    // is treated as waking.
    if (loc.minor == k::kMnSetPower && loc.powerType == k::PowerType::System) {
        if (loc.powerState < d->systemPowerState) {
            // Waking: the DSP lost its state while asleep.
            std::shared_lock lock(tmmanGlobal()->coreLock);
            // The DSP is reset only when a core exists, under the shared core lock, so releaseCore
            // cannot free the core meanwhile.
            if (d->coreHeld) halResetDSP(d->hal);
        }
        VARNHOLT_TRACE(kTraceInfo, "%s:tmmanPower() SystemPower %s -> %s\n", "tmman",
                       systemPowerStateName(d->systemPowerState), systemPowerStateName(loc.powerState));
        d->systemPowerState = loc.powerState;
    }
    // Every power request, inspected or not, goes to the lower driver; startNextPowerIrp is called
    // before handing it on.
    k::copyCurrentStackLocationToNext(irp);
    k::startNextPowerIrp(irp);
    return k::callPowerDriver(d->lowerDevice, irp);
}

// System control requests are not used here and are handed straight to the lower driver.
k::Status tmmanSystemControl(k::DeviceObject* fdo, k::Irp* irp) { return passDown(deviceOf(fdo), irp); }

}  // namespace varnholt
