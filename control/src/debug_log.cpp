#include "debug_log.h"

#include <atomic>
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

struct DebugLog {
    std::mutex mutex;  // one writer at a time opens, writes and flushes
    std::atomic<bool> started{false};
    std::optional<std::filesystem::path> file;
    std::optional<std::filesystem::path> oldFile;
    std::uint64_t size = 0;
    std::uint64_t limit = kDebugLogDefaultLimit;

    // The limit is read before the log's lock is taken: the registry may
    // itself be busy with a writer that logs.
    void start(std::uint64_t newLimit) {
        started = true;
        size = 0;
        limit = newLimit;
        file = platform::drives::toNative(kLogPath);
        oldFile = platform::drives::toNative(kOldLogPath);
        if (!file) return;
        std::FILE* f = std::fopen(file->c_str(), "wb");
        if (!f) {
            file.reset();
            return;
        }
        std::fclose(f);
    }

    // Past the limit the log becomes the old one (replacing the last) and
    // a new one begins.
    void rotateIfFull() {
        if (size < limit || !file || !oldFile) return;
        std::error_code ignored;
        std::filesystem::rename(*file, *oldFile, ignored);
        if (std::FILE* f = std::fopen(file->c_str(), "wb")) std::fclose(f);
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
    if (std::FILE* f = std::fopen(l.file->c_str(), "ab")) {
        l.size += std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        l.rotateIfFull();
    }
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
