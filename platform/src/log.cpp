/*
 * Appends one timestamped line to a file named by a drive-style path, which is first turned into a
 * native path; if that conversion fails, nothing is written. Each line is the local time, the
 * caller's separator, the message and a newline.
 */
#include "platform/log.h"

#include <cstdio>
#include <mutex>

#include "platform/drives.h"

namespace platform::log {

std::string stamp(const clock::LocalTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d  %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

bool appendLine(std::string_view path, std::string_view message, std::string_view separator) {
    auto native = drives::toNative(path);
    if (!native) return false;
    std::string line = stamp(clock::localTime());
    line += separator;
    line += message;
    line += '\n';
    // Lines from several threads must not interleave.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::FILE* f = std::fopen(native->c_str(), "ab");
    if (!f) return false;
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    // A failed close also counts as failure, since bytes still buffered may never have reached the
    // file.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace platform::log
