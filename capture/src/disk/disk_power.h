// Power control of the machine's physical disks: the recording server spins
// idle recording disks down (standby) and up again.
//
// Disks are opened by number ("\\.\PhysicalDrive<n>") when the service is
// initialised, kept in a 16-slot object table and a table by disk number,
// and every disk left in standby is spun up again when the service ends or
// the process exits. One mutex covers the tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace r44 {

// Results of the power check.
inline constexpr int kPowerStandby = 0x00;
inline constexpr int kPowerIdle = 0x80;
inline constexpr int kPowerActiveOrIdle = 0xFF;
inline constexpr int kPowerUnknown = 100;  // no disk, or the request failed

class CHardDisk {
public:
    CHardDisk() = default;
    ~CHardDisk();
    CHardDisk(const CHardDisk&) = delete;
    CHardDisk& operator=(const CHardDisk&) = delete;

    // Opens "\\.\PhysicalDrive<n>"; on success the disk counts as opened and
    // on.
    bool Open(std::string_view path);
    void Close();
    // Wakes the disk with a one-sector READ VERIFY; sets the on bit when the
    // request succeeds.
    bool SpinUp();
    // STANDBY IMMEDIATE; clears the on bit when the request succeeds.
    bool Standby();
    // CHECK POWER MODE: 0x00 standby, 0x80 idle, 0xFF active or idle, 100
    // when the request fails.
    int GetPowerMode();
    bool IsOn() const { return (state_ & kOn) != 0; }
    bool IsOpen() const { return (state_ & kOpened) != 0; }

private:
    static constexpr std::uint32_t kOpened = 1;
    static constexpr std::uint32_t kOn = 2;
    int handle_ = -1;
    std::uint32_t state_ = 0;
};

// 1 and the number of disks opened (count untouched when already
// initialised); 0 when the system cannot be identified.
int InitDisks(int* count);
// Spins up every disk left in standby and closes them all. 1.
int DeInitDisks();
// 1 when the disk registered for n took the command; 0 when not initialised,
// n is outside 0..15, no disk has that number or the command failed.
int TurnOnDiskByNumber(int n);
int TurnOffDiskByNumber(int n);
// 0 when not initialised or n is outside 0..15; else 1 with the power check
// in *state (100 when there is no disk or the request fails).
int GetDiskStateByNumber(int n, int* state);
// The number of the disk holding a drive letter's volume; -1 when the letter
// has no volume (no disk must be taken for disk 0).
int GetDiskNumberOfDrive(char letter);

}  // namespace r44
