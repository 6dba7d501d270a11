/*
 * Maps drive-letter paths such as "D:\dir\file" to native paths below configured root folders. A
 * DriveMap is built by parse from "letter=path [type]" entries. fromSettings tries the DVR_DRIVES
 * variable first, then a config file, and finally a default C drive under the user's data folder.
 * One process-wide map is built lazily by current() under mapMutex. install replaces that map, and
 * reset clears it so the next current() rebuilds it. The free toNative resolves paths through
 * current().
 */
#include "platform/drives.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace platform::drives {
namespace {

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// The word is lower-cased before matching, so "CD" and "Cd" both give CdRom. An empty word counts
// as Fixed, so "D=/mnt/x @" keeps the default type.
std::optional<DriveType> parseType(std::string_view word) {
    std::string w;
    for (char c : word) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w.empty() || w == "fixed") return DriveType::Fixed;
    if (w == "network" || w == "remote") return DriveType::Network;
    if (w == "removable") return DriveType::Removable;
    if (w == "cdrom" || w == "cd") return DriveType::CdRom;
    return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Appends the components of a Windows-style relative path to base, matching
// existing entries without regard to case. "." and empty components are
// dropped; ".." never climbs above base.
fs::path appendComponents(const fs::path& base, std::string_view rest) {
    fs::path out = base;
    // depth counts the components this call appended, so ".." can only remove those. For base
    // /srv/c and rest "\a\..\..\etc" the result is /srv/c/etc.
    size_t depth = 0;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view part = rest.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (depth > 0) {
                out = out.parent_path();
                --depth;
            }
            continue;
        }
        std::string name(part);
        std::error_code ec;
        // The folder is scanned only when the exact name is absent. The first entry, in iteration
        // order, whose name matches ignoring case is used. Otherwise the name is kept as given, so
        // a path to a file not yet created still resolves.
        if (!fs::exists(out / name, ec) && fs::is_directory(out, ec)) {
            for (const auto& entry : fs::directory_iterator(out, ec)) {
                if (iequals(entry.path().filename().string(), name)) {
                    name = entry.path().filename().string();
                    break;
                }
            }
        }
        out /= name;
        ++depth;
    }
    return out;
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

// An unset or empty HOME falls back to /tmp, which then feeds both default folders in
// fromSettings.
std::string home() { return envOr("HOME", "/tmp"); }

std::mutex mapMutex;
// Built lazily by current(). It is held as a pointer to const, so a caller keeps using the map it
// got even after install or reset replaces this one.
std::shared_ptr<const DriveMap> installedMap;

}  // namespace

// Entries are split at every ';' and newline, so one line may hold several. Entries starting with
// '#' or '[', or lacking '=', are skipped. So is a key that is not one letter, optionally followed
// by ':'.
DriveMap DriveMap::parse(std::string_view text) {
    DriveMap map;
    std::string line;
    auto handle = [&](std::string_view raw) {
        std::string entry = trim(raw);
        if (entry.empty() || entry[0] == '#' || entry[0] == ';' || entry[0] == '[') return;
        auto eq = entry.find('=');
        if (eq == std::string::npos) return;
        std::string letter = trim(std::string_view(entry).substr(0, eq));
        if (letter.size() == 2 && letter[1] == ':') letter.resize(1);
        if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) return;
        std::string value = trim(std::string_view(entry).substr(eq + 1));
        DriveType type = DriveType::Fixed;
        // The type is the word after the last '@', or else after the last blank or comma.
        // "E=/media/usb removable" gives Removable with root /media/usb. "F=/srv/my files" keeps
        // the whole value as root, because "files" is no type.
        auto at = value.rfind('@');
        auto blank = value.find_last_of(" \t,");
        size_t cut = std::string::npos;
        if (at != std::string::npos) cut = at;
        else if (blank != std::string::npos) cut = blank;
        if (cut != std::string::npos) {
            if (auto t = parseType(trim(std::string_view(value).substr(cut + 1)))) {
                type = *t;
                value = trim(std::string_view(value).substr(0, cut));
            } else if (at != std::string::npos) {
                return;  // an unknown type after '@' is a mistake, not a path
            }
        }
        if (value.empty()) return;
        // A later entry for the same letter replaces an earlier one through set.
        map.set(letter[0], fs::path(value), type);
    };
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find_first_of(";\n", i);
        if (j == std::string_view::npos) j = text.size();
        handle(text.substr(i, j - i));
        i = j + 1;
    }
    return map;
}

DriveMap DriveMap::fromSettings() {
    // Each source is used only if it yields at least one drive. An unset, empty or unparsable
    // setting falls through to the next source.
    if (const char* env = std::getenv("DVR_DRIVES"); env && *env) {
        DriveMap m = parse(env);
        if (!m.drives().empty()) return m;
    }
    fs::path config = fs::path(envOr("XDG_CONFIG_HOME", home() + "/.config")) / "dvrstation" / "drives.conf";
    std::ifstream in(config);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        DriveMap m = parse(ss.str());
        if (!m.drives().empty()) return m;
    }
    // Last resort: a single C drive under the data folder. It is created here so that paths on C:
    // reach an existing directory; a failure to create it is ignored.
    DriveMap m;
    fs::path c = fs::path(envOr("XDG_DATA_HOME", home() + "/.local/share")) / "dvrstation" / "C";
    std::error_code ec;
    fs::create_directories(c, ec);
    m.set('C', c);
    return m;
}

void DriveMap::set(char letter, fs::path root, DriveType type) {
    // Letters are stored upper-case and kept sorted. Setting an existing letter replaces its root
    // and type in place.
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    auto it = std::find_if(drives_.begin(), drives_.end(), [&](const Drive& d) { return d.letter == up; });
    if (it != drives_.end()) {
        it->root = std::move(root);
        it->type = type;
    } else {
        drives_.push_back({up, std::move(root), type});
        std::sort(drives_.begin(), drives_.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
    }
}

std::optional<Drive> DriveMap::drive(char letter) const {
    // Lookup ignores case, matching the upper-case storage in set.
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const auto& d : drives_)
        if (d.letter == up) return d;
    return std::nullopt;
}

std::optional<fs::path> DriveMap::toNative(std::string_view path) const {
    // A drive-letter path resolves below that drive's root, including a drive-relative one such as
    // "D:file". An unmapped letter gives nullopt.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        auto d = drive(path[0]);
        if (!d) return std::nullopt;
        return appendComponents(d->root, path.substr(2));
    }
    // A rooted path without a letter is taken on drive C.
    if (!path.empty() && path[0] == '\\') {
        if (path.size() >= 2 && path[1] == '\\') return std::nullopt;  // UNC paths are not mapped
        auto d = drive('C');
        if (!d) return std::nullopt;
        return appendComponents(d->root, path);
    }
    // Native absolute paths pass through unchanged. Any other path is treated as relative:
    // backslashes become slashes, with no case matching.
    if (!path.empty() && path[0] == '/') return fs::path(path);
    std::string native(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    return fs::path(native);
}

std::shared_ptr<const DriveMap> current() {
    std::lock_guard lock(mapMutex);
    // The first caller builds the map from settings. After reset, the next caller rebuilds it,
    // picking up a changed environment or config file.
    if (!installedMap) installedMap = std::make_shared<const DriveMap>(DriveMap::fromSettings());
    return installedMap;
}

void install(DriveMap map) {
    std::lock_guard lock(mapMutex);
    installedMap = std::make_shared<const DriveMap>(std::move(map));
}

void reset() {
    std::lock_guard lock(mapMutex);
    installedMap.reset();
}

std::optional<fs::path> toNative(std::string_view path) { return current()->toNative(path); }

}  // namespace platform::drives
