/*
 * Loads and unloads the driver and builds each DSP's core. DriverEntry creates the control device
 * and its link, reads the Parameters settings value by value against a table, installs the
 * dispatch routines and publishes the global extension last. DriverExit drops every client record
 * first, then unpublishes the global and tears down and deletes every DSP's device.
 * tmmanPnpAddDevice gives each attached DSP the first free of 32 slots. tmmanInit builds a DSP's
 * shared data, hardware layer and managers in a fixed order, each later one taking earlier ones as
 * arguments; teardown undoes them newest first after a failed init, in tmmanExit and at unload.
 */
#include "driver.h"

#include <new>

namespace varnholt {

namespace {

// Published with release ordering in DriverEntry and read with acquire by tmmanGlobal, so a reader
// that sees the pointer also sees the extension fully set up.
std::atomic<TMManGlobal*> global{nullptr};
// Copied into the extension once, in DriverEntry; a later setWdm110Available does not change a
// loaded driver's value.
std::atomic<bool> wdm110Available{true};

void teardown(TMManDevice* d);

struct SettingName {
    const char* name;
    std::uint32_t Settings::*field;
};
// Values are read in this order, and usable checks each one against the settings taken before it,
// so MemorySize must stay ahead of the counts whose tables must fit in the block.
constexpr SettingName kSettingNames[] = {
    {"HostTraceBufferSize", &Settings::hostTraceBufferSize},
    {"HostTraceLevelBitmap", &Settings::hostTraceLevelBitmap},
    {"HostTraceType", &Settings::hostTraceType},
    {"TargetTraceBufferSize", &Settings::targetTraceBufferSize},
    {"TargetTraceLevelBitmap", &Settings::targetTraceLevelBitmap},
    {"TargetTraceType", &Settings::targetTraceType},
    {"MemorySize", &Settings::memorySize},
    {"MailboxCount", &Settings::mailboxCount},
    {"ChannelCount", &Settings::channelCount},
    {"VIntrCount", &Settings::vintrCount},
    {"MessageCount", &Settings::messageCount},
    {"EventCount", &Settings::eventCount},
    {"StreamCount", &Settings::streamCount},
    {"NameSpaceCount", &Settings::nameSpaceCount},
    {"MemoryCount", &Settings::memoryCount},
    {"SGBufferCount", &Settings::sgbufferCount},
    {"PCIInterruptNumber", &Settings::pciInterruptNumber},
    {"MMIOInterruptNumber", &Settings::mmioInterruptNumber},
    {"MapSDRAM", &Settings::mapSDRAM},
};

// Whether a value read for this setting can be used; the settings read
// before it are already in place.
// The tables in the memory block (the mailboxes, the virtual interrupts, the
// events) are sized from their counts in 64 bits and must fit the block
// after its first header: a size that wrapped in 32 bits would give a table
// far smaller than the count it is used with. MemorySize is read before
// the counts, so the block's size is the one in force.
// Channels, messages and SG buffers have a slot table each: every message
// and SG buffer holds one of the handle table's handles, and every channel
// serves one message, so no more of them than handles can ever exist at
// once, and a larger count would only size slots nothing can fill.
bool usable(const Settings& s, std::uint32_t Settings::*field, std::uint32_t value) {
    // Uses 64-bit arithmetic, so no product wraps. With the default memory size 0x40000 the room
    // is 262128 bytes, and the default 64 mailboxes need 2 * 64 * 32 + 24 = 4120 of it. An
    // accepted memory size is at least 32, so the subtraction cannot underflow.
    const std::uint64_t room = std::uint64_t(s.memorySize) - 16;
    const std::uint64_t n = value;
    if (field == &Settings::channelCount || field == &Settings::messageCount || field == &Settings::sgbufferCount)
        return n <= kMaxHandles;
    if (field == &Settings::mailboxCount) return n != 0 && 2 * n * 32 + 24 <= room;  // indices wrap modulo it
    // Each virtual interrupt and each event takes 16 bytes, so 16 events need 256.
    if (field == &Settings::vintrCount || field == &Settings::eventCount) return 16 * n <= room;
    if (field == &Settings::mmioInterruptNumber) return n < 32;  // a bit of the DSP's interrupt register
    if (field == &Settings::memorySize) return value >= 16 + 16;   // the first header and one gap
    // Recomputes the SharedData size on a copy that carries the new count, so the check includes
    // the other count already read.
    if (field == &Settings::nameSpaceCount || field == &Settings::memoryCount) {
        Settings t = s;
        t.*field = value;
        return sharedDataSize(t) <= 0xFFFFFFFFu;
    }
    // Every other setting accepts any DWORD.
    return true;
}

}  // namespace

std::uint64_t sharedDataSize(const Settings& s) {
    // A fixed 268 bytes, then 24 per name-space entry and 8 per memory entry, computed in 64 bits:
    // the default counts of 64 and 64 give 268 + 1536 + 512 = 2316.
    return 268 + 24 * std::uint64_t(s.nameSpaceCount) + 8 * std::uint64_t(s.memoryCount);
}

std::vector<std::pair<const char*, std::uint32_t>> readSettings(k::RegistryKey key, Settings* settings) {
    std::vector<std::pair<const char*, std::uint32_t>> refused;
    for (const SettingName& n : kSettingNames) {
        k::RegistryValue v;
        // A missing value, or one not stored as a DWORD, leaves the setting as it was.
        if (k::registryQueryValue(key, n.name, &v) != k::kSuccess || v.type != k::kRegDword) continue;
        if (!usable(*settings, n.field, v.dword)) {
            refused.emplace_back(n.name, v.dword);
            continue;
        }
        settings->*n.field = v.dword;
    }
    return refused;
}

TMManGlobal* tmmanGlobal() { return global.load(std::memory_order_acquire); }

void setWdm110Available(bool available) { wdm110Available = available; }

k::Status DriverEntry(k::DriverObject* driver, const std::string& registryPath) {
    k::debugPrint("VED1500O: display board driver, built " __DATE__ "\n");
    k::DeviceObject* control = nullptr;
    k::Status st = k::createDevice(driver, sizeof(TMManGlobal), kControlDeviceName, kDeviceType, &control);
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:DriverEntryIoCreateDevice:FAIL[%x]\n", st);
        return k::kUnsuccessful;
    }
    st = k::createSymbolicLink(kControlLinkName, kControlDeviceName);
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:DriverEntry:IoCreateSymbolicLink:FAIL[%x]\n", st);
        k::deleteDevice(control);
        return k::kUnsuccessful;
    }
    control->flags |= k::kDoBufferedIo;
    // Placement new into the control device's extension; DriverExit runs the destructor explicitly
    // before deleting the device.
    auto* g = new (control->extension()) TMManGlobal;
    g->controlDevice = control;
    g->driver = driver;
    g->wdm110 = wdm110Available.load();

    g->parametersPath = registryPath + "\\Parameters";
    k::RegistryKey key = 0;
    std::vector<std::pair<const char*, std::uint32_t>> refused;
    st = k::registryCreateKey(g->parametersPath, &key);
    // Without the key the driver still loads, with every setting at its default and nothing
    // refused.
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:ZwCreateKey(%s):FAIL[%x]\n", g->parametersPath.c_str(), st);
    } else {
        refused = readSettings(key, &g->settings);
        k::registrySetValue(key, "ZRDecDriverVer", {k::kRegDword, kDriverVersion, {}});
        k::registryCloseKey(key);
    }

    // Starting the trace after the settings lets it use the registry's trace size, levels and
    // type.
    traceInit(g->settings.hostTraceBufferSize, g->settings.hostTraceLevelBitmap, g->settings.hostTraceType);
    // Traced once the trace runs with its own settings.
    for (const auto& [name, value] : refused)
        VARNHOLT_TRACE(kTraceFail, "tmman:DriverEntry:%s[%x]:OUT OF RANGE:FAIL\n", name, value);
    g->dspSlotCount = kDspSlotCount;
    g->clientSlotCount = kClientSlotCount;
    driver->dispatch[k::kMjCreate] = tmmanOpen;
    driver->dispatch[k::kMjClose] = tmmanClose;
    driver->dispatch[k::kMjDeviceControl] = tmmanDeviceControl;
    driver->dispatch[k::kMjPnp] = tmmanPnp;
    driver->dispatch[k::kMjPower] = tmmanPower;
    driver->dispatch[k::kMjSystemControl] = tmmanSystemControl;
    driver->addDevice = tmmanPnpAddDevice;
    driver->unload = DriverExit;
    control->flags &= ~k::kDoDeviceInitializing;
    // Published only after every field and dispatch routine is set; until then tmmanPnpAddDevice
    // sees null and fails.
    global.store(g, std::memory_order_release);
    return k::kSuccess;
}

void DriverExit(k::DriverObject* /*driver*/) {
    TMManGlobal* g = tmmanGlobal();
    if (!g) return;
    // Client records go while the extension is still published, because clientsDropAll returns at
    // once on a null global; unpublishing next makes later lookups fail.
    clientsDropAll();
    global.store(nullptr);
    // Every slot, not only those below the DSP count: a removed device
    // leaves a hole.
    for (std::uint32_t i = 0; i < kDspSlotCount; ++i) {
        // Exchange empties each slot as it is taken, so each device is torn down once.
        TMManDevice* d = g->dsps[i].exchange(nullptr);
        if (!d) continue;
        // The extension lives inside the device object, so the device pointer is saved first and
        // the destructor runs before the device is deleted.
        k::DeviceObject* fdo = d->functionalDevice;
        teardown(d);
        if (d->lowerDevice) k::detachDevice(d->lowerDevice);
        d->~TMManDevice();
        k::deleteDevice(fdo);
    }
    // The reservation lives as long as the driver.
    if (g->reservation) k::freeContiguous(g->reservation);
    k::deleteSymbolicLink(kControlLinkName);
    traceExit();
    k::DeviceObject* control = g->controlDevice;
    g->~TMManGlobal();
    k::deleteDevice(control);
}

k::Status tmmanPnpAddDevice(k::DriverObject* driver, k::DeviceObject* physicalDevice) {
    TMManGlobal* g = tmmanGlobal();
    if (!g) return k::kUnsuccessful;
    k::DeviceObject* fdo = nullptr;
    k::Status st = k::createDevice(driver, sizeof(TMManDevice), "", kDeviceType, &fdo);
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "%s:tmmanPnpAddDevice() IoCreateDevice:FAIL[%x]\n", "tmman", st);
        return st;
    }
    fdo->flags |= k::kDoPowerPagable;
    fdo->flags &= ~k::kDoDeviceInitializing;
    k::DeviceObject* lower = k::attachDeviceToDeviceStack(fdo, physicalDevice);
    if (!lower) {
        VARNHOLT_TRACE(kTraceFail, "%s:tmmanPnpAddDevice():IoAttachDeviceToDeviceStack:FAIL\n", "tmman");
        k::deleteDevice(fdo);
        return k::kUnsuccessful;
    }
    auto* d = new (fdo->extension()) TMManDevice;
    d->functionalDevice = fdo;
    d->physicalDevice = physicalDevice;
    d->lowerDevice = lower;
    for (std::uint32_t i = 0; i < kDspSlotCount; ++i) {
        TMManDevice* empty = nullptr;
        // The first empty slot is claimed atomically; its index becomes the DSP number and the
        // device count rises.
        if (g->dsps[i].compare_exchange_strong(empty, d)) {
            d->dspNumber = i;
            g->dspCount.fetch_add(1);
            return k::kSuccess;
        }
    }
    // All 32 slots hold devices, so the attach, the extension and the device are undone in reverse
    // order.
    VARNHOLT_TRACE(kTraceFail, "%s:tmmanPnpAddDevice():No more empty device slots:FAIL\n", "tmman");
    k::detachDevice(lower);
    d->~TMManDevice();
    k::deleteDevice(fdo);
    return k::kUnsuccessful;
}

namespace {

// The limit passed with both contiguous allocations in tmmanInit, SharedData and the memory block.
constexpr std::uint64_t kBelow = 0x0EFFFFFF;

// Undoes what tmmanInit built, newest first; each step undoes only what
// exists.
void teardown(TMManDevice* d) {
    if (d->sgbuffers) sgbufferManagerDestroy(d->sgbuffers);
    if (d->messages) messageManagerDestroy(d->messages);
    if (d->events) eventManagerDestroy(d->events);
    // Each named shared memory goes after the manager built over it and before the memory manager
    // that holds it.
    if (d->eventMemory) memoryDestroy(d->eventMemory, nullptr);
    if (d->channels) channelManagerDestroy(d->channels);
    if (d->channelMemory) memoryDestroy(d->channelMemory, nullptr);
    if (d->vintrs) vintrManagerDestroy(d->vintrs);
    if (d->vintrMemory) memoryDestroy(d->vintrMemory, nullptr);
    if (d->memory) memoryManagerDestroy(d->memory);
    if (d->memoryBlock) k::freeContiguous(d->memoryBlock);
    if (d->names) namespaceManagerDestroy(d->names);
    if (d->hal) halDestroy(d->hal);
    if (d->sharedData) k::freeContiguous(d->sharedData);
    // Every pointer and handle is cleared afterwards, so a second teardown finds nothing to undo,
    // and coreHeld turns false.
    d->sgbuffers = nullptr;
    d->messages = nullptr;
    d->events = nullptr;
    d->channels = nullptr;
    d->vintrs = nullptr;
    d->memory = nullptr;
    d->names = nullptr;
    d->hal = nullptr;
    d->eventMemory = d->channelMemory = d->vintrMemory = 0;
    d->memoryBlock = nullptr;
    d->sharedData = nullptr;
    d->coreHeld = false;
}

}  // namespace

TMManDevice* tmmanInit(std::uint32_t n, HalParameters p) {
    TMManGlobal* g = tmmanGlobal();
    if (!g || n >= kDspSlotCount) return nullptr;
    TMManDevice* d = g->dsps[n].load();
    if (!d) return nullptr;
    const Settings& set = g->settings;
    // 1.
    d->dspState = 1;
    d->dspNumber = n;
    d->noClient.set();
    d->noClientForRemove.set();
    d->openCount = 0;
    d->stopFlag = 0;
    d->removeFlag = 0;
    // Behind a bridge, every DSP-side address is the physical address plus systemBaseAddress;
    // otherwise it is the physical address itself.
    const std::uint64_t base = p.behindBridge ? p.systemBaseAddress : 0;
    // teardown undoes only what exists, so one exit serves every step; each failing create first
    // nulls its own output so that teardown does not destroy what that create left.
    auto fail = [&]() -> TMManDevice* {
        teardown(d);
        return nullptr;
    };
    // 2.
    d->sharedDataSize = static_cast<std::uint32_t>(sharedDataSize(set));
    d->sharedData = static_cast<std::uint8_t*>(k::allocateContiguous(d->sharedDataSize, kBelow));
    if (!d->sharedData) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:MmAllocateContiguousMemory:SharedData:FAIL\n");
        return fail();
    }
    d->sharedAddress = k::physicalAddressOf(d->sharedData) + base;
    // SharedData holds the hardware layer's area at byte 220, the name-space table at 268 and the
    // memory table after nameSpaceCount entries; the DSP-side addresses repeat the same offsets
    // from sharedAddress.
    d->halShared = d->sharedData + 220;
    d->nameSpaceShared = d->sharedData + 268;
    d->memoryShared = d->nameSpaceShared + kNameSpaceEntrySize * set.nameSpaceCount;
    d->halSharedDsp = d->sharedAddress + 220;
    d->nameSpaceSharedDsp = d->sharedAddress + 268;
    d->memorySharedDsp = d->nameSpaceSharedDsp + kNameSpaceEntrySize * std::uint64_t(set.nameSpaceCount);
    // p is a local copy; the layer learns its shared area and DSP number through it here.
    p.halShared = d->halShared;
    p.dspNumber = n;
    // 3.
    TMStatus st = halCreate(p, &d->hal);
    if (st != statusSuccess) {
        d->hal = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:halCreate:FAIL[%x]\n", st);
        return fail();
    }
    // 4.
    st = namespaceManagerCreate(set.nameSpaceCount, d->nameSpaceShared, d->hal, &d->names);
    if (st != statusSuccess) {
        d->names = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:namespaceManagerCreate:FAIL[%x]\n", st);
        return fail();
    }
    // 5.
    d->memoryBlockSize = set.memorySize;
    d->memoryBlock = static_cast<std::uint8_t*>(k::allocateContiguous(set.memorySize, kBelow));
    if (!d->memoryBlock) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:MmAllocateContiguousMemory:MemoryBlock:FAIL\n");
        return fail();
    }
    d->memoryBlockDsp = k::physicalAddressOf(d->memoryBlock) + base;
    st = memoryManagerCreate(set.memoryCount, set.memorySize, d->memoryBlock, d->memoryShared, d->hal, d->names,
                             &d->memory);
    if (st != statusSuccess) {
        d->memory = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:memoryManagerCreate:FAIL[%x]\n", st);
        return fail();
    }
    // 6.-8.: a named shared memory, then the manager over it.
    auto shared = [&](const char* name, std::uint32_t bytes, std::uint32_t* handle, std::uint64_t* dsp,
                      const char* what) -> std::uint8_t* {
        void* kernel = nullptr;
        TMStatus s2 = memoryCreate(d->memory, nullptr, name, bytes, &kernel, handle);
        if (s2 != statusSuccess) {
            *handle = 0;
            VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:memoryCreate:%s:FAIL[%x]\n", what, s2);
            return nullptr;
        }
        *dsp = d->memoryBlockDsp + static_cast<std::uint64_t>(static_cast<std::uint8_t*>(kernel) - d->memoryBlock);
        return static_cast<std::uint8_t*>(kernel);
    };
    // Takes 16 bytes per virtual interrupt, as usable assumed. The virtual-interrupt manager comes
    // before channels and events, which both take it.
    std::uint8_t* vintrShared = shared("TMManVIntr", 16 * set.vintrCount, &d->vintrMemory, &d->vintrSharedDsp, "VIntr");
    if (!vintrShared) return fail();
    st = vintrManagerCreate(d->hal, set.vintrCount, vintrShared, &d->vintrs);
    if (st != statusSuccess) {
        d->vintrs = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:vintrManagerCreate:FAIL[%x]\n", st);
        return fail();
    }
    // The same size usable checked against the block: 4120 bytes for 64 mailboxes.
    std::uint8_t* channelShared = shared("TMManChannel", 2 * set.mailboxCount * 32 + 24, &d->channelMemory,
                                         &d->channelSharedDsp, "Channel");
    if (!channelShared) return fail();
    st = channelManagerCreate(set.channelCount, set.mailboxCount, 24, channelShared, d->hal, d->vintrs, d->names,
                              &d->channels);
    if (st != statusSuccess) {
        d->channels = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:channelManagerCreate:FAIL[%x]\n", st);
        return fail();
    }
    std::uint8_t* eventShared = shared("TMManEvent", 16 * set.eventCount, &d->eventMemory, &d->eventSharedDsp, "Event");
    if (!eventShared) return fail();
    st = eventManagerCreate(set.eventCount, d->vintrs, d->hal, eventShared, d->names, &d->events);
    if (st != statusSuccess) {
        d->events = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:eventManagerCreate:FAIL[%x]\n", st);
        return fail();
    }
    // 9.
    st = messageManagerCreate(set.messageCount, d->hal, d->channels, d->names, &d->messages);
    if (st != statusSuccess) {
        d->messages = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:messageManagerCreate:FAIL[%x]\n", st);
        return fail();
    }
    st = sgbufferManagerCreate(set.sgbufferCount, d->hal, d->memory, d->names, &d->sgbuffers);
    if (st != statusSuccess) {
        d->sgbuffers = nullptr;
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanInit:sgbufferManagerCreate:FAIL[%x]\n", st);
        return fail();
    }
    // 10.
    halPostInitialize(d->hal, d->sharedAddress, d->sharedDataSize, d->memoryBlockDsp, d->memoryBlockSize);
    d->coreHeld = true;
    return d;
}

// Tears down the core only; the device stays in its slot for a later tmmanInit.
void tmmanExit(std::uint32_t n) {
    TMManGlobal* g = tmmanGlobal();
    if (!g || n >= kDspSlotCount) return;
    if (TMManDevice* d = g->dsps[n].load()) teardown(d);
}

}  // namespace varnholt
