/*
 * Controls the power state of physical disks with ATA commands through the platform disks layer.
 * InitDisks opens disks 0, 1, 2 and on until one fails, recording each in the object table and the
 * by-number table. The ...ByNumber functions reach the disks through WithDisk under the tables'
 * mutex, and DeInitDisks spins them up, closes them and frees them. An atexit hook, installed
 * once, spins up every open disk whose on bit is clear. CHardDisk keeps the on bit from its own
 * successful commands; it does not query the disk for it.
 */
#include "disk/disk_power.h"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/disks.h"

namespace r44 {
namespace {

namespace pd = platform::disks;

constexpr int kSlots = 16;
constexpr std::uint8_t kDeviceHead = 0x10;
constexpr std::uint8_t kLbaMode = 0x40;
// Timeouts passed to the platform command; the power check gets twice as long.
constexpr unsigned kCommandTimeout = 5;
constexpr unsigned kPowerCheckTimeout = 10;

// The service's tables; one mutex over all of them.
struct DiskTables {
    std::mutex mutex;
    bool initialised = false;
    bool exitHookInstalled = false;
    std::array<CHardDisk*, kSlots> objects{};  // every disk object of the process
    std::array<CHardDisk*, kSlots> byNumber{};  // disk number -> its object
};

DiskTables& tables() {
    static DiskTables* t = new DiskTables;  // outlives the exit hook
    return *t;
}

// Takes the first free slot; when all 16 are taken the disk is not recorded.
void RegisterObject(DiskTables& t, CHardDisk* disk) {
    for (auto& slot : t.objects) {
        if (!slot) {
            slot = disk;
            return;
        }
    }
}

void UnregisterObject(DiskTables& t, CHardDisk* disk) {
    for (auto& slot : t.objects) {
        if (slot == disk) slot = nullptr;
    }
}

// A disk the recording server put to sleep must not stay asleep after it
// is gone.
void SpinUpAtExit() {
    DiskTables& t = tables();
    std::lock_guard lock(t.mutex);
    for (CHardDisk* disk : t.objects) {
        if (disk && disk->IsOpen() && !disk->IsOn()) disk->SpinUp();
    }
}

// Accepts only the prefix followed by one or more digits. Checking value > 1000 before multiplying
// keeps the value far from int overflow, so long digit strings fail. Example: \\.\PhysicalDrive12
// gives 12.
bool ParseDiskPath(std::string_view path, int& n) {
    constexpr std::string_view prefix = "\\\\.\\PhysicalDrive";
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
    int value = 0;
    for (char c : path.substr(prefix.size())) {
        if (c < '0' || c > '9' || value > 1000) return false;
        value = value * 10 + (c - '0');
    }
    n = value;
    return true;
}

pd::TaskFile Command(std::uint8_t command) {
    pd::TaskFile in;
    in.device = kDeviceHead;
    in.command = command;
    return in;
}

}  // namespace

CHardDisk::~CHardDisk() { Close(); }

bool CHardDisk::Open(std::string_view path) {
    // Closing first releases any handle from an earlier Open.
    Close();
    int n = 0;
    if (!ParseDiskPath(path, n)) return false;
    int handle = pd::current().open(n);
    if (handle < 0) return false;
    handle_ = handle;
    // The on bit is set without asking the disk.
    state_ = kOpened | kOn;
    return true;
}

void CHardDisk::Close() {
    if (handle_ >= 0) pd::current().close(handle_);
    handle_ = -1;
    // The on bit is left as it was.
    state_ &= ~kOpened;
}

bool CHardDisk::SpinUp() {
    if (handle_ < 0) return false;
    // A non-data read of one sector wakes the disk without moving data.
    pd::TaskFile in = Command(pd::kReadVerifySectors);
    in.device |= kLbaMode;
    in.sectorCount = 1;
    if (!pd::current().command(handle_, in, kCommandTimeout)) return false;
    state_ |= kOn;
    return true;
}

bool CHardDisk::Standby() {
    if (handle_ < 0) return false;
    if (!pd::current().command(handle_, Command(pd::kStandbyImmediate), kCommandTimeout)) return false;
    state_ &= ~kOn;
    return true;
}

int CHardDisk::GetPowerMode() {
    if (handle_ < 0) return kPowerUnknown;
    auto out = pd::current().command(handle_, Command(pd::kCheckPowerMode), kPowerCheckTimeout);
    // CHECK POWER MODE returns the mode in the sector count field.
    return out ? out->sectorCount : kPowerUnknown;
}

int InitDisks(int* count) {
    utsname name{};
    if (uname(&name) != 0) return 0;
    DiskTables& t = tables();
    std::lock_guard lock(t.mutex);
    if (t.initialised) return 1;
    t.initialised = true;
    t.byNumber.fill(nullptr);
    // exitHookInstalled survives DeInitDisks, so repeated init cycles register the hook only once.
    if (!t.exitHookInstalled) {
        std::atexit(SpinUpAtExit);
        t.exitHookInstalled = true;
    }
    int opened = 0;
    // Stops at the first number that fails to open: with disks 0, 1 and 3 present, count is 2 and
    // disk 3 stays unopened.
    for (int n = 0; n < kSlots; ++n) {
        auto* disk = new CHardDisk;
        if (!disk->Open("\\\\.\\PhysicalDrive" + std::to_string(n))) {
            delete disk;
            break;
        }
        RegisterObject(t, disk);
        t.byNumber[static_cast<std::size_t>(n)] = disk;
        ++opened;
    }
    if (count) *count = opened;
    return 1;
}

int DeInitDisks() {
    DiskTables& t = tables();
    std::lock_guard lock(t.mutex);
    if (!t.initialised) return 1;
    for (CHardDisk*& disk : t.byNumber) {
        if (!disk) continue;
        // A failed spin-up is ignored; the disk is closed and freed anyway.
        if (!disk->IsOn()) disk->SpinUp();
        disk->Close();
        UnregisterObject(t, disk);
        delete disk;
        disk = nullptr;
    }
    t.initialised = false;
    return 1;
}

namespace {

// The action runs with the mutex held and gets a null disk for a number that was not opened.
template <class Action>
int WithDisk(int n, Action action) {
    DiskTables& t = tables();
    std::lock_guard lock(t.mutex);
    if (!t.initialised || n < 0 || n >= kSlots) return 0;
    return action(t.byNumber[static_cast<std::size_t>(n)]);
}

}  // namespace

int TurnOnDiskByNumber(int n) {
    return WithDisk(n, [](CHardDisk* disk) { return disk && disk->SpinUp() ? 1 : 0; });
}

int TurnOffDiskByNumber(int n) {
    return WithDisk(n, [](CHardDisk* disk) { return disk && disk->Standby() ? 1 : 0; });
}

int GetDiskStateByNumber(int n, int* state) {
    return WithDisk(n, [state](CHardDisk* disk) {
        int mode = disk ? disk->GetPowerMode() : kPowerUnknown;
        if (state) *state = mode;
        return 1;
    });
}

int GetDiskNumberOfDrive(char letter) {
    auto n = pd::diskOfDrive(letter);
    return n ? *n : -1;
}

}  // namespace r44
