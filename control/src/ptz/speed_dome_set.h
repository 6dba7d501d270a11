// The dome settings of the 49 channel slots ("SDSet.imf" in the folder
// "SDSet" below the install folder, 49 TSpeedDomeSet records of 7336 bytes):
// the line-scan points, the cruise list (preset and hold time per entry)
// and the alarm list (preset per alarm probe), with their edits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "net_client_set.h"

namespace control {

inline constexpr int kListEntries = 366;

#pragma pack(push, 1)

struct TCruiseEntry {
    std::uint8_t Checked = 0;  // 1: the entry takes part in the cruise
    std::uint8_t Reserved[3] = {};
    std::int32_t Preset = -1;  // -1: unused; the list ends at the first unused entry
    std::uint32_t HoldTime = 0;  // seconds
};

struct TAlarmEntry {
    std::int32_t Preset = -1;  // -1: unused
    std::uint8_t AlarmInput = 0;  // the probe number's low byte
    std::uint8_t Reserved[3] = {};
};

struct TSpeedDomeSet {
    std::uint32_t ScanPoint1 = 0;
    std::uint32_t ScanPoint2 = 0;
    TCruiseEntry Cruise[kListEntries];
    std::uint8_t CruiseOn = 0;
    std::uint8_t Reserved1[3] = {};
    TAlarmEntry Alarm[kListEntries];
    std::uint8_t AlarmOn = 0;
    std::uint8_t Reserved2[3] = {};
};

#pragma pack(pop)

static_assert(sizeof(TCruiseEntry) == 12 && sizeof(TAlarmEntry) == 8);
static_assert(sizeof(TSpeedDomeSet) == 7336 && offsetof(TSpeedDomeSet, Cruise) == 8 &&
              offsetof(TSpeedDomeSet, CruiseOn) == 4400 && offsetof(TSpeedDomeSet, Alarm) == 4404 &&
              offsetof(TSpeedDomeSet, AlarmOn) == 7332);

// The used entries of a list: those before the first unused one.
int CruiseCount(const TSpeedDomeSet& set);
int AlarmCount(const TSpeedDomeSet& set);

// The list edits. Add stores into the first unused entry and refuses (false)
// when all 366 are used; Edit and Delete act on a used entry k (false
// otherwise); Delete moves the entries after k down one place and leaves the
// last used one unused.
bool AddCruise(TSpeedDomeSet& set, int preset, std::uint32_t holdTime);
bool EditCruise(TSpeedDomeSet& set, int k, int preset, std::uint32_t holdTime);
bool DeleteCruise(TSpeedDomeSet& set, int k);
bool AddAlarm(TSpeedDomeSet& set, int preset, std::uint32_t probe);
bool EditAlarm(TSpeedDomeSet& set, int k, int preset, std::uint32_t probe);
bool DeleteAlarm(TSpeedDomeSet& set, int k);
// The preset of the first used alarm entry of that probe.
std::optional<int> AlarmPreset(const TSpeedDomeSet& set, std::uint32_t probe);

class TSpeedDomeRecords {
public:
    // path: the Windows path of "SDSet.imf" (through the drive map).
    explicit TSpeedDomeRecords(std::string path);

    // Makes the folder and an empty file when they are missing, resets every
    // record and reads min(size div 7336, 49) records from the file.
    void Load();
    // Writes the 49 records to a temporary file beside the file and renames
    // it over the file: the old file stays whole when the save fails.
    // False on failure.
    bool Save() const;
    const std::string& Path() const { return path_; }

    std::array<TSpeedDomeSet, kMaxChannels> Records{};

private:
    std::string path_;
};

}  // namespace control
