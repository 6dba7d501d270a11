/*
 * Sends non-data ATA commands to whole disks through SCSI ATA PASS-THROUGH and reads the returned
 * registers back from the sense data. Disks are numbered by their position in the sorted
 * /sys/block list, which open and diskOfFolder both rebuild on each call. current() uses the
 * installed Backend, or the real one when none is installed. FakeDisks is an in-memory Backend
 * that tracks power state, handles and a log of commands.
 */
#include "platform/disks.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "platform/drives.h"

namespace platform::disks {

std::array<std::uint8_t, 16> ataPassThrough16(const TaskFile& in) {
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = 0x85;          // ATA PASS-THROUGH (16)
    cdb[1] = 3 << 1;        // protocol 3: non-data; 28-bit command (EXTEND 0)
    cdb[2] = 0x20;          // CK_COND: return the registers; no data moves
    cdb[4] = in.features;   // the high bytes of the 48-bit form stay 0
    cdb[6] = in.sectorCount;
    cdb[8] = in.lbaLow;
    cdb[10] = in.lbaMid;
    cdb[12] = in.lbaHigh;
    cdb[13] = in.device;
    cdb[14] = in.command;
    return cdb;
}

// Gives registers only when the sense data carries them; fewer than 8 bytes or any other response
// code gives nullopt.
std::optional<TaskFile> taskFileFromSense(const std::uint8_t* sense, std::size_t length) {
    if (!sense || length < 8) return std::nullopt;
    std::uint8_t code = sense[0] & 0x7F;
    TaskFile out;
    if (code == 0x72 || code == 0x73) {
        // Descriptor format: look for the ATA Status Return descriptor.
        std::size_t end = std::min<std::size_t>(length, 8u + sense[7]);
        // Each descriptor is 2 header bytes plus its stated length, and the walk stops at the
        // additional length in sense[7] or at the bytes received. Example: with sense[7] = 14 and
        // 22 bytes, end is 22, and a 0x09 descriptor at 8 fits because 8 + 14 = 22.
        for (std::size_t at = 8; at + 2 <= end; at += 2u + sense[at + 1]) {
            if (sense[at] == 0x09 && at + 14 <= end) {
                const std::uint8_t* d = sense + at;
                out.features = d[3];  // error
                out.sectorCount = d[5];
                out.lbaLow = d[7];
                out.lbaMid = d[9];
                out.lbaHigh = d[11];
                out.device = d[12];
                out.command = d[13];  // status
                return out;
            }
        }
        return std::nullopt;
    }
    if ((code == 0x70 || code == 0x71) && length >= 12) {
        // Fixed format: the registers in the information and command-specific
        // fields, but only when the sense says they are there (RECOVERED
        // ERROR, or ATA PASS-THROUGH INFORMATION AVAILABLE). Any other sense,
        // such as a disk refusing the pass-through as an invalid command,
        // carries no registers and is a failure, not a clean status.
        const bool recovered = (sense[2] & 0x0F) == 0x01;
        const bool ataInformation = length >= 14 && sense[12] == 0x00 && sense[13] == 0x1D;
        if (!recovered && !ataInformation) return std::nullopt;
        out.features = sense[3];
        out.command = sense[4];
        out.device = sense[5];
        out.sectorCount = sense[6];
        out.lbaLow = sense[9];
        out.lbaMid = sense[10];
        out.lbaHigh = sense[11];
        return out;
    }
    return std::nullopt;
}

namespace {

// Whole disks in name order: the entries of /sys/block backed by a device.
std::vector<std::string> wholeDisks() {
    std::vector<std::string> names;
    std::error_code ec;
    // Only entries with a device link count, and errors leave the list short instead of throwing;
    // sorting keeps the numbering the same for the same set of disks.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        if (std::filesystem::exists(entry.path() / "device", ec)) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RealDisks final : public Backend {
public:
    // Index n is resolved against the current list, so a disk added or removed between calls can
    // shift the numbering. Gives -1 on a bad index or a failed open.
    int open(int n) override {
        auto names = wholeDisks();
        if (n < 0 || n >= static_cast<int>(names.size())) return -1;
        std::string path = "/dev/" + names[static_cast<std::size_t>(n)];
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }

    void close(int handle) override {
        if (handle >= 0) ::close(handle);
    }

    // No data moves, so only the command and sense buffers are passed, with the timeout in
    // milliseconds. A failed ioctl, a non-clean status without registers, or ERR set in the
    // returned status gives nullopt; a clean completion without registers gives a default
    // TaskFile.
    std::optional<TaskFile> command(int handle, const TaskFile& in, unsigned timeoutSeconds) override {
        auto cdb = ataPassThrough16(in);
        std::uint8_t sense[64] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = SG_DXFER_NONE;
        io.cmd_len = static_cast<unsigned char>(cdb.size());
        io.cmdp = cdb.data();
        io.mx_sb_len = sizeof sense;
        io.sbp = sense;
        io.timeout = timeoutSeconds * 1000;
        if (ioctl(handle, SG_IO, &io) != 0) return std::nullopt;
        auto out = taskFileFromSense(sense, io.sb_len_wr);
        if (!out) {
            // Without returned registers only a clean completion counts.
            if (io.status != 0 || io.host_status != 0 || io.driver_status != 0) return std::nullopt;
            return TaskFile{};
        }
        if (out->command & 0x01) return std::nullopt;  // ERR in the status register
        return out;
    }

    // Maps the folder's major:minor device to its sysfs node, steps up from a partition to its
    // disk, and returns that disk's index in wholeDisks; e.g. a partition of the third disk gives
    // 2.
    std::optional<int> diskOfFolder(const std::filesystem::path& folder) override {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
        std::string node = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        std::error_code ec;
        auto device = std::filesystem::canonical("/sys/dev/block/" + node, ec);
        if (ec) return std::nullopt;
        // A partition's disk is the folder above it.
        if (std::filesystem::exists(device / "partition", ec)) device = device.parent_path();
        auto names = wholeDisks();
        auto it = std::find(names.begin(), names.end(), device.filename().string());
        if (it == names.end()) return std::nullopt;
        return static_cast<int>(it - names.begin());
    }
};

RealDisks realDisks;
// The installed backend is not owned and must outlive its use; install(nullptr) returns to the
// real disks.
std::atomic<Backend*> installed{nullptr};

}  // namespace

Backend& current() {
    Backend* b = installed.load();
    return b ? *b : realDisks;
}

void install(Backend* backend) { installed.store(backend); }

// Goes from the drive letter to its root folder and then to the disk index; an unknown letter
// gives nullopt.
std::optional<int> diskOfDrive(char letter) {
    auto map = drives::current();
    auto drive = map->drive(letter);
    if (!drive) return std::nullopt;
    return current().diskOfFolder(drive->root);
}

FakeDisks::FakeDisks(int count) { setCount(count); }

// Handles count up from nextHandle_ and are not reused; each one maps to its disk index.
int FakeDisks::open(int n) {
    std::lock_guard lock(mutex_);
    if (n < 0 || n >= static_cast<int>(disks_.size()) || disks_[static_cast<std::size_t>(n)].failOpen) return -1;
    int handle = nextHandle_++;
    handles_[handle] = n;
    return handle;
}

void FakeDisks::close(int handle) {
    std::lock_guard lock(mutex_);
    handles_.erase(handle);
}

// Every command on a known handle is logged, even one that then fails. Standby and read-verify set
// the power state, and check power mode answers 0x00 in sectorCount for standby and 0xFF
// otherwise.
std::optional<TaskFile> FakeDisks::command(int handle, const TaskFile& in, unsigned timeoutSeconds) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return std::nullopt;
    int n = it->second;
    log_.push_back({n, in, timeoutSeconds});
    Disk& disk = disks_[static_cast<std::size_t>(n)];
    if (disk.failCommands) return std::nullopt;
    TaskFile out;
    out.device = in.device;
    out.command = 0x50;  // DRDY | DSC
    switch (in.command) {
    case kStandbyImmediate:
        disk.power = Power::Standby;
        break;
    case kReadVerifySectors:
        disk.power = Power::Active;
        break;
    case kCheckPowerMode:
        out.sectorCount = disk.power == Power::Standby ? 0x00 : 0xFF;
        break;
    default:
        return std::nullopt;  // aborted: a command these disks do not know
    }
    return out;
}

std::optional<int> FakeDisks::diskOfFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
}

void FakeDisks::setCount(int count) {
    std::lock_guard lock(mutex_);
    // A negative count becomes 0; growing adds default-constructed disks.
    disks_.resize(static_cast<std::size_t>(std::max(count, 0)));
}

FakeDisks::Power FakeDisks::power(int disk) {
    std::lock_guard lock(mutex_);
    // at throws std::out_of_range for a disk number outside the current count.
    return disks_.at(static_cast<std::size_t>(disk)).power;
}

void FakeDisks::setPower(int disk, Power p) {
    std::lock_guard lock(mutex_);
    disks_.at(static_cast<std::size_t>(disk)).power = p;
}

void FakeDisks::failOpen(int disk, bool fail) {
    std::lock_guard lock(mutex_);
    disks_.at(static_cast<std::size_t>(disk)).failOpen = fail;
}

void FakeDisks::failCommands(int disk, bool fail) {
    std::lock_guard lock(mutex_);
    disks_.at(static_cast<std::size_t>(disk)).failCommands = fail;
}

void FakeDisks::mapFolder(const std::filesystem::path& folder, int disk) {
    std::lock_guard lock(mutex_);
    folders_[folder] = disk;
}

std::vector<FakeDisks::Entry> FakeDisks::log() {
    std::lock_guard lock(mutex_);
    return log_;
}

int FakeDisks::openHandles() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(handles_.size());
}

}  // namespace platform::disks
