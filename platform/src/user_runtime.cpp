/*
 * Provides a per-user private runtime folder and turns names into file-name parts. The folder
 * comes from DVR_RUNTIME_DIR, else XDG_RUNTIME_DIR plus "/dvrstation", else "/tmp/dvrstation-"
 * plus the uid. It is accepted only as a directory the user owns that has no group or other
 * permissions.
 */
#include "user_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform::runtime {
namespace {

bool privateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a symlink, so a link placed at the path fails the directory test.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> userFolder() {
    std::string path;
    if (const char* d = std::getenv("DVR_RUNTIME_DIR"); d && *d) {
        path = d;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        path = std::string(x) + "/dvrstation";
    } else {
        path = "/tmp/dvrstation-" + std::to_string(::getuid());
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!privateFolder(path)) return std::nullopt;
    return path;
}

std::string fileNamePart(const std::string& name) {
    // No other name maps to "%", since each escape is three characters.
    if (name.empty()) return "%";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            // Any other byte becomes %XX; a space becomes %20.
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    // "." and ".." are names of the folder itself.
    if (out == "." || out == "..") out = "%2E" + out.substr(1);
    return out;
}

}  // namespace platform::runtime
