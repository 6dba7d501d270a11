#include "driver.h"

#include <new>

namespace varnholt {

namespace {

std::atomic<TMManGlobal*> global{nullptr};
std::atomic<bool> wdm110Available{true};

struct SettingName {
    const char* name;
    std::uint32_t Settings::*field;
};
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
bool usable(const Settings& s, std::uint32_t Settings::*field, std::uint32_t value) {
    if (field == &Settings::mailboxCount) return value != 0;       // the mailbox indices wrap modulo it
    if (field == &Settings::memorySize) return value >= 16 + 16;   // the first header and one gap
    if (field == &Settings::nameSpaceCount || field == &Settings::memoryCount) {
        Settings t = s;
        t.*field = value;
        return sharedDataSize(t) <= 0xFFFFFFFFu;
    }
    return true;
}

}  // namespace

std::uint64_t sharedDataSize(const Settings& s) {
    return 268 + 24 * std::uint64_t(s.nameSpaceCount) + 8 * std::uint64_t(s.memoryCount);
}

std::vector<std::pair<const char*, std::uint32_t>> readSettings(k::RegistryKey key, Settings* settings) {
    std::vector<std::pair<const char*, std::uint32_t>> refused;
    for (const SettingName& n : kSettingNames) {
        k::RegistryValue v;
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
    auto* g = new (control->extension()) TMManGlobal;
    g->controlDevice = control;
    g->driver = driver;
    g->wdm110 = wdm110Available.load();

    g->parametersPath = registryPath + "\\Parameters";
    k::RegistryKey key = 0;
    std::vector<std::pair<const char*, std::uint32_t>> refused;
    st = k::registryCreateKey(g->parametersPath, &key);
    if (st != k::kSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:ZwCreateKey(%s):FAIL[%x]\n", g->parametersPath.c_str(), st);
    } else {
        refused = readSettings(key, &g->settings);
        k::registrySetValue(key, "ZRDecDriverVer", {k::kRegDword, kDriverVersion, {}});
        k::registryCloseKey(key);
    }

    traceInit(g->settings.hostTraceBufferSize, g->settings.hostTraceLevelBitmap, g->settings.hostTraceType);
    // Traced once the trace runs with its own settings.
    for (const auto& [name, value] : refused)
        VARNHOLT_TRACE(kTraceFail, "tmman:DriverEntry:%s[%x]:OUT OF RANGE:FAIL\n", name, value);
    g->dspSlotCount = kDspSlotCount;
    g->clientSlotCount = kClientSlotCount;
    driver->addDevice = tmmanPnpAddDevice;
    driver->unload = DriverExit;
    control->flags &= ~k::kDoDeviceInitializing;
    global.store(g, std::memory_order_release);
    return k::kSuccess;
}

void DriverExit(k::DriverObject* /*driver*/) {
    TMManGlobal* g = global.exchange(nullptr);
    if (!g) return;
    // Every slot, not only those below the DSP count: a removed device
    // leaves a hole.
    for (std::uint32_t i = 0; i < kDspSlotCount; ++i) {
        TMManDevice* d = g->dsps[i].exchange(nullptr);
        if (!d) continue;
        k::DeviceObject* fdo = d->functionalDevice;
        if (d->lowerDevice) k::detachDevice(d->lowerDevice);
        d->~TMManDevice();
        k::deleteDevice(fdo);
    }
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
        if (g->dsps[i].compare_exchange_strong(empty, d)) {
            d->dspNumber = i;
            g->dspCount.fetch_add(1);
            return k::kSuccess;
        }
    }
    VARNHOLT_TRACE(kTraceFail, "%s:tmmanPnpAddDevice():No more empty device slots:FAIL\n", "tmman");
    k::detachDevice(lower);
    d->~TMManDevice();
    k::deleteDevice(fdo);
    return k::kUnsuccessful;
}

}  // namespace varnholt
