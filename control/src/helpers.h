// Small helpers of the control: host name to dotted address, and the date
// and time format of the work-log listing.
#pragma once

#include <optional>
#include <string>

namespace control {

// The first IPv4 address of a host as "%d.%d.%d.%d"; empty when the name
// cannot be resolved.
std::string GetIPByName(const std::string& host);

// The format text of record times, made once from the user's locale: the
// short date format, " hh:mm:ss", and " AM/PM" when the user's time format
// has a day-half marker; "MM-DD-YYYY hh:mm:ss AM/PM" when the locale gives
// no usable formats.
const std::string& DateTimeFormat();

// The format text from a locale's date and time formats (strftime forms,
// as nl_langinfo gives them); nullptr or a form that cannot be expressed
// gives the fallback.
std::string BuildDateTimeFormat(const char* dateFormat, const char* timeFormat);

}  // namespace control
