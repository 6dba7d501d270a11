/*
 * Keeps each record's cruise and alarm lists as fixed arrays whose used entries form a prefix that
 * ends at the first Preset of -1; every edit keeps that prefix gap-free. The records are read and
 * written as raw packed bytes, and Save writes through a temporary file.
 */
#include "speed_dome_set.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "debug_log.h"
#include "platform/drives.h"
#include "system_info.h"

namespace control {

namespace {

// Counts up to the first unused entry or 366. An entry after a gap is never counted.
template <class Entry>
int usedCount(const Entry (&entries)[kListEntries]) {
    int n = 0;
    while (n < kListEntries && entries[n].Preset != -1) ++n;
    return n;
}

// For example, with 3 used entries and k = 1, entry 2 moves into 1 and entry 2 is reset, so 2 used
// entries remain.
template <class Entry>
bool deleteEntry(Entry (&entries)[kListEntries], int k) {
    const int n = usedCount(entries);
    if (k < 0 || k >= n) return false;
    for (int i = k; i + 1 < n; ++i) entries[i] = entries[i + 1];
    // The default entry has Preset -1, which ends the list at the new count.
    entries[n - 1] = Entry{};
    return true;
}

}  // namespace

int CruiseCount(const TSpeedDomeSet& set) { return usedCount(set.Cruise); }
int AlarmCount(const TSpeedDomeSet& set) { return usedCount(set.Alarm); }

// The reset clears any Checked flag left in the slot, so a new entry always starts unchecked.
bool AddCruise(TSpeedDomeSet& set, int preset, std::uint32_t holdTime) {
    const int n = CruiseCount(set);
    if (n >= kListEntries) return false;
    set.Cruise[n] = TCruiseEntry{};
    set.Cruise[n].Preset = preset;
    set.Cruise[n].HoldTime = holdTime;
    return true;
}

// Keeps the entry's Checked flag; only the preset and the hold time change.
bool EditCruise(TSpeedDomeSet& set, int k, int preset, std::uint32_t holdTime) {
    if (k < 0 || k >= CruiseCount(set)) return false;
    set.Cruise[k].Preset = preset;
    set.Cruise[k].HoldTime = holdTime;
    return true;
}

bool DeleteCruise(TSpeedDomeSet& set, int k) { return deleteEntry(set.Cruise, k); }

bool AddAlarm(TSpeedDomeSet& set, int preset, std::uint32_t probe) {
    const int n = AlarmCount(set);
    if (n >= kListEntries) return false;
    set.Alarm[n] = TAlarmEntry{};
    set.Alarm[n].Preset = preset;
    set.Alarm[n].AlarmInput = static_cast<std::uint8_t>(probe & 0xFF);
    return true;
}

bool EditAlarm(TSpeedDomeSet& set, int k, int preset, std::uint32_t probe) {
    if (k < 0 || k >= AlarmCount(set)) return false;
    set.Alarm[k].Preset = preset;
    set.Alarm[k].AlarmInput = static_cast<std::uint8_t>(probe & 0xFF);
    return true;
}

bool DeleteAlarm(TSpeedDomeSet& set, int k) { return deleteEntry(set.Alarm, k); }

// The byte is promoted to compare with probe. With duplicate probes, the earliest entry wins.
std::optional<int> AlarmPreset(const TSpeedDomeSet& set, std::uint32_t probe) {
    const int n = AlarmCount(set);
    for (int i = 0; i < n; ++i)
        if (set.Alarm[i].AlarmInput == probe) return set.Alarm[i].Preset;
    return std::nullopt;
}

TSpeedDomeRecords::TSpeedDomeRecords(std::string path) : path_(std::move(path)) {}

// All records are reset before the read, so slots missing from a short file, a failed path mapping
// or an unreadable file keep their defaults.
void TSpeedDomeRecords::Load() {
    const auto slash = path_.find_last_of('\\');
    if (slash != std::string::npos) TDiskManager::ForceDirectories(path_.substr(0, slash));
    Records.fill(TSpeedDomeSet{});
    const auto native = platform::drives::toNative(path_);
    if (!native) return;
    std::error_code ec;
    // The temporary ofstream creates an empty file and closes it at once.
    if (!std::filesystem::exists(*native, ec)) std::ofstream(*native, std::ios::binary);
    std::ifstream in(*native, std::ios::binary | std::ios::ate);
    if (!in) return;
    // With ios::ate, tellg is the file size. Only whole records are read: 14672 bytes gives 2
    // records, and 7000 bytes gives none.
    const auto size = static_cast<std::uint64_t>(in.tellg());
    const auto n = std::min<std::uint64_t>(size / sizeof(TSpeedDomeSet), kMaxChannels);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(Records.data()), static_cast<std::streamsize>(n * sizeof(TSpeedDomeSet)));
}

bool TSpeedDomeRecords::Save() const {
    const auto native = platform::drives::toNative(path_);
    if (!native) return false;
    std::filesystem::path temp = *native;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(Records.data()),
                  static_cast<std::streamsize>(Records.size() * sizeof(TSpeedDomeSet)));
        // Flushing before the state check catches write errors before the rename can replace the
        // old file.
        out.flush();
        if (!out) {
            out.close();
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // The rename replaces the file. On failure the temporary file is removed and the error is
    // logged.
    std::filesystem::rename(temp, *native, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        WriteDebugLogF("SDSet.imf not saved: %s", ec.message().c_str());
        return false;
    }
    return true;
}

}  // namespace control
