// Drive letters and Windows paths.
//
// The libraries and programs name files the Windows way ("c:\declog.txt",
// "C:\Corvane\YT.IFO") and walk drives by letter. Here each drive letter maps
// to a folder. The map comes from, in order: the environment variable
// DVR_DRIVES ("C=/srv/c;D=/mnt/rec@network"), the settings file
// $XDG_CONFIG_HOME/dvrstation/drives.conf (lines "C=/srv/c" or
// "D=/mnt/rec network"), else C: alone, a folder under the user's data
// directory ($XDG_DATA_HOME/dvrstation/C).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::drives {

enum class DriveType { Fixed, Network, Removable, CdRom };

struct Drive {
    char letter = 'C';  // upper case
    std::filesystem::path root;
    DriveType type = DriveType::Fixed;
};

class DriveMap {
public:
    // Parses "L=path[@type]" entries separated by ';' or new lines; a type
    // may also follow the path after a blank in the settings file form.
    // Malformed entries are skipped.
    static DriveMap parse(std::string_view text);
    // The map of this user's settings (see the head of this file).
    static DriveMap fromSettings();

    void set(char letter, std::filesystem::path root, DriveType type = DriveType::Fixed);
    std::optional<Drive> drive(char letter) const;
    // Drives in letter order.
    const std::vector<Drive>& drives() const { return drives_; }

    // Turns a path into a native one:
    // - "X:\a\b" and "X:/a/b" become <root of X>/a/b (nullopt when X is not
    //   mapped); a path that names the drive alone is its root;
    // - "\a\b" is taken on drive C:;
    // - a native absolute path ("/tmp/x") is kept as it is;
    // - any other path is relative to the current folder, backslashes
    //   becoming slashes.
    // Each component is matched against what exists without regard to case,
    // as Windows would; components that do not exist keep their spelling.
    std::optional<std::filesystem::path> toNative(std::string_view path) const;

private:
    std::vector<Drive> drives_;
};

// The map of the process: fromSettings() unless a test installed another.
std::shared_ptr<const DriveMap> current();
void install(DriveMap map);
void reset();

// Shorthand for current().toNative(path).
std::optional<std::filesystem::path> toNative(std::string_view path);

}  // namespace platform::drives
