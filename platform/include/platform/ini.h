// Settings files in the Windows INI form ("Server.ini").
//
// The rules are those a Windows program relies on:
// - "[section]" lines open sections, "key=value" lines hold keys; section and
//   key names compare without regard to case; blanks around names and values
//   are trimmed; a value enclosed in a matching pair of double or single
//   quotes loses them; lines beginning with ';' are comments;
// - when a section or a key appears more than once, the first one wins;
// - a write keeps every other line as it stands: it updates the key's line in
//   place, else appends the key at the end of its section, else appends the
//   section; it creates the file when missing (but not its folder);
// - the content is code page 936: texts cross this interface as UTF-8.
//
// Every call reads the file afresh, so that what another program wrote in the
// meantime is seen. A write replaces the file in one step (a new file renamed
// over the old one), so that a reader never sees half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ini {

class IniFile {
public:
    explicit IniFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }
    bool exists() const;

    // The key's text (UTF-8); nullopt when the file, the section or the key
    // is missing.
    std::optional<std::string> readString(std::string_view section, std::string_view key) const;
    // The key read as an integer (decimal, or hexadecimal after "0x" or "$",
    // with an optional sign); def when it is missing or not a number.
    long long readInteger(std::string_view section, std::string_view key, long long def) const;
    bool sectionExists(std::string_view section) const;
    bool valueExists(std::string_view section, std::string_view key) const;

    // Writes key=value; false when the file cannot be written (nothing is
    // changed then) or when a name cannot stand in the file (empty, or
    // holding a line break, or ']' or '=' where they would end it).
    bool writeString(std::string_view section, std::string_view key, std::string_view value);
    bool writeInteger(std::string_view section, std::string_view key, long long value);

private:
    std::filesystem::path path_;
};

}  // namespace platform::ini
