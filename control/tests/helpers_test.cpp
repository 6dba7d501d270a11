/*
 * Tests the control's helper routines: IPv4 text checks, turning locale date and time patterns
 * into a display format, host name lookup, and a fixed-size string field that cuts text on
 * character boundaries. The ControlEnv tests also cover directory creation on mapped drives and
 * the debug log: its line format, its restart, how it is kept to its size limit, and how it
 * behaves when drive D cannot be written. Drive letters map to subfolders of dir_, which the path
 * checks rely on.
 */
#include <gtest/gtest.h>

#include <regex>

#include "arithmetic.h"
#include "debug_log.h"
#include "helpers.h"
#include "platform/clock.h"
#include "system_info.h"
#include "test_env.h"

using namespace control;

namespace {

// Leading zeros pass as long as each part has at most three digits and is at most 255. Any extra
// character, including a trailing space, fails the whole string.
TEST(IsValidIPv4, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.0.1", true},   {"0.0.0.0", true},       {"255.255.255.255", true}, {"1.2.3.4", true},
        {"01.002.3.4", true},    {"1.2.3", false},        {"1.2.3.256", false},      {"1..3.4", false},
        {"1.2.3.", false},       {"1234.1.1.1", false},   {"1.2.3.4.5", false},      {"a.b.c.d", false},
        {"1.2.3.4 ", false},     {"", false},             {"1.2.3.-4", false},       {"256.1.1.1", false},
        {"1.2.3.4444", false},   {"host.example", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(TArithmetic::IsValidIPv4(text), valid) << text;
}

TEST(DateTimeFormat, FromTheLocaleForms) {
    // Seconds are always added, even when the time pattern has none (%H:%M gives hh:mm:ss). A
    // 12-hour pattern adds AM/PM. A date that cannot be expressed, an empty date and a null date
    // all give the same fixed default.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"%m/%d/%y", "%H:%M:%S", "mm/dd/yy hh:mm:ss"},
        {"%d.%m.%Y", "%T", "dd.mm.yyyy hh:mm:ss"},
        {"%m/%d/%Y", "%r", "mm/dd/yyyy hh:mm:ss AM/PM"},
        {"%Y\xe5\xb9\xb4%m\xe6\x9c\x88%d\xe6\x97\xa5", "%p %I\xe6\x97\xb6%M\xe5\x88\x86%S\xe7\xa7\x92",
         "yyyy\xe5\xb9\xb4mm\xe6\x9c\x88" "dd\xe6\x97\xa5 hh:mm:ss AM/PM"},
        {"%F", "%H:%M", "yyyy-mm-dd hh:mm:ss"},
        {"%x", "%H:%M", "MM-DD-YYYY hh:mm:ss AM/PM"},  // not expressible
        {"", "%H:%M", "MM-DD-YYYY hh:mm:ss AM/PM"},
        {nullptr, "%H:%M", "MM-DD-YYYY hh:mm:ss AM/PM"},
    };
    // A null date is printed as "null", because streaming a null char pointer is not allowed.
    for (const auto& [date, time, want] : cases) EXPECT_EQ(BuildDateTimeFormat(date, time), want) << (date ? date : "null");
    // DateTimeFormat() uses the running locale, so only a non-empty result is checked.
    EXPECT_FALSE(DateTimeFormat().empty());
}

// Dotted addresses come back unchanged, while names that do not resolve and the empty string give
// an empty result.
TEST(GetIPByName, ResolvesOrGivesEmpty) {
    EXPECT_EQ(GetIPByName("localhost"), "127.0.0.1");
    EXPECT_EQ(GetIPByName("10.2.3.4"), "10.2.3.4");
    EXPECT_EQ(GetIPByName("no-such-host.invalid"), "");
    EXPECT_EQ(GetIPByName(""), "");
}

TEST(PString, CutsWithoutSplittingACharacter) {
    // The field holds at most five bytes. The sixth-byte input keeps four, because taking the
    // fifth would split a double-byte character.
    PString<5> s;
    s.assign("ab\xb5\xda\xb6\xfe");  // a, b and two double-byte characters
    EXPECT_EQ(s.Length, 4);
    EXPECT_EQ(s.bytes(), "ab\xb5\xda");
    EXPECT_EQ(s.Text[4], 0);
    s.assign("xy");
    EXPECT_EQ(s.bytes(), "xy");
    EXPECT_EQ(s.Text[2], 0);  // the old text is gone
    s.Length = 200;           // a damaged length byte reads as the whole field
    // bytes() clamps Length to the five-byte capacity.
    EXPECT_EQ(s.bytes().size(), 5u);
}

class DiskAndLogTest : public control::testing::ControlEnv {};

TEST_F(DiskAndLogTest, ForceDirectoriesMakesEveryLevel) {
    // An empty path gives -1 and success gives 0.
    EXPECT_EQ(TDiskManager::ForceDirectories(""), -1);
    EXPECT_EQ(TDiskManager::ForceDirectories("C:\\Corvane\\SDSet"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "C" / "Corvane" / "SDSet"));
    // Doubled separators, an existing first level in another case, a trailing "\".
    EXPECT_EQ(TDiskManager::ForceDirectories("c:\\\\corvane\\New\\\\Deep\\"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "C" / "Corvane" / "New" / "Deep"));
    // An existing level is matched without regard to case, so "corvane" reuses "Corvane" and no
    // second folder appears.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "C" / "corvane"));
    // A drive that is not mapped: nothing made, nothing reported.
    EXPECT_EQ(TDiskManager::ForceDirectories("Q:\\x\\y"), 0);
}

TEST_F(DiskAndLogTest, DebugLogLinesAndRestart) {
    // The fixed clock gives every line the same stamp, with 42 ms shown as ":042". It is removed
    // right after the writes.
    platform::clock::TestClock clock(0, {2026, 12, 1, 14, 9, 5, 7, 42});
    platform::clock::install(&clock);
    WriteDebugLog("first");
    WriteDebugLogF("Port=%d  -->TCPDataClient.Open", 50000);
    platform::clock::install(nullptr);
    // Each line is a millisecond timestamp, " -- ", the text and CRLF.
    EXPECT_EQ(debugLog(), "2026-12-14 09:05:07:042 -- first\r\n2026-12-14 09:05:07:042 -- Port=50000  -->TCPDataClient.Open\r\n");
    RestartDebugLog();  // a new start empties the file
    EXPECT_EQ(debugLog(), "");
    EXPECT_TRUE(DebugLogAvailable());
}

TEST_F(DiskAndLogTest, DebugLogIsKeptToItsLimit) {
    const auto read = [&](const char* name) {
        std::ifstream in(dir_ / "D" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // 1000 bytes; 60 lines of 38 bytes fill it twice.
    const std::uint8_t limit[4] = {0xE8, 0x03, 0, 0};
    // The limit is written before RestartDebugLog, so the new log runs under it.
    ASSERT_TRUE(platform::registry::current()->setBinary(platform::registry::Root::LocalMachine, kDebugLogLimitKey,
                                                         kDebugLogLimitValue, limit, sizeof limit));
    RestartDebugLog();
    // Each line is 38 bytes: a 23-byte stamp, " -- " (4), "line NNNN" (9) and CRLF (2). Sixty
    // lines give 2280 bytes, so the log is renamed at least twice.
    for (int i = 0; i < 60; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "line %04d", i);
        WriteDebugLog(text);
    }
    const std::string now = read("log.txt"), old = read("log.old.txt");
    EXPECT_LT(now.size(), 1000u);
    EXPECT_GE(old.size(), 1000u);
    // The old file is renamed only after the write that crosses the limit, so it ends up holding
    // between 1000 and 1037 bytes.
    EXPECT_LT(old.size(), 1000u + 38u);
    // Nothing else changes: the lines follow on from the old file to the new.
    const std::string both = old + now;
    EXPECT_EQ(both.find("line 0000"), std::string::npos);  // the first file went with the second rename
    std::size_t at = 0;
    for (int i = 60 - int((old.size() + now.size()) / 38); i < 60; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "line %04d\r\n", i);
        const auto found = both.find(text, at);
        ASSERT_NE(found, std::string::npos) << text;
        // Moving `at` forward makes the lines match only in increasing order.
        at = found;
    }
}

TEST_F(DiskAndLogTest, WithoutDriveDTheControlRunsWithoutItsLog) {
    platform::drives::DriveMap map;
    map.set('C', dir_ / "C");
    platform::drives::install(map);
    RestartDebugLog();
    // With only C mapped the log is unavailable, and writes are dropped without error.
    EXPECT_FALSE(DebugLogAvailable());
    WriteDebugLog("nowhere");  // no file, no failure
    // D: mapped to a folder that cannot be written.
    map.set('D', dir_ / "D" / "missing" / "folder");
    platform::drives::install(map);
    RestartDebugLog();
    EXPECT_FALSE(DebugLogAvailable());
    WriteDebugLog("nowhere");
    EXPECT_EQ(debugLog().find("nowhere"), std::string::npos);
}

}  // namespace
