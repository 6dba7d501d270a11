/*
 * Tests the free helpers behind the player: text filters, size and decimal formatting, size
 * comparison, parsing of day folder and record file names, building capture file names, tree node
 * names, file name checks, finding windows by title, listing record drives and reading file sizes
 * and information. Tests that touch drives or the clock build a Drives fixture first, which maps
 * C, D and E onto temporary folders and installs a test clock. Settings().UseEmbed is turned on in
 * one test; the fixture's destructor turns it off again.
 */
#include "texts.h"
#include "record_names.h"
#include "drives.h"
#include "window_search.h"

#include <gtest/gtest.h>

#include "fixture.h"

using namespace kestrel;
using namespace kestrel::test;

TEST(MyFun, TextFilters) {
    EXPECT_EQ(KeepLetters("1.50 MB"), "MB");
    // Only ASCII letters are kept: the accented letter is dropped along with the digit and the
    // underscore.
    EXPECT_EQ(KeepLetters("a-Z9_é"), "aZ");
    // Dots are kept with the digits and dashes are dropped, so "cam 1.5-x" gives "1.5".
    EXPECT_EQ(KeepDigits("cam 1.5-x"), "1.5");
    EXPECT_EQ(KeepDigits("通道12"), "12");
    // An empty string counts as all digits.
    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_TRUE(IsAllDigits("0123"));
    EXPECT_FALSE(IsAllDigits("1.2"));
    EXPECT_FALSE(IsAllDigits("12a"));
}

TEST(MyFun, SizesAndDurations) {
    struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {
        {-5, "0"}, {0, "0 Byte"}, {1023, "1023 Byte"}, {1024, "1.00 KB"}, {1536, "1.50 KB"},
        {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {1073741824, "1.00 GB"},
        {5368709120, "5.00 GB"}, {(std::int64_t{1} << 40) - 1, "1024.00 GB"}, {std::int64_t{1} << 40, "1.00 TB"},
        // Halves round away from zero, as the "0.00" format does.
        {1152, "1.13 KB"}, {1664, "1.63 KB"}, {2688, "2.63 KB"}, {1179648, "1.13 MB"},
    };
    for (const auto& c : sizes) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
    struct {
        double value;
        const char* text;
    } decimals[] = {
        {2.0 / 3, "0.67"}, {0.125, "0.13"}, {0.625, "0.63"}, {0.375, "0.38"}, {-0.125, "-0.13"},
        {2.675, "2.67"},  // the nearest double lies below the half
        {99.999, "100.00"}, {0.0, "0.00"}, {1e15 + 0.125, "1000000000000000.13"},
    };
    for (const auto& c : decimals) EXPECT_EQ(FormatTwoDecimals(c.value), c.text) << c.value;

    struct {
        std::int64_t seconds;
        const char* text;
    } hms[] = {{0, "00:00:00"}, {3725, "01:02:05"}, {86399, "23:59:59"}, {360000 + 61, "00:01:01"}};
    for (const auto& c : hms) EXPECT_EQ(SecondsToHMS(c.seconds), c.text) << c.seconds;

    struct {
        const char *a, *b;
        int result;
    } compare[] = {
        {"1023 Byte", "1.00 KB", -1}, {"2.00 GB", "1.00 TB", -1}, {"5.00 MB", "5.00 MB", 0},
        {"10.50 MB", "9.99 MB", 1}, {"1 XB", "1.00 TB", 1}, {"0", "1 Byte", 1},
    };
    for (const auto& c : compare) EXPECT_EQ(CompareSizeText(c.a, c.b), c.result) << c.a << " / " << c.b;
    EXPECT_EQ(SizeUnitRank("Byte"), 1);
    EXPECT_EQ(SizeUnitRank("TB"), 5);
    // Unit names match only in their exact case; an unknown one ranks 255, above TB's 5.
    EXPECT_EQ(SizeUnitRank("kb"), 255);
    EXPECT_EQ(CompareSizeUnits("GB", "KB"), 1);
}

TEST(MyFun, ParsesDayFolderNames) {
    struct {
        const char* text;
        bool ok;
        TDateTime date;
    } cases[] = {
        {"20080115", true, EncodeDateTime(2008, 1, 15)},
        {"x2008-01-15", true, EncodeDateTime(2008, 1, 15)},  // digits alone count
        {"20080230", false, 0},
        {"2008011", false, 0},
        {"2008.0115", false, 0},
        {"200801150", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // -7 is a marker: a failed parse must leave the date untouched.
        TDateTime d = -7;
        EXPECT_EQ(ParseYYYYMMDD(c.text, d), c.ok) << c.text;
        EXPECT_EQ(d, c.ok ? c.date : -7) << c.text;
    }
}

TEST(MyFun, ParsesRecordFileNames) {
    struct {
        const char* text;
        bool ok;
        int channel;
        const char* type;
        TDateTime start;
    } cases[] = {
        {"3-0-20080115101500.MPG", true, 3, "CC", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"D:\\DVRDat\\20080115\\4\\CC\\3-1-20080115101500.MPG", true, 3, "AC", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"\\\\server\\share\\12-2-20080115235959.BMP", true, 12, "PB", EncodeDateTime(2008, 1, 15, 23, 59, 59)},
        {"/srv/rec/0-3-20080115000000.bmp", true, 0, "RB", EncodeDateTime(2008, 1, 15)},
        {"3-7-20080115101500.BMP", true, 3, "RB", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"3-7-20080115101500.mpg", true, 3, "CC", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"3-99999999999999999999-20080115101500.MPG", true, 3, "CC", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"3-0-20080115101500", true, 3, "CC", EncodeDateTime(2008, 1, 15, 10, 15, 0)},  // no extension, type 0
        {"3-0-20080115101500.AVI", true, 3, "CC", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"3-7-20080115101500.AVI", false, 0, "", 0},
        {"3-7-20080115101500", false, 0, "", 0},
        {"3-3-20080115101500 (2).BMP", true, 3, "RB", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"3-3-20080115101500 (12)", true, 3, "RB", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"3-3-20080115101500 ().BMP", false, 0, "", 0},
        {"3-3-20080115101500 (x).BMP", false, 0, "", 0},
        {"3-3-20080115101500(2).BMP", false, 0, "", 0},
        {"3-3-2008011510150 (2).BMP", false, 0, "", 0},
        {"3-0-2008011510150.MPG", false, 0, "", 0},   // 13 time digits
        {"-0-20080115101500.MPG", false, 0, "", 0},
        {"3--20080115101500.MPG", false, 0, "", 0},
        {"3-0.MPG", false, 0, "", 0},
        {"30-20080115101500.MPG", false, 0, "", 0},
        {"3-0-20080115241500.MPG", false, 0, "", 0},  // hour 24
        {"3-0-20080230101500.MPG", false, 0, "", 0},  // 30 February
        {"3-0-2008011510150x.MPG", false, 0, "", 0},
        {"+3-0-20080115101500.MPG", false, 0, "", 0},
        {"99999999999-0-20080115101500.MPG", false, 0, "", 0},  // the channel overflows
        {"2147483647-0-20080115101500.MPG", true, 2147483647, "CC", EncodeDateTime(2008, 1, 15, 10, 15, 0)},
        {"", false, 0, "", 0},
    };
    for (const auto& c : cases) {
        // Markers: on failure the channel and type must stay as they were.
        int ch = -9;
        std::string type = "?";
        TDateTime start = -9;
        EXPECT_EQ(ParseRecordFileName(c.text, ch, type, start), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ch, c.channel) << c.text;
            EXPECT_EQ(type, c.type) << c.text;
            EXPECT_EQ(start, c.start) << c.text;
        } else {
            EXPECT_EQ(ch, -9) << c.text;
            EXPECT_EQ(type, "?") << c.text;
        }
    }
}

TEST(MyFun, DateAndTimeCodes) {
    // Dates are eight digits and times six, each part zero-padded.
    EXPECT_EQ(FormatDateCode(EncodeDateTime(2008, 1, 5, 7, 8, 9)), "20080105");
    EXPECT_EQ(FormatTimeCode(EncodeDateTime(2008, 1, 5, 7, 8, 9)), "070809");
    EXPECT_EQ(FormatTimeCode(EncodeDateTime(2008, 1, 5, 23, 59, 59)), "235959");
}

TEST(MyFun, BuildsCaptureFileNamesFromOneTime) {
    Drives drives;  // today 2026-01-15 12:00:00 on the test clock
    struct {
        int channel, type;
        bool embed;
        const std::string* server;
        const char* path;
    } cases[] = {
        {3, 3, false, nullptr, "C:\\DVRDat\\20260115\\4\\RB\\3-3-20260115120000.BMP"},
        {0, 2, false, nullptr, "C:\\DVRDat\\20260115\\1\\PB\\0-2-20260115120000.BMP"},
        {15, 0, false, nullptr, "C:\\DVRDat\\20260115\\16\\CC\\15-0-20260115120000.MPG"},
        {255, 1, false, nullptr, "C:\\DVRDat\\20260115\\256\\AC\\255-1-20260115120000.MPG"},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildCaptureFileName(c.channel, c.type, c.server), c.path);
    const std::string server = "srvA";
    // With UseEmbed off, the server name is ignored.
    EXPECT_EQ(BuildCaptureFileName(3, 3, &server), "C:\\DVRDat\\20260115\\4\\RB\\3-3-20260115120000.BMP");
    Settings().UseEmbed = true;
    EXPECT_EQ(BuildCaptureFileName(3, 3, &server), "C:\\DVRDat\\20260115\\srvA\\4\\RB\\3-3-20260115120000.BMP");
    // With UseEmbed on but no server, no server folder is added.
    EXPECT_EQ(BuildCaptureFileName(3, 3, nullptr), "C:\\DVRDat\\20260115\\4\\RB\\3-3-20260115120000.BMP");
}

TEST(MyFun, TreeNodeNames) {
    EXPECT_EQ(TreeNodePath({"Top", "Mid", "Leaf"}), "\\Top\\Mid\\Leaf");
    EXPECT_EQ(TreeNodePath({"Top"}), "\\Top");
    // Names are compared in their exact case, so "new" does not clash with "New".
    EXPECT_TRUE(IsUniqueChildName("New", {"new", "New1"}));
    EXPECT_FALSE(IsUniqueChildName("New", {"Old", "New"}));
    // The base name if free, otherwise the lowest free number: 1, 2 and 4 taken gives 3.
    EXPECT_EQ(UniqueChildName("New", {"New", "New1"}), "New2");
    EXPECT_EQ(UniqueChildName("New", {"New1"}), "New");
    EXPECT_EQ(UniqueChildName("备份", {"备份", "备份1", "备份2", "备份4"}), "备份3");
}

TEST(MyFun, FileNameCheck) {
    // Each of these nine characters is refused; control characters, non-ASCII text and the empty
    // name pass.
    for (const char* bad : {"a\"b", "a*b", "a/b", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b"})
        EXPECT_FALSE(IsValidFileName(bad)) << bad;
    for (const char* good : {"a b", "", "a\tb", "录像.mpg", "x\x7f"}) EXPECT_TRUE(IsValidFileName(good)) << good;
}

TEST(MyFun, FindsWindowsByTitlePart) {
    std::vector<WindowTitle> windows = {{7, "Terminal"}, {9, "Kestrel - 2026"}, {11, "kestrel backup"}};
    // The title part matches in its exact case, and the first matching window's id is returned.
    EXPECT_EQ(FindWindowByTitlePart("Kestrel", windows), 9);
    EXPECT_EQ(FindWindowByTitlePart("backup", windows), 11);
    EXPECT_EQ(FindWindowByTitlePart("KESTREL", windows), -1);
    EXPECT_EQ(FindWindowByTitlePart("x", {}), -1);
    // Only the first 255 characters of a title count.
    std::string longTitle(255, 'a');
    // "ab" would need the 255th and 256th characters, so it is not found; "a" within the first 255
    // is.
    EXPECT_EQ(FindWindowByTitlePart("ab", {{3, longTitle + "b"}}), -1);
    EXPECT_EQ(FindWindowByTitlePart("a", {{3, longTitle + "b"}}), 3);
    // The character is 3 bytes in UTF-8 and ends past byte 255, yet it is found, so the limit
    // counts characters, not bytes.
    EXPECT_EQ(FindWindowByTitlePart("录", {{4, std::string(254, 'a') + "录"}}), 4);
}

TEST(MyFun, DrivesAndSizes) {
    Drives drives;
    TStringList letters = {"Z"};
    ListRecordDrives(letters);
    // Record drives are appended after the existing entry: C and D, but not the removable E.
    EXPECT_EQ(letters, (TStringList{"Z", "C", "D"}));

    // A sparse file of 5 GiB: the full 64-bit size, not its low 32 bits.
    const std::uint64_t big = 5ull << 30;
    makeFile(drives.d.path / "DVRDat" / "big.MPG", big, localSeconds(2026, 1, 15, 10, 0, 0));
    // The drive letter, folder and name are matched without regard to case, and a native path
    // works too.
    EXPECT_EQ(GetFileSize64("D:\\DVRDat\\big.MPG"), static_cast<std::int64_t>(big));
    EXPECT_EQ(GetFileSize64("d:\\dvrdat\\BIG.mpg"), static_cast<std::int64_t>(big));
    EXPECT_EQ(GetFileSize64((drives.d.path / "DVRDat" / "big.MPG").string()), static_cast<std::int64_t>(big));
    // -1 for a missing file, a folder or an unmapped drive.
    EXPECT_EQ(GetFileSize64("D:\\DVRDat\\missing.MPG"), -1);
    EXPECT_EQ(GetFileSize64("D:\\DVRDat"), -1);
    EXPECT_EQ(GetFileSize64("Q:\\x.MPG"), -1);
    EXPECT_EQ(FormatByteSize(GetFileSize64("D:\\DVRDat\\big.MPG")), "5.00 GB");
}

TEST(MyFun, FileInfoOfFilesOpenedByHand) {
    Drives drives;
    const auto written = localSeconds(2026, 1, 15, 11, 0, 0);
    makeFile(drives.d.path / "DVRDat/20260115/4/CC/3-1-20260115101500.MPG", 5ull << 30, written);
    makeFile(drives.c.path / "clip.mpg", 1000, written);

    // 99 and the untouched info below are markers for what the call overwrites.
    int channel = 99;
    TFileInfo info;
    ASSERT_TRUE(GetFileInfoFromPath("D:\\DVRDat\\20260115\\4\\CC\\3-1-20260115101500.MPG", channel, info));
    EXPECT_EQ(channel, 3);
    EXPECT_EQ(info.Drive, "D");
    // Type 1 in the name maps to AC, and the drive letter comes from the path.
    EXPECT_EQ(info.RecType, "AC");
    EXPECT_EQ(info.Server, "");
    EXPECT_EQ(info.Size, static_cast<std::int64_t>(5ull << 30));
    // The end is the file's last write time.
    EXPECT_EQ(info.EndTime, EncodeDateTime(2026, 1, 15, 11, 0, 0));
    // The begin is the creation time, not the time in the name; so is the day.
    EXPECT_EQ(info.Day, info.BeginTime);
    // The creation time is when the test made the file, so it is only checked to be recent.
    EXPECT_GT(info.BeginTime, EncodeDateTime(2026, 1, 1));
    // The duration is in seconds between begin and end.
    EXPECT_EQ(info.Duration, SecondsBetween(info.BeginTime, info.EndTime));

    // A file outside the record folders still succeeds, with no channel (-1), no drive or type,
    // and a day of 2000-01-01.
    ASSERT_TRUE(GetFileInfoFromPath((drives.c.path / "clip.mpg").string(), channel, info));
    EXPECT_EQ(channel, -1);
    EXPECT_EQ(info.Drive, "");
    EXPECT_EQ(info.RecType, "");
    EXPECT_EQ(info.Day, EncodeDateTime(2000, 1, 1));
    EXPECT_EQ(info.Size, 1000);

    TFileInfo untouched;
    untouched.FilePath = "keep";
    channel = 5;
    // On failure nothing is written to the channel or the info.
    EXPECT_FALSE(GetFileInfoFromPath("C:\\missing.mpg", channel, untouched));
    EXPECT_EQ(untouched.FilePath, "keep");
    EXPECT_EQ(channel, 5);
}
