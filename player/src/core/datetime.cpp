/*
 * Converts between calendar fields and local date-times kept as day counts from 1899-12-30
 * (proleptic Gregorian), with the time of day as the fraction. Encoding checks each field and
 * shifts dayNumber by kDay18991230. Decoding rounds to whole milliseconds and walks 400-year,
 * 100-year, 4-year and 1-year cycles back to a date. The clock and file-time readers encode
 * through TryEncodeDateTime and give 0 for anything it rejects.
 */
#include "datetime.h"

#include <cmath>
#include <ctime>

#include "platform/clock.h"

namespace kestrel {
namespace {

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days from 0001-01-01 to the date (proleptic Gregorian).
long long dayNumber(int y, int m, int d) {
    long long py = y - 1;
    long long n = py * 365 + py / 4 - py / 100 + py / 400;
    for (int i = 1; i < m; ++i) n += daysInMonth(y, i);
    return n + d - 1;
}

// Traced: 1898 full years give 1898*365 + 474 - 18 + 4 = 693230 days, January to November 1899 add
// 334, and the 30th adds 29.
constexpr long long kDay18991230 = 693593;  // dayNumber(1899, 12, 30)
constexpr double kMsPerDay = 86400000.0;

}  // namespace

// For example, 1900-01-01 gives 693595 - 693593 = 2.
std::optional<TDateTime> TryEncodeDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return std::nullopt;
    return static_cast<TDateTime>(dayNumber(year, month, day) - kDay18991230);
}

std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999)
        return std::nullopt;
    return ((hour * 60 + minute) * 60 + second + millisecond / 1000.0) / 86400.0;
}

std::optional<TDateTime> TryEncodeDateTime(const DateParts& p) {
    auto d = TryEncodeDate(p.year, p.month, p.day);
    auto t = TryEncodeTime(p.hour, p.minute, p.second, p.millisecond);
    if (!d || !t) return std::nullopt;
    // Days before 1899-12-30 are negative and the fraction moves away from zero, so 1899-12-29
    // 06:00 is -1.25, not -0.75; DecodeDateTime reads the fraction the same way.
    return *d < 0 ? *d - *t : *d + *t;
}

// Invalid fields give 0, which is 1899-12-30 00:00.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
    return TryEncodeDateTime({year, month, day, hour, minute, second, 0}).value_or(0);
}

DateParts DecodeDateTime(TDateTime t) {
    // Whole milliseconds, the way the day count holds them.
    double whole = std::trunc(t);
    long long ms = std::llround(std::fabs(t - whole) * kMsPerDay);
    long long days = static_cast<long long>(whole);
    // A fraction that rounds up to a full day, such as 2.9999999999, carries into the next day
    // away from zero, giving days 3 and ms 0.
    if (ms >= static_cast<long long>(kMsPerDay)) {
        ms -= static_cast<long long>(kMsPerDay);
        days += t < 0 ? -1 : 1;
    }
    long long n = days + kDay18991230;  // days from 0001-01-01
    DateParts p;
    // 400-year cycles of 146097 days, then centuries, 4-year cycles, years.
    long long y400 = n / 146097, r = n % 146097;
    // The cap handles the last day of a 400-year cycle (r = 146096), which would give 4: capped, r
    // becomes 36524, then y4 = 24, y1 = 3 (capped again) and r = 365, which is 31 December of year
    // 400, a leap year.
    long long y100 = std::min<long long>(r / 36524, 3);
    r -= y100 * 36524;
    long long y4 = r / 1461;
    r %= 1461;
    long long y1 = std::min<long long>(r / 365, 3);
    r -= y1 * 365;
    p.year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
    p.month = 1;
    while (r >= daysInMonth(p.year, p.month)) r -= daysInMonth(p.year, p.month++);
    p.day = static_cast<int>(r + 1);
    p.millisecond = static_cast<int>(ms % 1000);
    long long s = ms / 1000;
    p.second = static_cast<int>(s % 60);
    p.minute = static_cast<int>(s / 60 % 60);
    p.hour = static_cast<int>(s / 3600);
    return p;
}

TDateTime DateOf(TDateTime t) { return std::trunc(t); }

TDateTime Now() {
    auto l = platform::clock::localTime();
    return TryEncodeDateTime({l.year, l.month, l.day, l.hour, l.minute, l.second, l.millisecond}).value_or(0);
}

TDateTime Today() { return DateOf(Now()); }

TDateTime FileTimeToLocalDateTime(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Seconds are floored, not cut toward zero: ns = -1 gives secs -1 and rest 999999999, so a
    // time before the epoch keeps a positive millisecond part.
    std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
    long long rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --secs;
    }
    std::tm local{};
    if (!::localtime_r(&secs, &local)) return 0;
    return TryEncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, static_cast<int>(rest / 1000000)})
        .value_or(0);
}

}  // namespace kestrel
