// File mode's rules (listing, sorting, names) and the clip-cut worker: its
// codes, its output against an independent reader of the recording format,
// one job at a time and a stop in the middle of a job.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "clip_cut.h"
#include "file_mode.h"
#include "fixture.h"
#include "recwriter/recwriter.h"

namespace kestrel {
namespace {

using test::Drives;
namespace fs = std::filesystem;

// Opened in binary so the bytes compare exactly. A file that is not there reads as an empty
// string, which the comparisons then reject.
std::string readAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The range is 08:00 to 09:00. A record beginning one second early is not listed, one ending
// exactly at 09:00 is, and one beginning inside but ending one second after 09:00 is not.
TEST(FileModeRules, ListedInRangeOfTheDay) {
    const TDateTime begin = EncodeDateTime(2026, 1, 4, 8, 0, 0), end = EncodeDateTime(2026, 1, 4, 9, 0, 0);
    struct Case {
        TDateTime from, to;
        bool listed;
    } cases[] = {
        {EncodeDateTime(2026, 1, 4, 7, 59, 59), EncodeDateTime(2026, 1, 4, 8, 30, 0), false},
        {EncodeDateTime(2026, 1, 4, 8, 0, 0), EncodeDateTime(2026, 1, 4, 8, 59, 59), true},
        {EncodeDateTime(2026, 1, 4, 8, 0, 0), EncodeDateTime(2026, 1, 4, 9, 0, 0), true},
        {EncodeDateTime(2026, 1, 4, 8, 30, 0), EncodeDateTime(2026, 1, 4, 9, 0, 1), false},
        // Across midnight: listed by its begin.
        {EncodeDateTime(2026, 1, 4, 23, 30, 0), EncodeDateTime(2026, 1, 5, 0, 30, 0), true},
    };
    for (const auto& c : cases) {
        TFileInfo r;
        r.BeginTime = c.from;
        r.EndTime = c.to;
        EXPECT_EQ(ListedInRange(r, begin, end), c.listed) << DateTimeText(c.from) << " " << DateTimeText(c.to);
    }
}

TEST(FileModeRules, SortsSizesByUnitFirstAndNames) {
    // With the third flag set, the unit decides before the number, so 1 MB against 900 KB turns on
    // MB against KB; the fourth flag flips the sign. With the third flag clear, "10" sorts before
    // "2" as text.
    EXPECT_LT(CompareFileColumn("1.00 MB", "900.00 KB", true, true), 0);  // descending: MB first
    EXPECT_GT(CompareFileColumn("1.00 MB", "900.00 KB", true, false), 0);
    EXPECT_LT(CompareFileColumn("10", "2", false, false), 0);  // text order
    EXPECT_EQ(CompareText("abc", "ABC"), 0);
    // Only an exact ".MPG" ending is left alone, so "x.mpg" still gets ".MPG" appended.
    EXPECT_EQ(BackupTargetName("x"), "x.MPG");
    EXPECT_EQ(BackupTargetName("x.mpg"), "x.mpg.MPG");
    EXPECT_EQ(BackupTargetName("x.MPG"), "x.MPG");
    EXPECT_EQ(FileNamePart("D:\\a\\b c.MPG"), "b c.MPG");
    // A save dialog gives back what was typed joined to its folder: a drive
    // path is taken out again for the drive map, anything else kept.
    const struct {
        const char *folder, *selected, *expect;
    } dialog[] = {
        {"/home/u", "/home/u/D:\\bak\\x.MPG", "D:\\bak\\x.MPG"},
        {"/home/u/", "/home/u/d:/bak/x.MPG", "d:/bak/x.MPG"},
        {"/", "/C:\\x.MPG", "C:\\x.MPG"},
        {"/home/u", "/home/u/x.MPG", "/home/u/x.MPG"},
        {"/home/u", "/home/u/C:", "/home/u/C:"},          // a name, not a drive path
        {"/home/u", "/home/uv/D:\\x.MPG", "/home/uv/D:\\x.MPG"},  // not in the folder
        {"/home/u", "/srv/D:\\x.MPG", "/srv/D:\\x.MPG"},
    };
    // The folder may end in a slash or be the root. A path counts as inside it only when the
    // folder is followed by a separator, so /home/uv is not inside /home/u, and a bare drive
    // letter with nothing after it is kept as a name.
    for (const auto& c : dialog) EXPECT_EQ(DialogDrivePath(c.folder, c.selected), c.expect) << c.selected;
    // The drive letter is upper-cased, and the time part of the name is written with dashes.
    EXPECT_EQ(CutFileName('d', EncodeDateTime(2005, 6, 30, 14, 25, 7)), "D:\\CaptureCut\\2005-06-30 14-25-07.MPG");
    std::set<std::string> taken{"D:\\C\\x.MPG", "D:\\C\\x (2).MPG"};
    // x.MPG and "x (2).MPG" are both reported taken, so the first free numbered name is (3).
    EXPECT_EQ(FreeFileName("D:\\C\\x.MPG", [&](const std::string& p) { return taken.count(p) > 0; }),
              "D:\\C\\x (3).MPG");
    // With the flag set the channel drops by one (5 gives 4), but -1 stays -1.
    EXPECT_EQ(FileModeChannel(5, true), 4);
    EXPECT_EQ(FileModeChannel(5, false), 5);
    EXPECT_EQ(FileModeChannel(-1, true), -1);
}

TEST(FileModeRules, SameFileUnderAnotherSpelling) {
    // SameFile must see through letter case, a symbolic link and a hard link, whether given as a
    // drive path or as a host path. It must say false for a different file and for a missing one.
    Drives drives;
    test::makeFile(drives.d.path / "x.MPG", 100, 0);
    fs::create_symlink(drives.d.path / "x.MPG", drives.d.path / "link.MPG");
    fs::create_hard_link(drives.d.path / "x.MPG", drives.d.path / "hard.MPG");
    test::makeFile(drives.d.path / "other.MPG", 100, 0);
    EXPECT_TRUE(SameFile("D:\\x.MPG", "d:\\X.mpg"));
    EXPECT_TRUE(SameFile("D:\\x.MPG", "D:\\link.MPG"));
    EXPECT_TRUE(SameFile("D:\\x.MPG", (drives.d.path / "hard.MPG").string()));
    EXPECT_FALSE(SameFile("D:\\x.MPG", "D:\\other.MPG"));
    EXPECT_FALSE(SameFile("D:\\x.MPG", "D:\\missing.MPG"));
}

// A recording of 100 frames, a key frame every 25, with sound packs between.
fs::path makeRecording(const fs::path& p) {
    recwriter::Writer w;
    // A sound pack follows every third frame (n = 0, 3, …, 99), 34 in all among the 100 video
    // packs.
    const std::vector<std::uint8_t> sound(160, 0xD5);
    for (std::uint32_t n = 0; n < 100; ++n) {
        // Frames 0, 25, 50 and 75 are key frames: the four the clip test looks for.
        w.videoPack(n, recwriter::greyFrame(n % 25 == 0, 400, std::uint8_t(16 + n)));
        if (n % 3 == 0) w.soundPack(sound);
    }
    EXPECT_TRUE(w.save(p));
    return p;
}

struct Pack {
    std::int64_t offset;
    std::uint32_t frame;
    bool key;
};
std::vector<Pack> packsOf(const fs::path& p) {
    std::vector<Pack> packs;
    // An outside Python script at KESTREL_PACKS walks the file and prints one line per video pack:
    // byte offset, frame number and key flag. If popen fails, the list stays empty and the size
    // assertions fail.
    std::FILE* f = ::popen(("python3 '" KESTREL_PACKS "' '" + p.string() + "'").c_str(), "r");
    if (!f) return packs;
    long long off;
    unsigned frame;
    int key;
    while (std::fscanf(f, "%lld %u %d", &off, &frame, &key) == 3) packs.push_back({off, frame, key != 0});
    ::pclose(f);
    return packs;
}

TEST(ClipCut, ClipIsTheHeadAndTheBytesBetweenTwoKeyFrames) {
    Drives drives;
    const fs::path src = makeRecording(drives.d.path / "1-CC-20260104101010.MPG");
    const auto packs = packsOf(src);
    // Only video packs are listed, so the count is 100 and excludes the sound packs.
    ASSERT_EQ(packs.size(), 100u);
    std::vector<Pack> keys;
    for (const auto& p : packs)
        if (p.key) keys.push_back(p);
    ASSERT_EQ(keys.size(), 4u);
    const std::string bytes = readAll(src);
    // First case: key frame 1 to key frame 3 stops at the end offset. Second: end -1 runs to the
    // end of the file. Third: an end 5 bytes past the file is cut back to the file's size.
    struct Case {
        std::int64_t start, end;
        std::int64_t expectEnd;
    } cases[] = {{keys[1].offset, keys[3].offset, keys[3].offset},
                 {keys[2].offset, -1, std::int64_t(bytes.size())},  // a begin mark alone: to the end
                 {keys[0].offset, std::int64_t(bytes.size()) + 5, std::int64_t(bytes.size())}};
    int i = 0;
    for (const auto& c : cases) {
        // A header of 64 means the clip begins with the source's first 64 bytes, followed by the
        // source from start up to the expected end; clip names count from 1.
        CutJob job{"D:\\1-CC-20260104101010.MPG", "C:\\CaptureCut\\clip" + std::to_string(++i) + ".MPG", 64, c.start,
                   c.end};
        EXPECT_EQ(TThreadReplayVideoCapture::CutFile(job, 0), kCutDone);
        const std::string clip = readAll(drives.c.path / "CaptureCut" / ("clip" + std::to_string(i) + ".MPG"));
        EXPECT_EQ(clip, bytes.substr(0, 64) + bytes.substr(std::size_t(c.start), std::size_t(c.expectEnd - c.start)));
        // The clip walks as a recording whose first pack is the begin key frame.
        const auto clipPacks = packsOf(drives.c.path / "CaptureCut" / ("clip" + std::to_string(i) + ".MPG"));
        ASSERT_FALSE(clipPacks.empty());
        EXPECT_TRUE(clipPacks.front().key);
        // Because the head is exactly 64 bytes, the clip's first pack sits at offset 64 and must
        // be the key frame the cut began at.
        EXPECT_EQ(clipPacks.front().offset, 64);
    }
}

TEST(ClipCut, EveryFailureHasItsCodeAndLeavesNoFile) {
    Drives drives;
    const fs::path src = makeRecording(drives.d.path / "s.MPG");
    const auto size = std::int64_t(fs::file_size(src));
    // A plain file stands where the Cut folder's parent should be, so C:\NotAFolder cannot be made
    // as a folder.
    test::makeFile(drives.c.path / "NotAFolder", 1, 0);
    // A non-empty directory occupies the target's path, so it cannot be deleted as a file.
    fs::create_directories(drives.c.path / "Cut" / "busy.MPG" / "inside");
    // A name of over 300 characters, so the target file cannot be created.
    const std::string longName = "C:\\Cut\\" + std::string(300, 'n') + ".MPG";
    // The four fault flags, in order, fail the head read, head write, block read and block write.
    // A start equal to the size is already past the end, and a header one byte longer than the
    // file is a failed head read.
    struct Case {
        const char* what;
        std::string source, dest;
        std::int64_t header, start;
        CutFaults faults;
        int code;
    } cases[] = {
        {"source missing", "D:\\none.MPG", "C:\\Cut\\a.MPG", 64, 64, {}, kCutSourceMissing},
        {"folder cannot be made", "D:\\s.MPG", "C:\\NotAFolder\\a.MPG", 64, 64, {}, kCutFolderFailed},
        {"target cannot be deleted", "D:\\s.MPG", "C:\\Cut\\busy.MPG", 64, 64, {}, kCutDeleteFailed},
        {"target cannot be made", "D:\\s.MPG", longName, 64, 64, {}, kCutCreateFailed},
        {"start past the end", "D:\\s.MPG", "C:\\Cut\\a.MPG", 64, size, {}, kCutStartBeyondEnd},
        {"head short", "D:\\s.MPG", "C:\\Cut\\a.MPG", size + 1, 64, {}, kCutHeadRead},
        {"head read fails", "D:\\s.MPG", "C:\\Cut\\a.MPG", 64, 64, {true, false, false, false}, kCutHeadRead},
        {"head write fails", "D:\\s.MPG", "C:\\Cut\\a.MPG", 64, 64, {false, true, false, false}, kCutHeadWrite},
        {"block read fails", "D:\\s.MPG", "C:\\Cut\\a.MPG", 64, 64, {false, false, true, false}, kCutBlockRead},
        {"block write fails", "D:\\s.MPG", "C:\\Cut\\a.MPG", 64, 64, {false, false, false, true}, kCutBlockWrite},
    };
    for (const auto& c : cases) {
        CutJob job{c.source, c.dest, c.header, c.start, -1};
        EXPECT_EQ(TThreadReplayVideoCapture::CutFile(job, 0, nullptr, c.faults), c.code) << c.what;
        // Every case writes to, or beside, C:\Cut\a.MPG, and none may leave it behind, including
        // the fault cases that fail mid-copy.
        EXPECT_FALSE(fs::exists(drives.c.path / "Cut" / "a.MPG")) << c.what;
    }
    // A failed cut neither removes what blocked it nor alters the source's size.
    EXPECT_TRUE(fs::is_directory(drives.c.path / "Cut" / "busy.MPG" / "inside"));  // left as it was
    EXPECT_EQ(readAll(src).size(), std::size_t(size));
}

TEST(ClipCut, OneJobAtATimeAndAStopMidJobLeavesNothing) {
    Drives drives;
    makeRecording(drives.d.path / "s.MPG");
    TThreadReplayVideoCapture worker;
    std::atomic<bool> inBlock{false};
    CutFaults hold;
    // The per-block hook spins until a stop is asked for, which holds the worker mid-copy so that
    // the stop lands inside a job.
    hold.eachBlock = [&] {
        inBlock = true;
        while (!worker.StopRequested()) std::this_thread::yield();
    };
    worker.SetFaultsForTests(hold);
    const CutJob first{"D:\\s.MPG", "C:\\Cut\\first.MPG", 64, 64, -1};
    ASSERT_TRUE(worker.StartCut(first, 0));
    EXPECT_TRUE(worker.Busy());
    // A second job meanwhile is refused and changes nothing of the first.
    EXPECT_FALSE(worker.StartCut({"D:\\s.MPG", "C:\\Cut\\second.MPG", 64, 64, -1}, 0));
    EXPECT_EQ(worker.CurrentDest(), "C:\\Cut\\first.MPG");
    while (!inBlock) std::this_thread::yield();
    worker.StopThread();
    // Once StopThread returns, the worker is idle and the partly written first.MPG has been
    // removed.
    EXPECT_FALSE(worker.Busy());
    EXPECT_FALSE(fs::exists(drives.c.path / "Cut" / "first.MPG"));
    EXPECT_FALSE(fs::exists(drives.c.path / "Cut" / "second.MPG"));
    EXPECT_FALSE(worker.StartCut(first, 0));  // stopped for good
}

TEST(ClipCut, ASecondStartMeanwhileIsRefusedAndTheFirstCompletesWhole) {
    Drives drives;
    const fs::path src = makeRecording(drives.d.path / "s.MPG");
    TThreadReplayVideoCapture worker;
    std::atomic<bool> release{false};
    CutFaults hold;
    // This hook waits for the release flag rather than for a stop, so the first job is still
    // running when the second StartCut is tried.
    hold.eachBlock = [&] {
        while (!release) std::this_thread::yield();
    };
    worker.SetFaultsForTests(hold);
    ASSERT_TRUE(worker.StartCut({"D:\\s.MPG", "C:\\Cut\\first.MPG", 64, 64, -1}, 0));
    // Refused even though both its target and its end differ from the first job's.
    EXPECT_FALSE(worker.StartCut({"D:\\s.MPG", "C:\\Cut\\second.MPG", 64, 64, 1000}, 0));
    release = true;
    while (worker.Busy()) std::this_thread::yield();
    EXPECT_EQ(worker.LastJob().DestFile, "C:\\Cut\\first.MPG");
    // Start 64 with no end yields the 64-byte head plus every byte from 64 on: the whole source,
    // byte for byte.
    EXPECT_EQ(readAll(drives.c.path / "Cut" / "first.MPG"), readAll(src));
    EXPECT_FALSE(fs::exists(drives.c.path / "Cut" / "second.MPG"));
}

TEST(ClipCut, JobsOneAfterAnotherEachComplete) {
    Drives drives;
    const fs::path src = makeRecording(drives.d.path / "s.MPG");
    TThreadReplayVideoCapture worker;
    for (int i = 0; i < 3; ++i) {
        const std::string dest = "C:\\Cut\\" + std::to_string(i) + ".MPG";
        // Each job starts only once the previous one is no longer busy; the worker accepts a new
        // job after finishing one, unlike after StopThread.
        ASSERT_TRUE(worker.StartCut({"D:\\s.MPG", dest, 64, 64, -1}, 0));
        while (worker.Busy()) std::this_thread::yield();
        EXPECT_EQ(worker.LastJob().DestFile, dest);
        EXPECT_EQ(readAll(drives.c.path / "Cut" / (std::to_string(i) + ".MPG")), readAll(src));
    }
}

}  // namespace
}  // namespace kestrel
