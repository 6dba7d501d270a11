// The capture library's log, "R4400log.txt" in the library's own folder.
//
// Every line is formatted into a 128-byte message with a small formatter of
// our own (the library's lines use only %d, %x and %s), prefixed with the
// local time and appended by opening, writing and closing the file, so that
// nothing is lost when the process dies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace r44 {

// One argument of a log line: a number or a text.
struct LogArg {
    LogArg(int v) : number(v) {}
    LogArg(unsigned v) : number(v) {}
    LogArg(long v) : number(v) {}
    LogArg(unsigned long v) : number(static_cast<long long>(v)) {}
    LogArg(long long v) : number(v) {}
    LogArg(const char* s) : text(s ? s : "(null)"), isText(true) {}
    LogArg(const std::string& s) : text(s.c_str()), isText(true) {}

    long long number = 0;
    const char* text = nullptr;
    bool isText = false;
};

// Bytes of the message buffer; a message holds at most kLogLimit - 1 bytes.
inline constexpr int kLogLimit = 128;

// Appends the decimal digits of `value` (its sign when negative), at least
// `width` characters padded with '0' or ' ', at `pos` of the message. False
// when the digits would reach the limit.
bool AppendLogDecimal(std::string& message, long long value, int width = 0, bool zeroPad = false);
// The same with lower-case hexadecimal digits (negative values as their
// 32-bit two's complement).
bool AppendLogHex(std::string& message, long long value, int width = 0, bool zeroPad = false);

// The message for a format: "%d", "%x" (each with an optional zero flag and
// width), "%s" (cut at the limit); literal text is cut at 127 characters.
// nullopt when the line is dropped: another conversion, too few arguments, a
// number that would reach the limit, or an empty message.
std::optional<std::string> FormatLogMessage(std::string_view format, std::span<const LogArg> args);

// Formats and appends one line; 1 written, 0 not.
int AppendLogLine(const char* format, std::initializer_list<LogArg> args = {});

// The folder of the library's own file, found through the dynamic loader on
// first use and kept for the process.
std::string GetModuleFolder();
// Tests point the log elsewhere (empty: find it again).
void SetModuleFolder(std::string folder);

}  // namespace r44
