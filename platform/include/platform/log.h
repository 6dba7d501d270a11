// Plain-text logs of the libraries: one line appended at a time, each
// beginning with the local time as "%04d/%02d/%02d  %02d:%02d:%02d".
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform::log {

// "2026/01/04  15:08:30" for the given time.
std::string stamp(const clock::LocalTime& t);

// Opens the file named by a Windows or native path (through drives) for
// appending, writes stamp + separator + message + "\n" and closes it again.
// Returns whether the line was written; a log that cannot be written never
// disturbs the caller.
bool appendLine(std::string_view path, std::string_view message, std::string_view separator = "  ");

}  // namespace platform::log
