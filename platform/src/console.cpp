/*
 * Opens named text consoles that send each line to a process-wide installed sink or, when none is
 * installed, to stderr or to the file named by DVR_CONSOLE_FILE. It also counts how many consoles
 * are open.
 */
#include "platform/console.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::console {

namespace {

std::mutex sinkMutex;
Sink& installed() {
    static Sink s;
    return s;
}
std::atomic<int> openCount{0};

class SinkConsole final : public Console {
public:
    // Without a sink, the file is opened for appending and the title banner is written at once; an
    // unset or empty variable, or a file that fails to open, falls back to stderr.
    SinkConsole(std::string title, Sink sink) : title_(std::move(title)), sink_(std::move(sink)) {
        ++openCount;
        if (!sink_) {
            const char* path = std::getenv("DVR_CONSOLE_FILE");
            file_ = (path && *path) ? std::fopen(path, "a") : nullptr;
            std::FILE* out = file_ ? file_ : stderr;
            std::fprintf(out, "=== %s ===\n", title_.c_str());
            std::fflush(out);
        }
    }
    ~SinkConsole() override {
        if (file_) std::fclose(file_);
        --openCount;
    }
    void writeLine(std::string_view line) override {
        if (sink_) {
            sink_(title_, line);
            return;
        }
        std::FILE* out = file_ ? file_ : stderr;
        std::fprintf(out, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(out);
    }
    const std::string& title() const override { return title_; }

private:
    std::string title_;
    Sink sink_;
    std::FILE* file_ = nullptr;
};

}  // namespace

// The sink is copied under the lock, so installSink changes only consoles opened later; columns
// and rows are ignored.
std::unique_ptr<Console> open(std::string_view title, int /*columns*/, int /*rows*/) {
    Sink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = installed();
    }
    return std::make_unique<SinkConsole>(std::string(title), std::move(sink));
}

void installSink(Sink sink) {
    std::lock_guard lock(sinkMutex);
    installed() = std::move(sink);
}

int openConsoles() { return openCount.load(); }

}  // namespace platform::console
