#include "my_fun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "globals.h"
#include "platform/drives.h"
#include "platform/filetime.h"

namespace fs = std::filesystem;

namespace kestrel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <class Int>
std::optional<Int> toInt(std::string_view digits) {
    Int v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::string twoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::optional<fs::path> native(std::string_view path) { return platform::drives::toNative(path); }

}  // namespace

std::string KeepLetters(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
    return out;
}

std::string KeepDigits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (isDigit(c) || c == '.') out += c;
    return out;
}

bool IsAllDigits(std::string_view text) {
    for (char c : text)
        if (!isDigit(c)) return false;
    return true;
}

std::string FormatTwoDecimals(double value) {
    // The "0.00" format rounds a half away from zero (1.125 is "1.13"),
    // where printf would round it to even. The double's exact decimal
    // expansion (at most 1074 fraction digits) tells a half from a value
    // just below it.
    if (!std::isfinite(value)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", value);
        return buf;
    }
    const int n = std::snprintf(nullptr, 0, "%.1100f", std::fabs(value));
    std::string exact(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(exact.data(), exact.size(), "%.1100f", std::fabs(value));
    const size_t point = exact.find('.');
    std::string out = exact.substr(0, point + 3);
    if (exact[point + 3] >= '5') {
        // Add one in the last place, carrying through the point.
        size_t i = out.size();
        while (i-- > 0) {
            if (out[i] == '.') continue;
            if (out[i] != '9') {
                ++out[i];
                break;
            }
            out[i] = '0';
            if (i == 0) out.insert(out.begin(), '1');
        }
    }
    return std::signbit(value) ? "-" + out : out;
}

std::string FormatByteSize(std::int64_t bytes) {
    if (bytes < 0) return "0";
    if (bytes < 1024) return std::to_string(bytes) + " Byte";
    const double b = static_cast<double>(bytes);
    if (bytes < 1048576) return FormatTwoDecimals(b / 1024) + " KB";
    if (bytes < 1073741824) return FormatTwoDecimals(b / 1048576) + " MB";
    if (bytes < (std::int64_t{1} << 40)) return FormatTwoDecimals(b / 1073741824) + " GB";
    return FormatTwoDecimals(b / static_cast<double>(std::int64_t{1} << 40)) + " TB";
}

std::string SecondsToHMS(std::int64_t seconds) {
    auto part = [](std::int64_t v) {
        std::string s = "0" + std::to_string(v);
        return s.substr(s.size() - 2);
    };
    return part(seconds / 3600) + ":" + part(seconds % 3600 / 60) + ":" + part(seconds % 60);
}

bool ParseYYYYMMDD(std::string_view text, TDateTime& date) {
    const std::string d = KeepDigits(text);
    if (d.size() != 8 || !IsAllDigits(d)) return false;
    auto v = TryEncodeDate(std::stoi(d.substr(0, 4)), std::stoi(d.substr(4, 2)), std::stoi(d.substr(6, 2)));
    if (!v) return false;
    date = *v;
    return true;
}

bool ParseRecordFileName(std::string_view text, int& channel, std::string& type, TDateTime& start) {
    // A path keeps only its file name. Native paths of this system use "/".
    if (text.find(":\\") != std::string_view::npos || text.find("\\\\") != std::string_view::npos ||
        text.find('/') != std::string_view::npos) {
        size_t cut = text.find_last_of("\\/");
        if (cut != std::string_view::npos) text = text.substr(cut + 1);
    }
    std::string_view stem = text, ext;
    if (size_t dot = text.rfind('.'); dot != std::string_view::npos) {
        stem = text.substr(0, dot);
        ext = text.substr(dot + 1);
    }
    size_t d1 = stem.find('-');
    if (d1 == std::string_view::npos) return false;
    std::string_view channelPart = stem.substr(0, d1), rest = stem.substr(d1 + 1);
    size_t d2 = rest.find('-');
    if (d2 == std::string_view::npos) return false;
    std::string_view typePart = rest.substr(0, d2), timePart = rest.substr(d2 + 1);
    // A second file of the same second (two snapshots) carries " (2)", " (3)", ...
    if (timePart.size() > 17 && timePart[14] == ' ' && timePart[15] == '(' && timePart.back() == ')' &&
        IsAllDigits(timePart.substr(16, timePart.size() - 17)))
        timePart = timePart.substr(0, 14);
    if (timePart.size() != 14 || channelPart.empty() || typePart.empty() || !IsAllDigits(channelPart) ||
        !IsAllDigits(typePart) || !IsAllDigits(timePart))
        return false;
    // Digits beyond what a channel number holds do not name a channel.
    auto ch = toInt<int>(channelPart);
    if (!ch) return false;
    std::string t;
    auto typeDigit = toInt<long long>(typePart);
    if (auto digitType = typeDigit ? RecordTypeFromDigit(*typeDigit) : std::nullopt) {
        t = TypeFolder(*digitType);
    } else {
        std::string e(ext);
        for (auto& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (e == RecordExtension(RecordType::CC)) t = TypeFolder(RecordType::CC);
        else if (e == RecordExtension(RecordType::RB)) t = TypeFolder(RecordType::RB);
        else return false;
    }
    auto num = [&](size_t pos, size_t len) { return *toInt<int>(timePart.substr(pos, len)); };
    auto when = TryEncodeDateTime({num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2), 0});
    if (!when) return false;
    channel = *ch;
    type = std::move(t);
    start = *when;
    return true;
}

std::string FormatDateCode(TDateTime t) {
    DateParts p = DecodeDateTime(t);
    return std::to_string(p.year) + twoDigits(p.month) + twoDigits(p.day);
}

std::string FormatTimeCode(TDateTime t) {
    DateParts p = DecodeDateTime(t);
    return twoDigits(p.hour) + twoDigits(p.minute) + twoDigits(p.second);
}

std::string BuildCaptureFileName(int channel, int type, const std::string* server) {
    const TDateTime t = Now();
    const auto recordType = RecordTypeFromDigit(type);
    const std::string folder(recordType ? TypeFolder(*recordType) : "");
    const std::string ext(RecordExtension(recordType.value_or(RecordType::CC)));
    std::string path = "C:\\DVRDat\\" + FormatDateCode(t);
    if (Settings().UseEmbed && server) path += "\\" + *server;
    path += "\\" + std::to_string(channel + 1) + "\\" + folder + "\\";
    path += std::to_string(channel) + "-" + std::to_string(type) + "-" + FormatDateCode(t) + FormatTimeCode(t) +
            "." + ext;
    return path;
}

bool GetFileInfoFromPath(std::string_view path, int& channel, TFileInfo& info) {
    auto p = native(path);
    if (!p) return false;
    auto st = platform::filetime::stat(*p);
    if (!st || st->isDirectory) return false;
    channel = -1;
    TFileInfo r;
    if (path.find(":\\") != std::string_view::npos) r.Drive = std::string(1, path.front());
    r.Day = EncodeDateTime(2000, 1, 1);
    r.FilePath = std::string(path);
    r.BeginTime = FileTimeToLocalDateTime(st->creation);
    r.EndTime = FileTimeToLocalDateTime(st->lastWrite);
    r.Duration = SecondsBetween(r.BeginTime, r.EndTime);
    r.Size = static_cast<std::int64_t>(st->size);
    int ch;
    std::string type;
    TDateTime start;
    if (ParseRecordFileName(path, ch, type, start)) {
        channel = ch;
        r.RecType = type;
        r.Day = r.BeginTime;
    }
    info = std::move(r);
    return true;
}

void ListRecordDrives(TStringList& drives) {
    using platform::drives::DriveType;
    for (const auto& d : platform::drives::current()->drives())
        if (d.type == DriveType::Fixed || d.type == DriveType::Network) drives.push_back(std::string(1, d.letter));
}

std::int64_t GetFileSize64(std::string_view path) {
    auto p = native(path);
    if (!p) return -1;
    auto st = platform::filetime::stat(*p);
    if (!st || st->isDirectory) return -1;
    return static_cast<std::int64_t>(st->size);
}

namespace {

// An open file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // nothing taken: no room
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool CopyFileWithProgress(std::string_view source, std::string_view destination, const CopyProgress* progress,
                          CopyFailure* failure) {
    CopyFailure ignored;
    CopyFailure& why = failure ? *failure : ignored;
    why = CopyFailure::None;
    auto failed = [&](CopyFailure kind) {
        why = kind;
        return false;
    };
    auto from = native(source);
    auto to = native(destination);
    if (!from) return failed(CopyFailure::SourceMissing);
    if (!to) return failed(CopyFailure::FolderMissing);  // a drive the map does not hold
    auto src = platform::filetime::stat(*from);
    if (!src) return failed(CopyFailure::SourceMissing);
    if (src->isDirectory) return failed(CopyFailure::ReadFailed);
    // The destination may be the source under another spelling (a case the
    // drive map resolves, a symbolic or a hard link): copying would empty it.
    // A file that is replaced keeps its permissions; one that its user may
    // not write is not replaced at all (creating the copy over it would fail).
    std::optional<mode_t> keepMode;
    if (auto dst = platform::filetime::stat(*to)) {
        if (dst->device == src->device && dst->inode == src->inode) return failed(CopyFailure::TargetNotWritable);
        if (dst->isDirectory) return failed(CopyFailure::TargetNotWritable);
        struct stat st{};
        if (::access(to->c_str(), W_OK) != 0 || ::stat(to->c_str(), &st) != 0)
            return failed(CopyFailure::TargetNotWritable);
        keepMode = st.st_mode & 07777;
    }

    Fd in;
    in.fd = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return failed(errno == ENOENT ? CopyFailure::SourceMissing : CopyFailure::ReadFailed);
    // What a failed write or a failed making of the copy says, by its error.
    auto writeFailure = [](int error) {
        switch (error) {
        case ENOSPC: case EDQUOT: case EFBIG: return CopyFailure::TargetFull;
        case ENOENT: case ENOTDIR: return CopyFailure::FolderMissing;
        default: return CopyFailure::WriteFailed;
        }
    };
    // The copy is written beside the destination and put in its place only
    // once complete, so that a failure leaves neither a partial file nor a
    // damaged former destination.
    // Created like any new file (the umask decides its permissions), under a
    // name no other file has.
    const fs::path folder = to->parent_path().empty() ? fs::path(".") : to->parent_path();
    std::string tmpName;
    Fd out;
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%d.%u.%d", static_cast<int>(::getpid()), serial++, attempt);
        tmpName = (folder / ("." + to->filename().string() + tag)).string();
        out.fd = ::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd < 0 && errno != EEXIST) {
            const CopyFailure kind = writeFailure(errno);
            return failed(kind == CopyFailure::WriteFailed ? CopyFailure::TargetNotWritable : kind);
        }
    }
    if (out.fd < 0) return failed(CopyFailure::TargetNotWritable);
    auto fail = [&](CopyFailure kind) {
        ::unlink(tmpName.c_str());
        return failed(kind);
    };
    if (keepMode && ::fchmod(out.fd, *keepMode) != 0) return fail(CopyFailure::TargetNotWritable);

    const std::uint64_t size = src->size;
    if (progress && progress->start) progress->start(static_cast<std::int64_t>(size / 4096));
    // The bytes move in chunks of 256 blocks of 4096 (in the kernel where
    // the file systems allow it, else one read and one write a chunk); the
    // user interface still works and the bar still steps once a block. Each
    // chunk's write-back to the disk starts at once, so that the final flush
    // has little left to wait for.
    constexpr std::uint64_t kBlock = 4096, kChunk = 256 * kBlock;
    std::vector<char> chunk;
    bool inKernel = true;
    std::uint64_t copied = 0;
    while (copied < size) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, size - copied));
        size_t got = 0;
        while (inKernel && got < want) {
            const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, want - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && got == 0 && copied == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                inKernel = false;  // not between these files: read and write
                break;
            }
            // An error of either side, or the source shrank.
            if (n < 0) return fail(errno == EIO ? CopyFailure::ReadFailed : writeFailure(errno));
            if (n == 0) return fail(CopyFailure::ReadFailed);
            got += static_cast<size_t>(n);
        }
        if (!inKernel) {
            chunk.resize(kChunk);
            while (got < want) {
                ssize_t n = ::read(in.fd, chunk.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail(CopyFailure::ReadFailed);  // an error, or the source shrank
                got += static_cast<size_t>(n);
            }
            if (!writeAll(out.fd, chunk.data(), got)) return fail(writeFailure(errno));
        }
        ::sync_file_range(out.fd, static_cast<off_t>(copied), static_cast<off_t>(got), SYNC_FILE_RANGE_WRITE);
        copied += got;
        for (size_t done = 0; done < got; done += kBlock) {
            ProcessMessages();
            if (progress && progress->step) progress->step();
            if (progress && progress->cancelled && progress->cancelled()) return fail(CopyFailure::Cancelled);
        }
    }
    if (::fsync(out.fd) != 0) return fail(writeFailure(errno));
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return fail(writeFailure(errno));
    }
    out.fd = -1;
    if (!platform::filetime::copyTimes(*from, tmpName)) return fail(CopyFailure::WriteFailed);
    if (::rename(tmpName.c_str(), to->c_str()) != 0) return fail(writeFailure(errno));
    return true;
}

std::string TreeNodePath(const TStringList& textsFromTop) {
    std::string path;
    for (const auto& t : textsFromTop) path += "\\" + t;
    return path;
}

bool IsUniqueChildName(std::string_view name, const TStringList& childTexts) {
    for (const auto& c : childTexts)
        if (c == name) return false;
    return true;
}

std::string UniqueChildName(std::string_view name, const TStringList& childTexts) {
    if (IsUniqueChildName(name, childTexts)) return std::string(name);
    for (long long i = 1;; ++i) {
        std::string candidate = std::string(name) + std::to_string(i);
        if (IsUniqueChildName(candidate, childTexts)) return candidate;
    }
}

std::int64_t FindWindowByTitlePart(std::string_view text, const std::vector<WindowTitle>& windowsInZOrder) {
    for (const auto& w : windowsInZOrder) {
        // The first 255 characters of the title (UTF-8).
        size_t bytes = 0, chars = 0;
        while (bytes < w.title.size() && chars < 255) {
            ++chars;
            ++bytes;
            while (bytes < w.title.size() && (static_cast<unsigned char>(w.title[bytes]) & 0xC0) == 0x80) ++bytes;
        }
        if (std::string_view(w.title).substr(0, bytes).find(text) != std::string_view::npos) return w.handle;
    }
    return -1;
}

int SizeUnitRank(std::string_view unit) {
    if (unit == "Byte") return 1;
    if (unit == "KB") return 2;
    if (unit == "MB") return 3;
    if (unit == "GB") return 4;
    if (unit == "TB") return 5;
    return 255;
}

int CompareSizeUnits(std::string_view a, std::string_view b) {
    int ra = SizeUnitRank(a), rb = SizeUnitRank(b);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

int CompareSizeText(std::string_view a, std::string_view b) {
    const std::string la = KeepLetters(a), lb = KeepLetters(b);
    if (la != lb) return CompareSizeUnits(la, lb);
    auto number = [](std::string_view s) {
        const std::string d = KeepDigits(s);
        double v = 0;
        auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
        return ec == std::errc() && end == d.data() + d.size() ? v : 0.0;
    };
    double na = number(a), nb = number(b);
    return na < nb ? -1 : na > nb ? 1 : 0;
}

bool IsValidFileName(std::string_view name) { return name.find_first_of("\"*/:<>?\\|") == std::string_view::npos; }

}  // namespace kestrel
