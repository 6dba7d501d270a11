/*
 * Tests for CopyFileWithProgress, which copies a file between drive-letter paths mapped by the
 * Drives fixture onto temporary folders. The tests cover the copied bytes, the last-write and
 * last-access times, progress and message-pump calls per 4096-byte block, and refusal when the
 * destination is the source under another name. They also cover missing paths, a write that fails
 * part way, the mode a created or replaced copy ends up with, and a write-protected destination.
 * Checks that could hit a process-wide limit or a change of user run in a forked child, which
 * reports by exit status only.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "fixture.h"
#include "copy_file.h"

using namespace kestrel;
using namespace kestrel::test;

namespace {

// Writes size bytes whose value depends on the position and, through i / 4096, on the block
// number, so that a block copied to the wrong place would not compare equal.
void makeContent(const fs::path& p, size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7919 + i / 4096) & 0xFF));
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    // cmp -s exits with 0 only when both files have identical contents, so any other status,
    // including a missing file, counts as a difference.
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// Counts every entry in the folder, so a temporary file left behind by a copy makes the count too
// high.
size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(CopyFileWithProgress, CopiesBytesAndTimesWithProgress) {
    Drives drives;
    // Sizes around the 4096-byte block: empty, one short block, exactly one block, and 3 full
    // blocks plus 17 bytes (12305 bytes).
    for (size_t size : {size_t{0}, size_t{4095}, size_t{4096}, size_t{3 * 4096 + 17}}) {
        SCOPED_TRACE(size);
        makeContent(drives.c.path / "DVRDat/src.MPG", size);
        // Setting the last access a minute before the last write makes the two times differ, so a
        // copy that swapped them would fail.
        const auto written = localSeconds(2026, 1, 14, 10, 0, 0);
        struct timespec times[2] = {{written - 60, 0}, {written, 0}};
        ::utimensat(AT_FDCWD, (drives.c.path / "DVRDat/src.MPG").c_str(), times, 0);
        fs::create_directories(drives.d.path / "backup");

        // Starts at -1 so that a copy that never reports its maximum fails the check, even for an
        // empty file whose maximum is 0.
        std::int64_t maximum = -1;
        int steps = 0, pumps = 0;
        SetMessagePump([&] { ++pumps; });
        CopyProgress progress{[&](std::int64_t m) { maximum = m; }, [&] { ++steps; }};
        // The source is named in a different case from the file on disk, so the lookup must match
        // names without regard to case.
        ASSERT_TRUE(CopyFileWithProgress("c:\\dvrdat\\SRC.mpg", "D:\\backup\\copy.MPG", &progress));
        // The pump's lambda captures this iteration's counter by reference; clearing it keeps
        // later code from calling it after the counter is gone.
        SetMessagePump({});
        const fs::path copy = drives.d.path / "backup/copy.MPG";
        // The maximum is the number of whole blocks and the steps are the blocks begun: for 12305
        // bytes that is 3 and 4, for 4095 it is 0 and 1, and for 0 it is 0 and 0.
        EXPECT_EQ(maximum, static_cast<std::int64_t>(size / 4096));
        EXPECT_EQ(steps, static_cast<int>((size + 4095) / 4096));
        // One pump call per progress step, so the interface can keep responding throughout a long
        // copy.
        EXPECT_EQ(pumps, steps);
        // The source's times as they are after the copy (reading it may have
        // moved its last access), before anything else reads either file.
        struct stat st{}, source{};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        ASSERT_EQ(::stat((drives.c.path / "DVRDat/src.MPG").c_str(), &source), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, written);
        // The copy takes the source's last access as it stands after the copy has read it, down to
        // the nanosecond.
        EXPECT_EQ(st.st_atim.tv_sec, source.st_atim.tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, source.st_atim.tv_nsec);
        EXPECT_TRUE(sameBytes(drives.c.path / "DVRDat/src.MPG", copy));
        // Later sizes overwrite copy.MPG, so exactly one entry means the copy left no temporary
        // file in the folder.
        EXPECT_EQ(entries(drives.d.path / "backup"), 1u);
    }
    // Over an existing file, without a bar.
    ASSERT_TRUE(CopyFileWithProgress("C:\\DVRDat\\src.MPG", "D:\\backup\\copy.MPG"));
    // Copies the 12305-byte source from the loop's last pass over the existing copy, with no
    // progress object given.
    EXPECT_TRUE(sameBytes(drives.c.path / "DVRDat/src.MPG", drives.d.path / "backup/copy.MPG"));
}

TEST(CopyFileWithProgress, RefusesTheSourceUnderAnotherName) {
    Drives drives;
    const fs::path src = drives.c.path / "DVRDat/src.MPG";
    makeContent(src, 10000);
    fs::create_symlink(src, drives.c.path / "link.MPG");
    fs::create_hard_link(src, drives.c.path / "hard.MPG");
    // The source's own path, the same in another case, a symbolic link, a hard link and a path
    // with a "." part all name the same file.
    for (const char* destination :
         {"C:\\DVRDat\\src.MPG", "c:\\dvrdat\\SRC.MPG", "C:\\link.MPG", "C:\\hard.MPG", "C:\\DVRDat\\.\\src.MPG"}) {
        SCOPED_TRACE(destination);
        EXPECT_FALSE(CopyFileWithProgress("C:\\DVRDat\\src.MPG", destination));
        // The source must keep its 10000 bytes; opening the destination for writing first would
        // truncate the shared file.
        EXPECT_EQ(fs::file_size(src), 10000u);
    }
    // The link as the source and its target as the destination is the same file from the other
    // side.
    EXPECT_FALSE(CopyFileWithProgress("C:\\link.MPG", "C:\\DVRDat\\src.MPG"));
    EXPECT_EQ(fs::file_size(src), 10000u);
    // Only src.MPG, because the links are in the drive's root folder, and no temporary file is
    // left next to the source.
    EXPECT_EQ(entries(drives.c.path / "DVRDat"), 1u);
}

TEST(CopyFileWithProgress, FailsCleanlyOnMissingFilesAndFolders) {
    Drives drives;
    makeContent(drives.c.path / "DVRDat/src.MPG", 5000);
    EXPECT_FALSE(CopyFileWithProgress("C:\\DVRDat\\missing.MPG", "D:\\copy.MPG"));
    EXPECT_FALSE(fs::exists(drives.d.path / "copy.MPG"));
    EXPECT_FALSE(CopyFileWithProgress("C:\\DVRDat\\src.MPG", "D:\\no folder\\copy.MPG"));
    // Q is not mapped by the Drives fixture.
    EXPECT_FALSE(CopyFileWithProgress("C:\\DVRDat\\src.MPG", "Q:\\copy.MPG"));  // no such drive
    EXPECT_FALSE(CopyFileWithProgress("C:\\DVRDat", "D:\\copy.MPG"));           // a folder
    fs::create_directories(drives.d.path / "dir");
    EXPECT_FALSE(CopyFileWithProgress("C:\\DVRDat\\src.MPG", "D:\\dir"));  // onto a folder
    // Copying onto a folder must leave the folder in place rather than remove it.
    EXPECT_TRUE(fs::is_directory(drives.d.path / "dir"));
    // Only the folder made above, so none of the failed copies created copy.MPG.
    EXPECT_EQ(entries(drives.d.path), 1u);
}

TEST(CopyFileWithProgress, WriteFailurePartWayLeavesNoFile) {
    Drives drives;
    const fs::path src = drives.c.path / "DVRDat/src.MPG";
    makeContent(src, 64 * 1024);
    fs::create_directories(drives.d.path / "backup");
    // An older copy at the destination survives the failed copy.
    makeContent(drives.d.path / "backup/old.MPG", 100);

    // One destination is new and one is an existing 100-byte file; both must come out of the
    // failed copy unchanged.
    for (const char* destination : {"D:\\backup\\new.MPG", "D:\\backup\\old.MPG"}) {
        SCOPED_TRACE(destination);
        // In a child whose files may not grow past 10000 bytes: the write of
        // the third block fails.
        pid_t pid = ::fork();
        // A negative pid means fork itself failed.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Without ignoring SIGXFSZ, a write past the limit would kill the child; ignored, the
            // write returns an error that the copy must handle.
            std::signal(SIGXFSZ, SIG_IGN);
            // With 4096-byte blocks, two blocks make 8192 bytes and the third would reach 12288,
            // past the 10000-byte limit.
            struct rlimit limit = {10000, 10000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // _exit below ends the child without unwinding, so the Drives object's destructor
            // never removes the parent's temporary folders.
            bool ok = CopyFileWithProgress("C:\\DVRDat\\src.MPG", destination);
            ::_exit(ok ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // The child maps failure to 0 and success to 1, so an exit status of 0 means the copy
        // correctly reported failure.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy reported success";
    }
    EXPECT_FALSE(fs::exists(drives.d.path / "backup/new.MPG"));
    EXPECT_EQ(fs::file_size(drives.d.path / "backup/old.MPG"), 100u);
    // Only old.MPG remains, so the partial new file and any temporary file were removed.
    EXPECT_EQ(entries(drives.d.path / "backup"), 1u);
    EXPECT_EQ(fs::file_size(src), 64u * 1024);
}

namespace {
// Returns the permission bits, including setuid, setgid and sticky, or 0 when the file cannot be
// stat'd.
mode_t modeOf(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
}  // namespace

// A new copy gets the permissions a newly created file gets (the user's
// umask); a replaced file keeps its own, so that a private file does not
// become readable by others through a backup over it.
TEST(CopyFileWithProgress, CopyHasTheModeOfACreatedOrReplacedFile) {
    Drives drives;
    makeContent(drives.c.path / "DVRDat/src.MPG", 5000);
    fs::create_directories(drives.d.path / "backup");
    // With umask 077 a created file gets 0666 & ~077 = 0600; the old mask is kept so it can be
    // restored at the end.
    const mode_t saved = ::umask(077);
    EXPECT_TRUE(CopyFileWithProgress("C:\\DVRDat\\src.MPG", "D:\\backup\\new.MPG"));
    ::umask(022);
    // The check comes after the umask change, so 0600 proves the mode was fixed when the file was
    // created.
    EXPECT_EQ(modeOf(drives.d.path / "backup/new.MPG"), 0600u);
    // Under umask 022 a freshly created file would get 0644, so 0600 and 0664 surviving shows the
    // replaced file kept its own mode.
    for (mode_t mode : {0600u, 0640u, 0664u}) {
        SCOPED_TRACE(mode);
        makeContent(drives.d.path / "backup/old.MPG", 100);
        ::chmod((drives.d.path / "backup/old.MPG").c_str(), mode);
        EXPECT_TRUE(CopyFileWithProgress("C:\\DVRDat\\src.MPG", "D:\\backup\\old.MPG"));
        EXPECT_EQ(modeOf(drives.d.path / "backup/old.MPG"), mode);
        EXPECT_EQ(fs::file_size(drives.d.path / "backup/old.MPG"), 5000u);
    }
    ::umask(saved);
}

// A file its user may not write is not replaced, as creating it over the old
// one would fail.
TEST(CopyFileWithProgress, WriteProtectedDestinationIsKept) {
    Drives drives;
    makeContent(drives.c.path / "DVRDat/src.MPG", 5000);
    fs::create_directories(drives.d.path / "backup");
    // Anyone may create files in the folder, so a copy that wrote a new file and renamed it over
    // old.MPG could succeed without write permission to old.MPG.
    fs::permissions(drives.d.path / "backup", fs::perms::all);  // anyone may create files here
    makeContent(drives.d.path / "backup/old.MPG", 100);
    ::chmod((drives.d.path / "backup/old.MPG").c_str(), 0444);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // If running as root, the child gives up its group and user; if it cannot, it exits with 2,
    // which the parent reports as a failure.
    if (pid == 0) {
        // As an ordinary user (root may write any file).
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        ::_exit(CopyFileWithProgress("C:\\DVRDat\\src.MPG", "D:\\backup\\old.MPG") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 means the copy refused.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy replaced a write-protected file";
    // The protected file still has its 100 bytes and no other file was created beside it.
    EXPECT_EQ(fs::file_size(drives.d.path / "backup/old.MPG"), 100u);
    EXPECT_EQ(entries(drives.d.path / "backup"), 1u);
}
