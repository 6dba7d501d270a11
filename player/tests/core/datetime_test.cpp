/*
 * Tests conversion between calendar parts and day-count doubles, where day 0 is 1899-12-30 and the
 * fraction is the time of day. Each case encodes, checks the value to 1e-9, and decodes back to
 * the same parts, down to the millisecond. Invalid dates and times must fail to encode, and file
 * times must come out as local times.
 */
#include "datetime.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace kestrel;

TEST(DateTime, EncodesAndDecodesDayCounts) {
    struct {
        DateParts p;
        double value;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
        {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
        {{2008, 1, 15, 10, 15, 0, 0}, 39462 + (10 * 3600 + 15 * 60) / 86400.0},
        {{2024, 2, 29, 23, 59, 59, 999}, 45351 + 86399.999 / 86400.0},
        {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
    };
    for (const auto& c : cases) {
        auto v = TryEncodeDateTime(c.p);
        // TryEncodeDateTime returns an optional that is empty on invalid parts.
        ASSERT_TRUE(v);
        EXPECT_NEAR(*v, c.value, 1e-9);
        DateParts back = DecodeDateTime(*v);
        EXPECT_EQ(back.year, c.p.year);
        EXPECT_EQ(back.month, c.p.month);
        EXPECT_EQ(back.day, c.p.day);
        EXPECT_EQ(back.hour, c.p.hour);
        EXPECT_EQ(back.minute, c.p.minute);
        EXPECT_EQ(back.second, c.p.second);
        EXPECT_EQ(back.millisecond, c.p.millisecond);
    }
    // 2023 is not a leap year; month 13, year 0, hour 24 and minute 60 are all out of range.
    EXPECT_FALSE(TryEncodeDate(2023, 2, 29));
    EXPECT_FALSE(TryEncodeDate(2026, 13, 1));
    EXPECT_FALSE(TryEncodeDate(0, 1, 1));
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0));
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0));
    // DateOf drops the time of day: 39462.75 becomes 39462.0.
    EXPECT_EQ(DateOf(39462.75), 39462.0);
}

TEST(DateTime, FileTimesAreLocalTimes) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 14;
    t.tm_hour = 23;
    t.tm_min = 50;
    t.tm_sec = 7;
    // tm_isdst = -1 lets mktime decide daylight saving time, so the expected value is the local
    // wall-clock time.
    t.tm_isdst = -1;
    // The 250 ms must survive the conversion as the millisecond part.
    auto tp = std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(250);
    EXPECT_NEAR(FileTimeToLocalDateTime(tp),
                *TryEncodeDateTime({2026, 1, 14, 23, 50, 7, 250}), 1e-9);
}
