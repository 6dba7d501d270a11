// A titled text console: the window a library opens to show running texts.
// Here it is a sink: standard error, a file named by $DVR_CONSOLE_FILE, or a
// sink a test installs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::console {

class Console {
public:
    virtual ~Console() = default;
    virtual void writeLine(std::string_view line) = 0;
    virtual const std::string& title() const = 0;
};

// Opens a console titled `title` with a screen of columns x rows characters
// (kept for the record; the sinks do not wrap).
std::unique_ptr<Console> open(std::string_view title, int columns, int rows);

// Tests: every console opened afterwards hands its lines to `sink` (title,
// line); nullptr restores the default. `opened`/`closed` counters follow.
using Sink = std::function<void(const std::string& title, std::string_view line)>;
void installSink(Sink sink);
int openConsoles();

}  // namespace platform::console
