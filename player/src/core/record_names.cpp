/*
 * Converts between record files and their names. It parses day-folder and file names into dates,
 * channels and type folders, formats the date and time codes those names carry, builds the path of
 * a new capture and fills a TFileInfo for a file opened by hand. ParseRecordFileName is used both
 * by GetFileInfoFromPath and by the search walk. Each parser writes its outputs only on success,
 * so on false the caller's variables keep their values.
 */
#include "record_names.h"

#include <charconv>
#include <cstdio>

#include "globals.h"
#include "platform/drives.h"
#include "platform/filetime.h"
#include "texts.h"

namespace kestrel {

namespace {

// The whole view must be one number. An empty view, a value too big for Int, or any trailing
// character gives nullopt, so "12a" fails.
template <class Int>
std::optional<Int> toInt(std::string_view digits) {
    Int v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// Pads to at least two digits: 7 gives "07", while 123 stays "123".
std::string twoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

bool ParseYYYYMMDD(std::string_view text, TDateTime& date) {
    const std::string d = KeepDigits(text);
    // Points survive KeepDigits and then fail IsAllDigits, so a dotted "YYYY.MM.DD" is rejected.
    // Letters around the eight digits are simply dropped.
    if (d.size() != 8 || !IsAllDigits(d)) return false;
    auto v = TryEncodeDate(std::stoi(d.substr(0, 4)), std::stoi(d.substr(4, 2)), std::stoi(d.substr(6, 2)));
    // TryEncodeDate rejects impossible dates such as month 13; date is left untouched then.
    if (!v) return false;
    date = *v;
    return true;
}

bool ParseRecordFileName(std::string_view text, int& channel, std::string& type, TDateTime& start) {
    // A path keeps only its file name. Native paths of this system use "/".
    if (text.find(":\\") != std::string_view::npos || text.find("\\\\") != std::string_view::npos ||
        text.find('/') != std::string_view::npos) {
        // Both separators are tried, so a Windows path and a native path both reduce to the bare
        // name.
        size_t cut = text.find_last_of("\\/");
        if (cut != std::string_view::npos) text = text.substr(cut + 1);
    }
    std::string_view stem = text, ext;
    // The extension follows the last dot, so the stem may itself hold dots. With no dot, ext stays
    // empty.
    if (size_t dot = text.rfind('.'); dot != std::string_view::npos) {
        stem = text.substr(0, dot);
        ext = text.substr(dot + 1);
    }
    // The channel is before the first dash and the type before the second. The time part keeps any
    // later dashes, which then fail the digit check.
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
    // After the " (n)" cut, exactly fourteen digits (YYYYMMDDhhmmss) must remain. For example, 14
    // digits plus " (2)" is 18 characters and is cut back to 14, whereas " (x)" is not cut and
    // fails here.
    if (timePart.size() != 14 || channelPart.empty() || typePart.empty() || !IsAllDigits(channelPart) ||
        !IsAllDigits(typePart) || !IsAllDigits(timePart))
        return false;
    // Digits beyond what a channel number holds do not name a channel.
    auto ch = toInt<int>(channelPart);
    if (!ch) return false;
    std::string t;
    // A type digit of 0 to 3 decides the type whatever the extension. Any other digit string,
    // including one too long for long long, falls back to the extension.
    auto typeDigit = toInt<long long>(typePart);
    if (auto digitType = typeDigit ? RecordTypeFromDigit(*typeDigit) : std::nullopt) {
        t = TypeFolder(*digitType);
    } else {
        std::string e(ext);
        // Upper-cased so that ".mpg" and ".bmp" match as well.
        for (auto& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (e == RecordExtension(RecordType::CC)) t = TypeFolder(RecordType::CC);
        else if (e == RecordExtension(RecordType::RB)) t = TypeFolder(RecordType::RB);
        else return false;
    }
    // Dereferenced unchecked: timePart is fourteen digits here, so every slice fits an int.
    auto num = [&](size_t pos, size_t len) { return *toInt<int>(timePart.substr(pos, len)); };
    // A field out of range, such as hour 25, makes TryEncodeDateTime fail and the whole parse
    // return false.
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
    // Now is read once, so the date folder and the time in the name come from the same instant
    // even across midnight.
    const TDateTime t = Now();
    const auto recordType = RecordTypeFromDigit(type);
    // An unknown type digit gives an empty folder name and, through value_or, the MPG extension.
    const std::string folder(recordType ? TypeFolder(*recordType) : "");
    const std::string ext(RecordExtension(recordType.value_or(RecordType::CC)));
    std::string path = "C:\\DVRDat\\" + FormatDateCode(t);
    if (Settings().UseEmbed && server) path += "\\" + *server;
    // The channel folder is numbered channel+1 while the name keeps channel. The search reads a
    // folder's number minus one, so both lead back to the same channel.
    path += "\\" + std::to_string(channel + 1) + "\\" + folder + "\\";
    path += std::to_string(channel) + "-" + std::to_string(type) + "-" + FormatDateCode(t) + FormatTimeCode(t) +
            "." + ext;
    return path;
}

bool GetFileInfoFromPath(std::string_view path, int& channel, TFileInfo& info) {
    // False when the path has no native form, the file is missing, or it names a directory.
    auto p = platform::drives::toNative(path);
    if (!p) return false;
    auto st = platform::filetime::stat(*p);
    if (!st || st->isDirectory) return false;
    channel = -1;
    TFileInfo r;
    // Drive is set only for a path with a drive letter; Server stays empty.
    if (path.find(":\\") != std::string_view::npos) r.Drive = std::string(1, path.front());
    r.Day = EncodeDateTime(2000, 1, 1);
    r.FilePath = std::string(path);
    // BeginTime comes from the creation time even when the name parses.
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
        // A parsed name sets RecType and moves Day from its fixed value to the creation time.
        r.Day = r.BeginTime;
    }
    info = std::move(r);
    return true;
}

}  // namespace kestrel
