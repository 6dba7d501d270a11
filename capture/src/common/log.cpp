/*
 * Formats log lines with a small printf-style formatter and appends them to R4400log.txt in the
 * folder of the module holding this code. AppendLogLine runs FormatLogMessage, whose numeric
 * conversions end in AppendDigits with its 127-byte limit, then GetModuleFolder, then
 * platform::log::appendLine. The folder is found once under folderMutex and kept until
 * SetModuleFolder replaces it.
 */
#include "common/log.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/log.h"

namespace r44 {
namespace {

// Guards moduleFolder; an empty moduleFolder means the folder is not yet found.
std::mutex folderMutex;
std::string moduleFolder;

// Digits are produced least significant first and appended reversed; 32 bytes hold any 64-bit
// value in base 10 or 16. Nothing is appended when sign, padding and digits together would pass
// 127 bytes. Example: message "ab", 42 negative, width 5: length 3, pad 2, giving "ab-0042"
// zero-padded or "ab  -42" space-padded.
bool AppendDigits(std::string& message, unsigned long long magnitude, bool negative, unsigned base, int width,
                  bool zeroPad) {
    char digits[32];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    int length = n + (negative ? 1 : 0);
    int pad = width > length ? width - length : 0;
    if (static_cast<int>(message.size()) + length + pad > kLogLimit - 1) return false;
    if (!zeroPad) message.append(static_cast<std::size_t>(pad), ' ');
    if (negative) message += '-';
    if (zeroPad) message.append(static_cast<std::size_t>(pad), '0');
    while (n > 0) message += digits[--n];
    return true;
}

// The absolute path of the file mapped at `address`, from /proc/self/maps;
// empty when none is.
std::string MappedFileOf(std::uintptr_t address) {
    // Fields are "start-end perms offset dev inode path"; mappings without an absolute path
    // (anonymous ones, [heap], [stack]) are skipped, and the end address is exclusive.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
        std::getline(fields >> std::ws, path);
        auto dash = range.find('-');
        if (dash == std::string::npos || path.empty() || path[0] != '/') continue;
        const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= from && address < to) return path;
    }
    return {};
}

}  // namespace

bool AppendLogDecimal(std::string& message, long long value, int width, bool zeroPad) {
    bool negative = value < 0;
    // Negating in unsigned arithmetic gives the magnitude even for the lowest long long, whose
    // positive value does not fit in a long long.
    unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return AppendDigits(message, magnitude, negative, 10, width, zeroPad);
}

bool AppendLogHex(std::string& message, long long value, int width, bool zeroPad) {
    // Example: -1 prints "ffffffff"; non-negative values keep all 64 bits.
    unsigned long long bits = value < 0 ? static_cast<std::uint32_t>(value) : static_cast<unsigned long long>(value);
    return AppendDigits(message, bits, false, 16, width, zeroPad);
}

// next counts the arguments used, and extra arguments are ignored. "%%", a trailing '%', a width
// over 128 or an argument of the wrong kind drops the line. Example: "ch=%03d" with 7 gives
// "ch=007".
std::optional<std::string> FormatLogMessage(std::string_view format, std::span<const LogArg> args) {
    constexpr std::size_t kMaxText = kLogLimit - 1;
    std::string message;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            if (message.size() < kMaxText) message += c;
            continue;
        }
        bool zeroPad = false;
        int width = 0;
        ++i;
        if (i < format.size() && format[i] == '0') {
            zeroPad = true;
            ++i;
        }
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            width = width * 10 + (format[i] - '0');
            if (width > kLogLimit) return std::nullopt;
            ++i;
        }
        if (i >= format.size() || next >= args.size()) return std::nullopt;
        const LogArg& arg = args[next++];
        switch (format[i]) {
        case 'd':
            if (arg.isText || !AppendLogDecimal(message, arg.number, width, zeroPad)) return std::nullopt;
            break;
        case 'x':
            if (arg.isText || !AppendLogHex(message, arg.number, width, zeroPad)) return std::nullopt;
            break;
        case 's':
            if (!arg.isText || zeroPad || width != 0) return std::nullopt;
            for (const char* p = arg.text; *p && message.size() < kMaxText; ++p) message += *p;
            break;
        default:
            return std::nullopt;
        }
    }
    if (message.empty()) return std::nullopt;
    return message;
}

int AppendLogLine(const char* format, std::initializer_list<LogArg> args) {
    if (!format) return 0;
    auto message = FormatLogMessage(format, std::span<const LogArg>(args.begin(), args.size()));
    if (!message) return 0;
    std::string folder = GetModuleFolder();
    std::string path = folder.empty() ? std::string("R4400log.txt") : folder + "/R4400log.txt";
    return platform::log::appendLine(path, *message, "    ") ? 1 : 0;
}

// dladdr on this function's own address names the module holding this code. A relative name that
// the map lookup leaves unresolved, and that equals the program's start name, is replaced by the
// /proc/self/exe link. The folder is the text before the last '/', or "." when there is none or
// the lookup fails: "/opt/cap/libr44.so" gives "/opt/cap".
std::string GetModuleFolder() {
    std::lock_guard lock(folderMutex);
    if (moduleFolder.empty()) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&GetModuleFolder), &info) != 0 && info.dli_fname) {
            std::string file = info.dli_fname;
            // The loader keeps the name a file was loaded by: the main program
            // as it was started, a library loaded as "./lib..." relative to the
            // folder of that moment. The kernel's map holds the real file.
            if (!file.empty() && file[0] != '/') {
                std::string mapped = MappedFileOf(reinterpret_cast<std::uintptr_t>(&GetModuleFolder));
                if (!mapped.empty()) file = mapped;
            }
            if (!file.empty() && file[0] != '/') {
                char self[4096] = {};
                ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
                if (n > 0 && file == program_invocation_name) file.assign(self, static_cast<std::size_t>(n));
            }
            auto slash = file.rfind('/');
            if (slash != std::string::npos) moduleFolder = file.substr(0, slash);
        }
        if (moduleFolder.empty()) moduleFolder = ".";
    }
    return moduleFolder;
}

// An empty folder makes the next GetModuleFolder look it up again.
void SetModuleFolder(std::string folder) {
    std::lock_guard lock(folderMutex);
    moduleFolder = std::move(folder);
}

}  // namespace r44
