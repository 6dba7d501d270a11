/*
 * Reads and writes INI files whose names and values are stored in code page 936. Every call reads
 * the whole file again. splitLines indexes its lines, and locate finds the first section whose
 * case-folded name matches, then the first matching key inside it. Writes edit the text in memory
 * at the located line, or append a new section. replaceFile then swaps the result in through a
 * temporary file and rename. Callers' text is converted with text::encodeCp936 on the way in and
 * text::fromCp936 on the way out.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform::ini {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Folds the ASCII letters of a code page 936 text to upper case. The second
// byte of a double-byte character may look like a letter; it is kept, so
// that two different characters never compare equal.
std::string foldName(std::string_view cp936) {
    std::string out;
    out.reserve(cp936.size());
    for (size_t i = 0; i < cp936.size(); ++i) {
        auto c = static_cast<unsigned char>(cp936[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < cp936.size()) {
            out += cp936[i];
            out += cp936[++i];
        } else {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
        }
    }
    return out;
}

struct Line {
    size_t begin;  // first byte
    size_t end;    // past the last byte before the line break
    size_t next;   // first byte of the next line
};

// A CR before the LF is kept out of [begin, end). A final line without a break gets next equal to
// end. A trailing break adds no empty line, and empty content yields no lines.
std::vector<Line> splitLines(const std::string& content) {
    std::vector<Line> lines;
    size_t i = 0;
    while (i < content.size()) {
        size_t nl = content.find('\n', i);
        if (nl == std::string::npos) {
            lines.push_back({i, content.size(), content.size()});
            break;
        }
        size_t end = nl;
        if (end > i && content[end - 1] == '\r') --end;
        lines.push_back({i, end, nl + 1});
        i = nl + 1;
    }
    return lines;
}

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed
};

Parsed parseLine(std::string_view line) {
    std::string_view t = trim(line);
    // Only a ';' in the first non-blank column makes a comment; one after a value stays part of
    // it.
    if (t.empty() || t.front() == ';') return {};
    if (t.front() == '[') {
        t.remove_prefix(1);
        size_t close = t.find(']');
        // A section header without ']' takes the rest of the line as its name.
        if (close != std::string_view::npos) t = t.substr(0, close);
        return {Kind::Section, trim(t), {}};
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return {};
    // The first '=' splits, so "a=b=c" is key a with value "b=c".
    return {Kind::Key, trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

std::string_view unquote(std::string_view v) {
    // Only a matching pair of quotes is removed; "'x" stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Where a section and a key lie in the file.
struct Location {
    std::optional<size_t> section;  // index of the section's line
    size_t sectionLast = 0;         // last non-blank line of the section
    std::optional<size_t> key;      // index of the key's line
};

// section and key must already be folded with foldName. Only the first matching section is
// searched, so a key in a later section of the same name is never found.
Location locate(const std::string& content, const std::vector<Line>& lines, const std::string& section,
                const std::string* key) {
    Location loc;
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view text(content.data() + lines[i].begin, lines[i].end - lines[i].begin);
        Parsed p = parseLine(text);
        if (p.kind == Kind::Section) {
            if (inSection) break;  // the first section of that name wins
            if (foldName(p.name) == section) {
                inSection = true;
                loc.section = i;
                loc.sectionLast = i;
            }
            continue;
        }
        if (!inSection) continue;
        // sectionLast follows comments and keys but not blank lines. So writeString inserts a new
        // key after the section's last entry, before any blank lines that separate it from the
        // next section.
        if (!trim(text).empty()) loc.sectionLast = i;
        if (p.kind == Kind::Key && key && !loc.key && foldName(p.name) == *key) loc.key = i;
    }
    return loc;
}

std::optional<std::string> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Read in binary mode, so CR LF breaks reach splitLines and writeString unchanged.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

// Replaces the file with content in one step: a new file beside it, renamed
// over it. A link is followed, so that the file it names is the one updated.
bool replaceFile(const fs::path& path, const std::string& content) {
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(path, ec)) {
        // The link's final target is resolved first. Renaming onto the link itself would replace
        // the link instead of the file it names.
        target = fs::weakly_canonical(path, ec);
        if (ec) return false;
    }
    mode_t mode = 0644;
    struct stat st{};
    // mkstemp creates the file with mode 0600. The target's permission bits, or 0644 for a new
    // file, are applied with fchmod so the replacement keeps them.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    // The temporary file lies in the target's own folder, so rename stays on one filesystem and
    // replaces the target in a single step.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    if (target.parent_path().empty()) tmpl = "." + target.filename().string() + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // Interrupted writes are retried; a write of zero bytes ends the loop as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // fsync and close run even after a failed write, so the descriptor is released either way. On
    // success the data reaches disk before rename makes it visible.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(name.data(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the original stays as it was.
    if (!ok) ::unlink(name.data());
    return ok;
}

// Rejects names that could not be read back. A section name with ']' would be cut short. A key
// with '=', or starting with '[' or ';', would parse as a different key, a section or a comment.
bool nameFits(std::string_view name, bool isSection) {
    if (trim(name).empty()) return false;
    if (name.find_first_of("\r\n") != std::string_view::npos) return false;
    if (isSection && name.find(']') != std::string_view::npos) return false;
    if (!isSection && (name.find('=') != std::string_view::npos || trim(name).front() == '[' ||
                       trim(name).front() == ';'))
        return false;
    return true;
}

}  // namespace

bool IniFile::exists() const {
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
}

std::optional<std::string> IniFile::readString(std::string_view section, std::string_view key) const {
    auto sectionCp = text::encodeCp936(section);
    auto keyCp = text::encodeCp936(key);
    if (!sectionCp || !keyCp) return std::nullopt;
    auto content = readAll(path_);
    if (!content) return std::nullopt;
    auto lines = splitLines(*content);
    // Both names are trimmed and folded, so lookups ignore surrounding blanks and ASCII case.
    std::string s = foldName(trim(*sectionCp)), k = foldName(trim(*keyCp));
    Location loc = locate(*content, lines, s, &k);
    if (!loc.key) return std::nullopt;
    const Line& l = lines[*loc.key];
    Parsed p = parseLine(std::string_view(content->data() + l.begin, l.end - l.begin));
    return text::fromCp936(unquote(p.value));
}

long long IniFile::readInteger(std::string_view section, std::string_view key, long long def) const {
    auto v = readString(section, key);
    if (!v) return def;
    std::string_view s = *v;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // Hex needs "0x" or "$" with at least one digit after it. "0x" or "$" alone reaches from_chars
    // unchanged, fails there, and gives def.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '$') {
        base = 16;
        s.remove_prefix(1);
    }
    if (s.empty()) return def;
    unsigned long long magnitude = 0;
    // from_chars takes no sign, so "+-5" is rejected. Any trailing character, such as a space or a
    // unit, also gives def.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || end != s.data() + s.size()) return def;
    constexpr auto maxPositive = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // The negative range is one larger. "-9223372036854775808" has magnitude max + 1 and returns
    // the minimum, which negating a long long could not produce.
    if (magnitude > maxPositive + (negative ? 1 : 0)) return def;
    if (negative) return magnitude == maxPositive + 1 ? std::numeric_limits<long long>::min()
                                                      : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

bool IniFile::sectionExists(std::string_view section) const {
    auto sectionCp = text::encodeCp936(section);
    if (!sectionCp) return false;
    auto content = readAll(path_);
    if (!content) return false;
    return locate(*content, splitLines(*content), foldName(trim(*sectionCp)), nullptr).section.has_value();
}

bool IniFile::valueExists(std::string_view section, std::string_view key) const {
    return readString(section, key).has_value();
}

bool IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    if (!nameFits(section, true) || !nameFits(key, false)) return false;
    // A line break in the value would split it over several lines.
    if (value.find_first_of("\r\n") != std::string_view::npos) return false;
    auto sectionCp = text::encodeCp936(trim(section));
    auto keyCp = text::encodeCp936(trim(key));
    auto valueCp = text::encodeCp936(value);
    if (!sectionCp || !keyCp || !valueCp) return false;

    std::string content;
    if (exists()) {
        auto existing = readAll(path_);
        if (!existing) return false;
        content = std::move(*existing);
    }
    // New lines follow the file's own line breaks; a new file gets CR LF.
    std::string nl = "\r\n";
    // Decided by the first LF alone: a CR before it means CR LF, otherwise LF. A file with no LF
    // at all, empty or new, gets CR LF.
    if (size_t first = content.find('\n'); first != std::string::npos && (first == 0 || content[first - 1] != '\r'))
        nl = "\n";

    const std::string keyLine = *keyCp + "=" + *valueCp;
    auto lines = splitLines(content);
    std::string s = foldName(*sectionCp), k = foldName(*keyCp);
    Location loc = locate(content, lines, s, &k);
    if (loc.key) {
        const Line& l = lines[*loc.key];
        // Only [begin, end) is replaced, so the line keeps its own break. The key is rewritten
        // with the caller's spelling and case.
        content.replace(l.begin, l.end - l.begin, keyLine);
    } else if (loc.section) {
        const Line& l = lines[loc.sectionLast];
        // For "[A]\r\nx=1" with no final break, adding y=2 gives "[A]\r\nx=1\r\ny=2\r\n".
        if (l.next == l.end) content.insert(l.end, nl + keyLine + nl);  // the last line has no break
        else content.insert(l.next, keyLine + nl);
    } else {
        // A new section goes at the end, after a break is added to a last line that lacks one.
        if (!content.empty() && content.back() != '\n') content += nl;
        content += "[" + *sectionCp + "]" + nl + keyLine + nl;
    }
    return replaceFile(path_, content);
}

bool IniFile::writeInteger(std::string_view section, std::string_view key, long long value) {
    // Written in decimal, which readInteger reads back.
    return writeString(section, key, std::to_string(value));
}

}  // namespace platform::ini
