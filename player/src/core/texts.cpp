/*
 * Text helpers. They filter letters or digits out of a string, format sizes with two decimals and
 * durations as hh:mm:ss, build tree paths and unique child names, and order size texts.
 * CompareSizeText reads texts of the form FormatByteSize writes: it ranks the unit first, then
 * compares the number.
 */
#include "texts.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Only ASCII letters are kept; spaces, digits and points are dropped.
std::string KeepLetters(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
    return out;
}

// Points are kept with the digits, so "1.50 KB" yields "1.50" for CompareSizeText.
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
    // The magnitude is printed with enough digits to hold its exact expansion, and the sign is
    // restored at the end. For example, 1.125 is exact in binary, its third decimal digit is 5,
    // and it rounds up to "1.13".
    const int n = std::snprintf(nullptr, 0, "%.1100f", std::fabs(value));
    std::string exact(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(exact.data(), exact.size(), "%.1100f", std::fabs(value));
    const size_t point = exact.find('.');
    std::string out = exact.substr(0, point + 3);
    // Worked carry: 9.999 cuts to "9.99" and its next digit is 9. The two 9s after the point
    // become 0, the point is skipped, the leading 9 becomes 0, and a 1 is inserted, giving
    // "10.00".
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
    // signbit keeps the minus even when the value rounds to zero, so -0.004 gives "-0.00".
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

// Each part keeps only its last two digits: 3725 seconds is 1 h, 2 min and 5 s, giving "01:02:05".
std::string SecondsToHMS(std::int64_t seconds) {
    auto part = [](std::int64_t v) {
        std::string s = "0" + std::to_string(v);
        return s.substr(s.size() - 2);
    };
    return part(seconds / 3600) + ":" + part(seconds % 3600 / 60) + ":" + part(seconds % 60);
}

// Each text is prefixed with a backslash: "A", "B" gives "\A\B", and an empty list gives "".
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

// Appends 1, 2, ... until a name is free: "Cam" among "Cam" and "Cam1" gives "Cam2".
std::string UniqueChildName(std::string_view name, const TStringList& childTexts) {
    if (IsUniqueChildName(name, childTexts)) return std::string(name);
    for (long long i = 1;; ++i) {
        std::string candidate = std::string(name) + std::to_string(i);
        if (IsUniqueChildName(candidate, childTexts)) return candidate;
    }
}

int SizeUnitRank(std::string_view unit) {
    if (unit == "Byte") return 1;
    if (unit == "KB") return 2;
    if (unit == "MB") return 3;
    if (unit == "GB") return 4;
    if (unit == "TB") return 5;
    // An unknown unit ranks above TB, so it sorts after every known unit.
    return 255;
}

int CompareSizeUnits(std::string_view a, std::string_view b) {
    int ra = SizeUnitRank(a), rb = SizeUnitRank(b);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

// Units decide first, so "1.50 KB" is above "900 Byte". Within one unit the kept digits are
// compared as numbers, and a number that does not parse counts as 0.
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

// Rejects the characters Windows forbids in file names; an empty name passes.
bool IsValidFileName(std::string_view name) { return name.find_first_of("\"*/:<>?\\|") == std::string_view::npos; }

}  // namespace kestrel
