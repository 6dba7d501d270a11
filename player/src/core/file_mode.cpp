/*
 * Window-free helpers of file mode: matching records to a time range by whole seconds, formatting
 * decoded date-times, ordering list texts, and shaping backup and cut file names. Paths go through
 * the drive map before they are stat'ed, so Windows and native spellings are compared and tested
 * alike.
 */
#include "file_mode.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "texts.h"
#include "platform/drives.h"
#include "platform/filetime.h"

namespace kestrel {

namespace {

// For example, a time a hair below noon, 43199.9999 s, becomes 43200.0004 and floors to 43200.
std::int64_t wholeSeconds(TDateTime t) {
    // Half a millisecond up: a day fraction rarely holds a second exactly.
    return static_cast<std::int64_t>(std::floor(t * 86400.0 + 0.0005));
}

std::string twoDigits(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

}  // namespace

// With end at 18:00:00 on day 10, a record ending 18:00:00.4 (the same whole second) is listed, as
// is one ending at 00:30 on day 11, since its end day is later; one ending at 19:00 on day 10 is
// not.
bool ListedInRange(const TFileInfo& record, TDateTime begin, TDateTime end) {
    if (wholeSeconds(record.BeginTime) < wholeSeconds(begin)) return false;
    if (wholeSeconds(record.EndTime) <= wholeSeconds(end)) return true;
    return DateOf(record.EndTime) > DateOf(end);
}

std::string DateTimeText(TDateTime t) {
    const DateParts p = DecodeDateTime(t);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    return b;
}

std::string TimeText(TDateTime t) {
    const DateParts p = DecodeDateTime(t);
    return twoDigits(p.hour) + ":" + twoDigits(p.minute) + ":" + twoDigits(p.second);
}

// Letters are folded with tolower one byte at a time; when one text is a prefix of the other, the
// shorter sorts first, so "ab" comes before "ABC".
int CompareText(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareFileColumn(std::string_view a, std::string_view b, bool sizeColumn, bool descending) {
    const int r = sizeColumn ? CompareSizeText(a, b) : CompareText(a, b);
    return descending ? -r : r;
}

// The test is case-sensitive, so "x.mpg" becomes "x.mpg.MPG" while "a.MPG.bak" stays as it is.
std::string BackupTargetName(std::string target) {
    if (target.find(".MPG") == std::string::npos) target += ".MPG";
    return target;
}

// Trailing slashes are cut from the folder first (a lone "/" stays), then the folder and one slash
// are cut from the front: folder "/home/u/" with selected "/home/u/D:\x.MPG" gives "D:\x.MPG".
// Without a drive-letter shape in what remains, selected is returned whole.
std::string DialogDrivePath(std::string_view folder, std::string_view selected) {
    std::string_view typed = selected;
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder == "/" && typed.size() > 1 && typed[0] == '/')
        typed.remove_prefix(1);
    else if (!folder.empty() && typed.size() > folder.size() && typed.substr(0, folder.size()) == folder &&
             typed[folder.size()] == '/')
        typed.remove_prefix(folder.size() + 1);
    const bool drivePath = typed.size() >= 3 && std::isalpha(static_cast<unsigned char>(typed[0])) &&
                           typed[1] == ':' && (typed[2] == '\\' || typed[2] == '/');
    return std::string(drivePath ? typed : selected);
}

std::string FileNamePart(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool SameFile(std::string_view a, std::string_view b) {
    const auto x = platform::drives::toNative(a);
    const auto y = platform::drives::toNative(b);
    if (!x || !y) return false;
    const auto sx = platform::filetime::stat(*x);
    const auto sy = platform::filetime::stat(*y);
    return sx && sy && sx->device == sy->device && sx->inode == sy->inode;
}

std::string CutFileName(char drive, TDateTime now) {
    const DateParts p = DecodeDateTime(now);
    char b[64];
    std::snprintf(b, sizeof b, "%c:\\CaptureCut\\%04d-%02d-%02d %02d-%02d-%02d.MPG",
                  std::toupper(static_cast<unsigned char>(drive)), p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return b;
}

// A dot counts as the extension only after the last separator, so "D:\v1.0\clip" gets
// "D:\v1.0\clip (2)". Numbers are tried from 2 upward until taken reports false.
std::string FreeFileName(const std::string& path, const std::function<bool(const std::string&)>& taken) {
    if (!taken(path)) return path;
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of("\\/");
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExt ? path.substr(0, dot) : path;
    const std::string ext = hasExt ? path.substr(dot) : std::string();
    for (int i = 2;; ++i) {
        std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
        if (!taken(candidate)) return candidate;
    }
}

// lstat does not follow a symbolic link, so a link whose target is gone still counts as existing.
bool PathExists(std::string_view path) {
    const auto p = platform::drives::toNative(path);
    struct stat st{};
    return p && ::lstat(p->c_str(), &st) == 0;
}

// With useEmbed, a name channel of 3 gives 2, and 0 gives -1.
int FileModeChannel(int nameChannel, bool useEmbed) {
    if (nameChannel < 0) return -1;
    return useEmbed ? nameChannel - 1 : nameChannel;
}

}  // namespace kestrel
