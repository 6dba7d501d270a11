/*
 * Turns a host name into a dotted address, and turns the locale's strftime date and time forms
 * into the listing's own format letters, computed once per process.
 */
#include "helpers.h"

#include <langinfo.h>
#include <locale.h>

#include "platform/net.h"

namespace control {
namespace {

constexpr const char* kFallbackFormat = "MM-DD-YYYY hh:mm:ss AM/PM";

// A strftime date form in the letters of the control's formats.
std::optional<std::string> shortDate(const char* f) {
    std::string out;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // Flags are skipped, so %-d still gives "dd". A lone % at the end reaches the terminator,
        // which the default case refuses, so p never runs past it.
        ++p;
        while (*p == 'E' || *p == 'O' || *p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') ++p;
        switch (*p) {
            case 'd': out += "dd"; break;
            case 'e': out += "d"; break;
            case 'm': out += "mm"; break;
            case 'y': out += "yy"; break;
            case 'Y': out += "yyyy"; break;
            case 'b': case 'h': out += "mmm"; break;
            case 'B': out += "mmmm"; break;
            case 'a': out += "ddd"; break;
            case 'A': out += "dddd"; break;
            case 'D': out += "mm/dd/yy"; break;
            case 'F': out += "yyyy-mm-dd"; break;
            case '%': out += '%'; break;
            default: return std::nullopt;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::string GetIPByName(const std::string& host) {
    auto a = platform::net::resolve(host);
    return a ? platform::net::toDotted(*a) : std::string();
}

std::string BuildDateTimeFormat(const char* dateFormat, const char* timeFormat) {
    if (!dateFormat || !timeFormat || !*timeFormat) return kFallbackFormat;
    auto date = shortDate(dateFormat);
    if (!date) return kFallbackFormat;
    std::string t = timeFormat;
    // Only the day-half marker is taken from the time form; hours, minutes and seconds are always
    // written hh:mm:ss. For example, "%m/%d/%y" with "%I:%M:%S %p" gives "mm/dd/yy hh:mm:ss
    // AM/PM".
    const bool dayHalf = t.find("%p") != std::string::npos || t.find("%P") != std::string::npos ||
                         t.find("%r") != std::string::npos;
    return *date + " hh:mm:ss" + (dayHalf ? " AM/PM" : "");
}

const std::string& DateTimeFormat() {
    static const std::string format = [] {
        locale_t loc = ::newlocale(LC_TIME_MASK, "", nullptr);
        if (!loc) return std::string(kFallbackFormat);
        // The strings from nl_langinfo_l belong to loc, so they are turned into f before
        // freelocale.
        std::string f = BuildDateTimeFormat(::nl_langinfo_l(D_FMT, loc), ::nl_langinfo_l(T_FMT, loc));
        ::freelocale(loc);
        return f;
    }();
    return format;
}

}  // namespace control
