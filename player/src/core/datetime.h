// Date-times as the player keeps them: local times as floating-point day
// counts from 1899-12-30, the time of day as the fraction.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

using TDateTime = double;
using TStringList = std::vector<std::string>;

struct DateParts {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Day count of a calendar date; nullopt for a date that does not exist
// (years 1 to 9999).
std::optional<TDateTime> TryEncodeDate(int year, int month, int day);
// Fraction of a time of day; nullopt outside 00:00:00.000 .. 23:59:59.999.
std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int millisecond);
std::optional<TDateTime> TryEncodeDateTime(const DateParts& p);
// EncodeDate(...) + EncodeTime(...) for values known to be valid.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// Calendar fields of a date-time (millisecond rounding as the day count
// holds it).
DateParts DecodeDateTime(TDateTime t);

// The whole day of t (the fraction cut off; times before 1899-12-30 count
// towards the earlier day as well).
TDateTime DateOf(TDateTime t);

// The platform clock's local time, and its day.
TDateTime Now();
TDateTime Today();

// A file time (system clock) as a local date-time.
TDateTime FileTimeToLocalDateTime(std::chrono::system_clock::time_point t);

}  // namespace kestrel
