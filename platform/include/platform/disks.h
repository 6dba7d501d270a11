// Physical disks: opening the n-th disk of the machine, ATA commands without
// data, and finding the disk that holds a drive letter's folder.
//
// The capture library spins idle recording disks down and up again. Here a
// disk number is the position of a whole disk in /sys/block in name order
// (sda, sdb, ..., nvme0n1, ...), and an ATA command travels as a SCSI ATA
// PASS-THROUGH (16) request through SG_IO. Tests install a FakeDisks back end
// whose disks keep a power state, log every command and fail on demand.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::disks {

// The seven registers of an ATA task file (28-bit form).
struct TaskFile {
    std::uint8_t features = 0;
    std::uint8_t sectorCount = 0;
    std::uint8_t lbaLow = 0;
    std::uint8_t lbaMid = 0;
    std::uint8_t lbaHigh = 0;
    std::uint8_t device = 0;
    std::uint8_t command = 0;
    bool operator==(const TaskFile&) const = default;
};

// ATA commands the library sends.
inline constexpr std::uint8_t kReadVerifySectors = 0x40;
inline constexpr std::uint8_t kStandbyImmediate = 0xE0;
inline constexpr std::uint8_t kCheckPowerMode = 0xE5;

// The 16-byte SCSI command block of ATA PASS-THROUGH (16) for a command
// without data, asking for the result registers back (CK_COND).
std::array<std::uint8_t, 16> ataPassThrough16(const TaskFile& in);

// The task file returned in the ATA Status Return descriptor (code 0x09) of
// sense data, fixed or descriptor format; nullopt when the sense holds none
// (fixed-format sense holds registers only with RECOVERED ERROR or ASC/ASCQ
// 00/1D).
std::optional<TaskFile> taskFileFromSense(const std::uint8_t* sense, std::size_t length);

class Backend {
public:
    virtual ~Backend() = default;
    // Opens disk n for commands; a handle >= 0, or -1 when there is no such
    // disk or it cannot be opened.
    virtual int open(int n) = 0;
    virtual void close(int handle) = 0;
    // Sends a non-data ATA command; the registers after it, or nullopt when
    // the request failed or the disk reported an error.
    virtual std::optional<TaskFile> command(int handle, const TaskFile& in, unsigned timeoutSeconds) = 0;
    // The number of the disk holding the given folder, or nullopt.
    virtual std::optional<int> diskOfFolder(const std::filesystem::path& folder) = 0;
};

// The back end of the process: the real disks unless a test installed one.
Backend& current();
// The caller keeps the back end alive until it is replaced (nullptr: real).
void install(Backend* backend);

// The disk number holding a drive letter's folder (through `drives`), or
// nullopt when the letter has no folder or no disk is found for it.
std::optional<int> diskOfDrive(char letter);

// Disks that exist in memory only.
class FakeDisks final : public Backend {
public:
    enum class Power { Active, Standby };
    struct Entry {  // one command as the disk saw it
        int disk;
        TaskFile in;
        unsigned timeoutSeconds;
    };

    explicit FakeDisks(int count = 0);

    int open(int n) override;
    void close(int handle) override;
    std::optional<TaskFile> command(int handle, const TaskFile& in, unsigned timeoutSeconds) override;
    std::optional<int> diskOfFolder(const std::filesystem::path& folder) override;

    // Test side.
    void setCount(int count);
    Power power(int disk);
    void setPower(int disk, Power p);
    void failOpen(int disk, bool fail);
    void failCommands(int disk, bool fail);
    void mapFolder(const std::filesystem::path& folder, int disk);
    std::vector<Entry> log();
    int openHandles();

private:
    struct Disk {
        Power power = Power::Active;
        bool failOpen = false;
        bool failCommands = false;
    };
    std::mutex mutex_;
    std::vector<Disk> disks_;
    std::map<int, int> handles_;  // handle -> disk
    int nextHandle_ = 3;
    std::vector<Entry> log_;
    std::map<std::filesystem::path, int> folders_;
};

}  // namespace platform::disks
