/*
 * Formats log lines with a small formatter that accepts only %d and %x, then appends each line,
 * stamped with the local time, to hwlog.txt in the current working folder. The file is opened and
 * closed for every line, so no handle stays open between calls.
 */
#include "hwlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/clock.h"

namespace boardlink {

namespace {
constexpr std::size_t kLiteralLimit = 255;
constexpr std::size_t kValueLimit = 254;

// The current folder, whatever its length.
std::string currentFolder() {
    std::vector<char> buffer(256);
    for (;;) {
        // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles and the
        // call is tried again; any other error falls back to ".".
        if (getcwd(buffer.data(), buffer.size())) return buffer.data();
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
}
}  // namespace

void AppendDecimal(std::string& out, std::int64_t value) {
    if (value < 0) {
        out += '-';
        value = -value;
    }
    char digits[24];
    int n = 0;
    // Digits are collected least significant first and emitted in reverse; do/while makes 0 print
    // as "0".
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (n) out += digits[--n];
}

void AppendHex(std::string& out, std::uint32_t value) {
    char digits[8];
    int n = 0;
    do digits[n++] = "0123456789abcdef"[value & 15];
    while ((value >>= 4) != 0);
    while (n) out += digits[--n];
}

bool FormatHwLog(std::string& out, const char* format, va_list args) {
    out.clear();
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            // Literal characters past 255 are dropped silently, but formatting goes on.
            if (out.size() < kLiteralLimit) out += *p;
            continue;
        }
        std::string digits;
        // A '%' at the very end, or any other letter after it, stops here with false.
        if (p[1] == 'd') AppendDecimal(digits, va_arg(args, int));
        else if (p[1] == 'x') AppendHex(digits, va_arg(args, unsigned));
        else return false;
        ++p;
        // Example: a message of 250 characters plus a 5-digit value would reach 255 > 254, so the
        // whole line is dropped.
        if (out.size() + digits.size() > kValueLimit) return false;
        out += digits;
    }
    return true;
}

void WriteHwLog(const char* format, ...) {
    if (!format) return;
    std::string message;
    va_list args;
    va_start(args, format);
    const bool ok = FormatHwLog(message, format, args);
    va_end(args);
    if (!ok || message.empty()) return;
    const platform::clock::LocalTime t = platform::clock::localTime();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d  %02d:%02d:%02d    ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    const std::string path = currentFolder() + "/hwlog.txt";
    // The "a+" mode creates the file when it is missing and always writes at the end.
    FILE* f = std::fopen(path.c_str(), "a+");
    if (!f) return;
    std::fputs(prefix, f);
    std::fputs(message.c_str(), f);
    std::fputc('\n', f);
    std::fclose(f);
}

}  // namespace boardlink
