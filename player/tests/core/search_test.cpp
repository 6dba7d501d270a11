#include "search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "fixture.h"
#include "record_names.h"

using namespace kestrel;
using namespace kestrel::test;

namespace {

std::string stamp(TDateTime t) { return FormatDateCode(t) + FormatTimeCode(t); }

// The day lists of every channel in the walker's line form, sorted.
std::vector<std::string> dayLines(const TSearch& s) {
    std::vector<std::string> lines;
    for (const auto& c : s.Channels)
        for (const auto& r : c->DayList.Items)
            lines.push_back(std::to_string(c->ChannelNo) + "\t" + FormatDateCode(r.Day) + "\t" + r.Server + "\t" +
                            r.RecType + "\t" + r.FilePath + "\t" + stamp(r.BeginTime) + "\t" + stamp(r.EndTime) +
                            "\t" + std::to_string(r.Size));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> walker(const Drives& drives, const std::string& day, const std::string& options) {
    std::string cmd = std::string("python3 '") + KESTREL_WALKER + "' " + drives.driveArgs() + " --day " + day + " " +
                      options;
    std::vector<std::string> lines;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"<popen failed>"};
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    if (::pclose(p) != 0) lines.push_back("<walker failed>");
    return lines;
}

// Recordings of 14 and 15 January 2026 (today is the 15th) on C and D, with
// every kind of entry the walk must skip, under root (the day folders lie in
// root/<day>/ or root/<day>/<server>/).
void makeDay(const fs::path& dayFolder, int day, const std::string& tag) {
    auto t = [&](int h, int m) { return localSeconds(2026, 1, day, h, m, 0); };
    const std::string code = "202601" + std::to_string(day);
    const std::string when = code + "101500";
    makeFile(dayFolder / "1/CC" / ("0-0-" + when + ".MPG"), 100000, t(10, 45));
    makeFile(dayFolder / "1/AC" / ("0-1-" + code + "110000.MPG"), 4096, t(11, 5));      // exactly 4096: listed
    makeFile(dayFolder / "1/AC" / ("0-1-" + code + "120000.MPG"), 4095, t(12, 5));      // 4095: not listed
    makeFile(dayFolder / "5/CC" / ("4-0-" + when + ".mpg"), 8192, t(10, 30));           // lower-case extension
    makeFile(dayFolder / "5/PB" / ("4-2-" + when + ".bmp"), 5000, t(10, 15));
    makeFile(dayFolder / "5/RB" / ("4-7-" + when + ".BMP"), 5000, t(10, 16));           // type 7 in RB by extension
    makeFile(dayFolder / "5/RB" / ("4-3-" + when + " (2).BMP"), 5000, t(10, 16));       // a second of that second
    makeFile(dayFolder / "5/RB" / ("4-3-" + when + "(3).BMP"), 5000, t(10, 16));        // no blank: not listed
    makeFile(dayFolder / "5/PB" / ("4-2-" + when + ".MPG"), 5000, t(10, 15));           // wrong extension for PB
    makeFile(dayFolder / "5/CC" / ("4-0-" + code + "10150.MPG"), 9000, t(10, 30));      // 13 time digits
    makeFile(dayFolder / "5/CC" / ("-0-" + when + ".MPG"), 9000, t(10, 30));            // no channel
    makeFile(dayFolder / "5/CC" / ("4-0-" + code + "250000.MPG"), 9000, t(10, 30));     // hour 25
    makeFile(dayFolder / "5/CC" / ("99999999999-0-" + when + ".MPG"), 9000, t(10, 30));  // channel overflows
    makeFile(dayFolder / "5/CC" / (".4-0-" + when + ".MPG"), 9000, t(10, 30));          // hidden
    fs::create_directories(dayFolder / "5/CC" / ("4-0-" + code + "090000.MPG"));        // a folder
    makeFile(dayFolder / "5/cc" / ("4-0-" + when + ".MPG"), 9000, t(10, 30));           // type folder cc
    makeFile(dayFolder / "33/CC" / ("32-0-" + when + ".MPG"), 9000, t(10, 30));         // channel 32 of 32
    makeFile(dayFolder / "x/CC" / ("0-0-" + when + ".MPG"), 9000, t(10, 30));           // no number
    makeFile(dayFolder / "cam3/CC" / ("2-0-" + when + ".MPG"), 9000, t(10, 30));        // digits 3: channel 2
    makeFile(dayFolder / "2.5/CC" / ("1-0-" + when + ".MPG"), 9000, t(10, 30));         // not a whole number
    makeFile(dayFolder / "5/CC" / ("4-0-" + code + "133000.MPG"), 70000, t(14, 0));
    makeFile(dayFolder / "5" / ("4-0-" + when + ".MPG"), 9000, t(10, 30));             // not in a type folder
    if (day == 14) {
        // Across midnight: begun 23:50 on the 14th, last written 00:20 on the 15th.
        makeFile(dayFolder / "16/CC" / "15-0-20260114235000.MPG", 50000, localSeconds(2026, 1, 15, 0, 20, 0));
        // Begun on the 14th, written on the 16th: shows on the 14th only.
        makeFile(dayFolder / "16/AC" / "15-1-20260114230000.MPG", 50000, localSeconds(2026, 1, 16, 0, 20, 0));
    }
    makeFile(dayFolder / "2/CC" / ("1-0-" + code + "080000" + ".MPG"), 20000 + tag.size(), t(9, 0));
    // A sparse recording of 5 GiB: its full size, not the low 32 bits.
    if (tag == "a") makeFile(dayFolder / "2/AC" / ("1-1-" + code + "200000.MPG"), 5ull << 30, t(22, 0));
}

void makeTree(const Drives& drives, bool embed) {
    for (int day : {13, 14, 15}) {
        const std::string code = "202601" + std::to_string(day);
        if (embed) {
            makeDay(drives.c.path / "DVRDat" / code / "srvA", day, "a");
            makeDay(drives.d.path / "dvrdat" / code / "服务器B", day, "bb");
            makeFile(drives.c.path / "DVRDat" / code / "loose.MPG", 9000, localSeconds(2026, 1, day, 9, 0, 0));
        } else {
            makeDay(drives.c.path / "DVRDat" / code, day, "a");
            makeDay(drives.d.path / "dvrdat" / code, day, "bb");  // the root's case does not matter
        }
        makeDay(drives.e.path / "DVRDat" / code, day, "e");  // removable: never searched
    }
}

}  // namespace

struct WalkCase {
    bool embed;
    bool createTime;
    const char* day;
};

class SearchWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(SearchWalk, DayListsEqualTheIndependentWalker) {
    const WalkCase c = GetParam();
    Drives drives;
    makeTree(drives, c.embed);
    Settings().UseEmbed = c.embed;
    Settings().UseCreateTime = c.createTime;
    TSearch search(&ChannelList);
    EXPECT_EQ(search.Drives, (TStringList{"C", "D"}));
    TDateTime day;
    ASSERT_TRUE(ParseYYYYMMDD(c.day, day));
    ASSERT_TRUE(search.SearchDay(day));
    std::string options = "--channels 32";
    if (c.embed) options += " --embed";
    if (c.createTime) options += " --create-time";
    auto expected = walker(drives, c.day, options);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(dayLines(search), expected);
    if (c.embed) {
        std::set<std::string> servers(search.ServerFolders.begin(), search.ServerFolders.end());
        EXPECT_EQ(servers, (std::set<std::string>{"srvA", "服务器B"}));
        EXPECT_EQ(search.ServerFolders.size(), 2u);
    } else {
        EXPECT_TRUE(search.ServerFolders.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, SearchWalk,
                         ::testing::Values(WalkCase{false, false, "20260114"}, WalkCase{false, false, "20260115"},
                                           WalkCase{true, false, "20260114"}, WalkCase{true, false, "20260115"},
                                           WalkCase{false, true, "20260115"}),
                         [](const ::testing::TestParamInfo<WalkCase>& p) {
                             return std::string(p.param.embed ? "Servers" : "Plain") +
                                    (p.param.createTime ? "CreateTime" : "") + "_" + p.param.day;
                         });

TEST(SearchDay, RecordFieldsAndMidnight) {
    Drives drives;
    makeTree(drives, false);
    TSearch search(&ChannelList);
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 15)));
    // The recording across midnight shows on the 15th with its own day.
    TChannel* ch15 = search.GetChannel(search.IndexOfChannel(15));
    ASSERT_NE(ch15, nullptr);
    ASSERT_EQ(ch15->DayCount(), 2);  // from C and from D
    TFileInfo r;
    ch15->GetDayItem(0, r);
    EXPECT_EQ(r.Day, EncodeDateTime(2026, 1, 14));
    EXPECT_EQ(r.BeginTime, EncodeDateTime(2026, 1, 14, 23, 50, 0));
    EXPECT_EQ(r.EndTime, EncodeDateTime(2026, 1, 15, 0, 20, 0));
    EXPECT_EQ(r.Duration, 30 * 60);
    EXPECT_EQ(r.RecType, "CC");
    EXPECT_EQ(r.Server, "NoServer");
    EXPECT_TRUE(r.FilePath == r.Drive + ":\\DVRDat\\20260114\\16\\CC\\15-0-20260114235000.MPG") << r.FilePath;

    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 14)));
    EXPECT_EQ(ch15->DayCount(), 4);  // both recordings of channel 15 on C and D
    const auto& ch1 = search.GetChannel(1)->DayList.Items;
    EXPECT_EQ(std::count_if(ch1.begin(), ch1.end(), [](const TFileInfo& x) { return x.Size == (5ll << 30); }), 1);
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 16)));
    EXPECT_EQ(ch15->DayCount(), 0);  // a past record ending on the 16th is not shown there (its day is the 14th)
}

TEST(SearchDay, TodayIsRescannedEveryTime) {
    Drives drives;
    makeTree(drives, false);
    TSearch search(&ChannelList);
    const TDateTime today = EncodeDateTime(2026, 1, 15);
    ASSERT_TRUE(search.SearchDay(today));
    TChannel* ch0 = search.GetChannel(0);
    const int before = ch0->DayCount();
    makeFile(drives.c.path / "DVRDat/20260115/1/CC/0-0-20260115113000.MPG", 9000, localSeconds(2026, 1, 15, 11, 40, 0));
    ASSERT_TRUE(search.SearchDay(today));
    EXPECT_EQ(ch0->DayCount(), before + 1);
    EXPECT_EQ(std::count(search.ScannedDays.begin(), search.ScannedDays.end(), "20260115"), 0);
    EXPECT_EQ(search.ScannedDays, (TStringList{"20260114"}));
}

TEST(SearchDay, PastDayTwiceIsRefusedAndKeepsTheLists) {
    Drives drives;
    makeTree(drives, false);
    TSearch search(&ChannelList);
    const TDateTime day = EncodeDateTime(2026, 1, 14, 16, 30, 0);  // any time of the day
    ASSERT_TRUE(search.SearchDay(day));
    const auto lines = dayLines(search);
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(search.SearchDay(EncodeDateTime(2026, 1, 14)));
    EXPECT_EQ(dayLines(search), lines);
    EXPECT_FALSE(search.Busy);
}

TEST(SearchDay, CachedDayIsServedAfterItsTreeWasRemoved) {
    Drives drives;
    makeTree(drives, false);
    TSearch search(&ChannelList);
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 14)));
    const auto lines = dayLines(search);
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 15)));
    fs::remove_all(drives.c.path / "DVRDat" / "20260114");
    fs::remove_all(drives.d.path / "dvrdat" / "20260114");
    fs::remove_all(drives.c.path / "DVRDat" / "20260113");
    // Today is rescanned, but the 14th comes from the cache: its records
    // across midnight still show today.
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 15)));
    EXPECT_EQ(search.GetChannel(15)->DayCount(), 2);
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 14)));
    EXPECT_EQ(dayLines(search), lines);
}

TEST(SearchDay, RefusedWhileAnyWalkRuns) {
    Drives drives;
    makeTree(drives, false);
    TSearch search(&ChannelList);
    int pumps = 0;
    std::vector<bool> nested;
    SetMessagePump([&] {
        // A handler in the middle of the walk asks for another day, and for
        // the same day.
        if (++pumps == 3) {
            EXPECT_TRUE(search.Busy);
            EXPECT_EQ(search.SearchingDay, EncodeDateTime(2026, 1, 14));
            nested.push_back(search.SearchDay(EncodeDateTime(2026, 1, 10)));
            nested.push_back(search.SearchDay(EncodeDateTime(2026, 1, 14)));
        }
    });
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 14)));
    EXPECT_EQ(nested, (std::vector<bool>{false, false}));
    SetMessagePump({});
    // The walk's lists are whole: the same as a search without interference.
    TSearch fresh(&ChannelList);
    ASSERT_TRUE(fresh.SearchDay(EncodeDateTime(2026, 1, 14)));
    EXPECT_EQ(dayLines(search), dayLines(fresh));
    EXPECT_EQ(search.ScannedDays, (TStringList{"20260113", "20260114"}));
}

TEST(SearchDay, StoppedWalkReturnsFalseWithEmptyListsAndCachesNothing) {
    Drives drives;
    makeTree(drives, false);
    auto search = std::make_unique<TSearch>(&ChannelList);
    int pumps = 0;
    bool freed = false;
    // The owner closes during the walk: it stops the search and frees it once
    // the walk has unwound.
    SetMessagePump([&] {
        if (++pumps == 40) {
            search->Stop();
            search->AfterSearch = [&] { freed = true; };
        }
    });
    EXPECT_FALSE(search->SearchDay(EncodeDateTime(2026, 1, 14)));
    EXPECT_TRUE(freed);
    EXPECT_FALSE(search->InSearch());
    for (const auto& c : search->Channels) EXPECT_EQ(c->DayCount(), 0);
    EXPECT_TRUE(search->ScannedDays.empty() || search->ScannedDays == TStringList{"20260113"});
    SetMessagePump({});
    search->AfterSearch = nullptr;
    // A later search of the day runs in full.
    ASSERT_TRUE(search->SearchDay(EncodeDateTime(2026, 1, 14)));
    TSearch fresh(&ChannelList);
    ASSERT_TRUE(fresh.SearchDay(EncodeDateTime(2026, 1, 14)));
    EXPECT_EQ(dayLines(*search), dayLines(fresh));
    search.reset();
}

TEST(SearchDay, MissingFoldersGiveEmptyLists) {
    Drives drives;
    TSearch search(&ChannelList);
    EXPECT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 14)));
    for (const auto& c : search.Channels) EXPECT_EQ(c->DayCount(), 0);
    EXPECT_EQ(search.ChannelCount(), 32);
    EXPECT_EQ(search.IndexOfChannel(31), 31);
    EXPECT_EQ(search.IndexOfChannel(32), -1);
    EXPECT_EQ(search.GetChannel(32), nullptr);
}

// A day that has not begun is not over either: a search of it must not keep
// it in the cache, or once the clock reaches it its recordings are never
// walked and the lists show the day before instead.
TEST(SearchDay, DayNotYetBegunIsNeverCached) {
    Drives drives;
    makeTree(drives, false);
    TSearch search(&ChannelList);
    auto paths = [&] {
        std::vector<std::string> out;
        for (const auto& c : search.Channels)
            for (const auto& r : c->DayList.Items) out.push_back(r.FilePath);
        std::sort(out.begin(), out.end());
        return out;
    };
    // A recorder whose clock runs ahead has already written into the 16th.
    const std::string early = "C:\\DVRDat\\20260116\\1\\CC\\0-0-20260116000100.MPG";
    const std::string later = "C:\\DVRDat\\20260116\\1\\CC\\0-0-20260116003000.MPG";
    makeFile(drives.c.path / "DVRDat/20260116/1/CC/0-0-20260116000100.MPG", 9000, localSeconds(2026, 1, 16, 0, 25, 0));
    const TDateTime tomorrow = EncodeDateTime(2026, 1, 16);
    ASSERT_TRUE(search.SearchDay(tomorrow));
    EXPECT_EQ(paths(), (std::vector<std::string>{early}));
    EXPECT_EQ(std::count(search.ScannedDays.begin(), search.ScannedDays.end(), "20260116"), 0);

    // Midnight passes and the 16th gets another recording.
    drives.clock.setLocalTime({2026, 1, 5, 16, 0, 40, 0, 0});
    makeFile(drives.c.path / "DVRDat/20260116/1/CC/0-0-20260116003000.MPG", 9000, localSeconds(2026, 1, 16, 0, 35, 0));
    ASSERT_TRUE(search.SearchDay(tomorrow));
    // Both recordings of the 16th, and nothing of the 15th.
    EXPECT_EQ(paths(), (std::vector<std::string>{early, later}));
}

// The lists of a day searched while it was today were walked before its end:
// once midnight has passed, a search of that day walks it again (and keeps
// it) instead of being refused with the lists as they were.
TEST(SearchDay, DaySearchedAsTodayIsWalkedAgainOnceOver) {
    Drives drives;
    makeTree(drives, false);
    TSearch search(&ChannelList);
    const TDateTime day = EncodeDateTime(2026, 1, 15);
    ASSERT_TRUE(search.SearchDay(day));
    const int before = search.GetChannel(0)->DayCount();
    makeFile(drives.c.path / "DVRDat/20260115/1/CC/0-0-20260115233000.MPG", 9000, localSeconds(2026, 1, 15, 23, 59, 0));
    drives.clock.setLocalTime({2026, 1, 5, 16, 0, 10, 0, 0});
    ASSERT_TRUE(search.SearchDay(day));
    EXPECT_EQ(search.GetChannel(0)->DayCount(), before + 1);
    EXPECT_EQ(search.ScannedDays, (TStringList{"20260114", "20260115"}));
    // Now it is a past day in the cache: a second search is refused.
    EXPECT_FALSE(search.SearchDay(day));
    EXPECT_EQ(search.GetChannel(0)->DayCount(), before + 1);
}

// A server folder named in the code page of the recording servers (not
// UTF-8) is walked by its bytes: its recordings are listed with their paths
// as they are on the disk and open from there.
TEST(SearchDay, ServerFolderNamedInAnotherCodePage) {
    Drives drives;
    const std::string server = "\xb7\xfe\xce\xf1\xc6\xf7";  // "服务器" in code page 936
    makeFile(drives.c.path / "DVRDat" / "20260115" / server / "2" / "CC" / "1-0-20260115100000.MPG", 9000,
             localSeconds(2026, 1, 15, 10, 5, 0));
    Settings().UseEmbed = true;
    TSearch search(&ChannelList);
    ASSERT_TRUE(search.SearchDay(EncodeDateTime(2026, 1, 15)));
    Settings().UseEmbed = false;
    const auto& items = search.GetChannel(1)->DayList.Items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].FilePath, "C:\\DVRDat\\20260115\\" + server + "\\2\\CC\\1-0-20260115100000.MPG");
    EXPECT_EQ(items[0].Server, server);
    int channel = -1;
    TFileInfo info;
    ASSERT_TRUE(GetFileInfoFromPath(items[0].FilePath, channel, info));
    EXPECT_EQ(channel, 1);
    EXPECT_EQ(info.Size, 9000);
}
