#include "debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/registry.h"

namespace control {
namespace {

constexpr const char* kLogPath = "d:\\\\log.txt";
constexpr const char* kOldLogPath = "d:\\\\log.old.txt";

// The size limit from the registry (a 4-byte little-endian byte count);
// 0, missing or unreadable: the default.
std::uint64_t readLimit() {
    auto reg = platform::registry::current();
    if (!reg) return kDebugLogDefaultLimit;
    const auto value = reg->readBinary(platform::registry::Root::LocalMachine, kDebugLogLimitKey, kDebugLogLimitValue);
    if (!value || value->size() != 4) return kDebugLogDefaultLimit;
    const std::uint32_t limit = std::uint32_t((*value)[0]) | std::uint32_t((*value)[1]) << 8 |
                                std::uint32_t((*value)[2]) << 16 | std::uint32_t((*value)[3]) << 24;
    return limit == 0 ? kDebugLogDefaultLimit : limit;
}

// The file stays open between lines, and each line goes to it in one
// write of its own (nothing is held back in a buffer): the live view logs a
// line for every read of each of its 49 streams, some 1,200 lines a second,
// and each line no longer costs an open, a stream buffer and a close.
struct DebugLog {
    std::mutex mutex;  // one writer at a time writes (and rotates)
    std::atomic<bool> started{false};
    std::optional<std::filesystem::path> file;
    std::optional<std::filesystem::path> oldFile;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t limit = kDebugLogDefaultLimit;

    // Opens the log empty; false when it cannot be created.
    bool openEmpty() {
        if (fd >= 0) ::close(fd);
        fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
        return fd >= 0;
    }

    void write(const std::string& line) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
            size += static_cast<std::uint64_t>(n);
        }
    }

    // The limit is read before the log's lock is taken: the registry may
    // itself be busy with a writer that logs.
    void start(std::uint64_t newLimit) {
        started = true;
        size = 0;
        limit = newLimit;
        file = platform::drives::toNative(kLogPath);
        oldFile = platform::drives::toNative(kOldLogPath);
        if (!file) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            return;
        }
        if (!openEmpty()) file.reset();
    }

    // Past the limit the log becomes the old one (replacing the last) and
    // a new one begins.
    void rotateIfFull() {
        if (size < limit || !file || !oldFile) return;
        std::error_code ignored;
        std::filesystem::rename(*file, *oldFile, ignored);
        if (!openEmpty()) file.reset();
        size = 0;
    }
};

DebugLog& log() {
    static DebugLog instance;
    return instance;
}

}  // namespace

void StartDebugLog() {
    auto& l = log();
    if (l.started) return;
    const auto limit = readLimit();
    std::lock_guard lock(l.mutex);
    if (!l.started) l.start(limit);
}

void RestartDebugLog() {
    auto& l = log();
    const auto limit = readLimit();
    std::lock_guard lock(l.mutex);
    l.start(limit);
}

bool DebugLogAvailable() {
    StartDebugLog();
    auto& l = log();
    std::lock_guard lock(l.mutex);
    return l.file.has_value();
}

void WriteDebugLog(std::string_view text) {
    const auto t = platform::clock::localTime();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d:%03d -- ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    std::string line = stamp;
    line += text;
    line += "\r\n";
    auto& l = log();
    StartDebugLog();
    std::lock_guard lock(l.mutex);
    if (!l.file) return;
    l.write(line);
    l.rotateIfFull();
}

void WriteDebugLogF(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    WriteDebugLog(buffer);
}

}  // namespace control
