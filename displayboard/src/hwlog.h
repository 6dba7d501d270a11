// The library's log "hwlog.txt" in the current folder.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace boardlink {

// Appends the decimal digits of a value (a leading '-' for a negative one).
void AppendDecimal(std::string& out, std::int64_t value);
// Appends the lower-case hexadecimal digits, without prefix.
void AppendHex(std::string& out, std::uint32_t value);

// The message as WriteHwLog formats it: "%d" and "%x" take an int each; any
// other '%' sequence, or a value that would take the message past 254
// characters, drops the line (false); literal text stops at 255 characters.
bool FormatHwLog(std::string& out, const char* format, va_list args);

// Appends "yyyy/mm/dd  hh:mm:ss    " + message + line break to hwlog.txt;
// any failure drops the line silently. An empty message is not logged.
void WriteHwLog(const char* format, ...);

}  // namespace boardlink
