#include "debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/drives.h"

namespace control {
namespace {

constexpr const char* kLogPath = "d:\\\\log.txt";

struct DebugLog {
    std::mutex mutex;  // one writer at a time opens, writes and flushes
    bool started = false;
    std::optional<std::filesystem::path> file;

    void start() {
        started = true;
        file = platform::drives::toNative(kLogPath);
        if (!file) return;
        std::FILE* f = std::fopen(file->c_str(), "wb");
        if (!f) {
            file.reset();
            return;
        }
        std::fclose(f);
    }
};

DebugLog& log() {
    static DebugLog instance;
    return instance;
}

}  // namespace

void StartDebugLog() {
    auto& l = log();
    std::lock_guard lock(l.mutex);
    if (!l.started) l.start();
}

void RestartDebugLog() {
    auto& l = log();
    std::lock_guard lock(l.mutex);
    l.start();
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
    std::lock_guard lock(l.mutex);
    if (!l.started) l.start();
    if (!l.file) return;
    if (std::FILE* f = std::fopen(l.file->c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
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
