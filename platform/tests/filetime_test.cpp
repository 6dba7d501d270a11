/*
 * Checks filetime::stat and copyTimes against a real temporary file. The checks cover a sparse
 * size above 32 bits, access and write times set to the nanosecond with utimensat, and a creation
 * time compared with what the stat command reports. They also cover identity shared through hard
 * and symbolic links, and failure for missing paths.
 */
#include "platform/filetime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Runs a shell command and returns its whole standard output with trailing newlines and spaces cut
// off, or an empty string when popen fails.
std::string run(const std::string& cmd) {
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

TEST(FileTime, ReadsSizeTimesAndIdentity) {
    const fs::path dir = fs::temp_directory_path() / ("filetime-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "a.MPG";
    { std::ofstream(file, std::ios::binary); }
    // 5 << 30 is 5368709120 bytes, above 2^32 = 4294967296. Resizing an empty file this way leaves
    // it sparse.
    fs::resize_file(file, 5ull << 30);  // sparse, beyond 32 bits
    // utimensat takes the access time first and the modification time second. 1700000000 s plus
    // 250000000 ns is the 1700000000250 ms checked below.
    struct timespec times[2] = {{1700000000, 250000000}, {1700000100, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    auto s = platform::filetime::stat(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 5ull << 30);
    EXPECT_TRUE(s->isRegular);
    EXPECT_FALSE(s->isDirectory);
    EXPECT_EQ(duration_cast<milliseconds>(s->lastAccess.time_since_epoch()).count(), 1700000000250);
    EXPECT_EQ(duration_cast<milliseconds>(s->lastWrite.time_since_epoch()).count(), 1700000100500);
    // The creation time is the birth time that coreutils reports, else the
    // last write.
    const std::string birth = run("stat -c %W '" + file.string() + "'");
    // %W prints 0 when the file system keeps no birth time, and it prints only whole seconds, so
    // only seconds are compared.
    if (birth != "0" && !birth.empty()) {
        EXPECT_TRUE(s->creationKnown);
        EXPECT_EQ(duration_cast<seconds>(s->creation.time_since_epoch()).count(), std::stoll(birth));
    } else {
        EXPECT_EQ(s->creation, s->lastWrite);
    }

    fs::create_hard_link(file, dir / "b.MPG");
    fs::create_symlink(file, dir / "c.MPG");
    auto b = platform::filetime::stat(dir / "b.MPG");
    auto c = platform::filetime::stat(dir / "c.MPG");
    ASSERT_TRUE(b && c);
    // The hard link and the symbolic link both report the target's inode and device, so stat
    // follows symbolic links.
    EXPECT_EQ(b->inode, s->inode);
    EXPECT_EQ(c->inode, s->inode);
    EXPECT_EQ(c->device, s->device);
    EXPECT_TRUE(platform::filetime::stat(dir)->isDirectory);
    EXPECT_FALSE(platform::filetime::stat(dir / "missing"));

    { std::ofstream(dir / "copy.MPG") << "x"; }
    // copyTimes gives the copy the source's write and access times, and it fails if either file is
    // missing.
    ASSERT_TRUE(platform::filetime::copyTimes(file, dir / "copy.MPG"));
    auto copy = platform::filetime::stat(dir / "copy.MPG");
    EXPECT_EQ(copy->lastWrite, s->lastWrite);
    EXPECT_EQ(copy->lastAccess, s->lastAccess);
    EXPECT_FALSE(platform::filetime::copyTimes(dir / "missing", dir / "copy.MPG"));
    EXPECT_FALSE(platform::filetime::copyTimes(file, dir / "missing"));
    fs::remove_all(dir);
}
