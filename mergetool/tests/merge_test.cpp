// The merge against cat and cmp: after every case the target must equal
// `cat target-before source` when merged and target-before otherwise, and
// the source must be unchanged.
#include "merge.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fileweld::MergeIo;
using fileweld::MergeStatus;

namespace {

int sh(const std::string& command) {
    // std::system returns a wait status; a shell killed by a signal maps to -1.
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Single quotes make the shell take the path as one word.
std::string shellArg(const fs::path& p) { return "'" + p.string() + "'"; }

// cmp -s prints nothing and exits 0 only when both files are identical.
bool sameBytes(const fs::path& a, const fs::path& b) { return sh("cmp -s " + shellArg(a) + " " + shellArg(b)) == 0; }

void writeRandomFile(const fs::path& path, std::size_t size, unsigned seed, fs::perms mode = fs::perms(0666)) {
    std::mt19937 rng(seed);
    std::vector<char> data(size);
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    // The mode is set after writing, so a 0444 file is still filled.
    fs::permissions(path, mode);
}

// A folder of its own per test, open to every user so that a case can run as
// an unprivileged one.
class Sandbox {
public:
    Sandbox() {
        std::string templ = (fs::temp_directory_path() / "fileweld-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        // mkdtemp creates the folder as 0700; 0755 lets the unprivileged user reach the files
        // inside.
        fs::permissions(dir_, fs::perms(0755));
    }
    ~Sandbox() { fs::remove_all(dir_); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

// Runs the merge in a child process, prepared by `prepare` (dropping
// privileges, limiting the file size), and returns the child's result.
template <typename Prepare>
MergeStatus mergeInChild(const std::string& source, const std::string& target, Prepare prepare,
                         const MergeIo& io = MergeIo::system()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 100 marks a failed preparation. MergeStatus values run 0 to 8, so it cannot
        // collide with a result, and _exit skips the test framework's exit handlers in the child.
        if (!prepare()) ::_exit(100);
        ::_exit(static_cast<int>(fileweld::mergeFiles(source, target, io)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "merge child did not exit";
    EXPECT_NE(WEXITSTATUS(status), 100) << "could not prepare the merge child";
    // The exit code is the merge's status cast back.
    return static_cast<MergeStatus>(WEXITSTATUS(status));
}

bool becomeNobody() {
    // Without root the process cannot switch users, and it is already subject to file permissions.
    if (::geteuid() != 0) return true;  // already unprivileged
    const passwd* nobody = ::getpwnam("nobody");
    // Groups and group id are dropped first, because after setuid leaves root those calls would be
    // refused.
    return nobody && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

MergeStatus mergeAsNobody(const std::string& source, const std::string& target) {
    return mergeInChild(source, target, becomeNobody);
}

// Lets writes grow a file only up to `limit` bytes: the kernel then writes
// short and fails the next write, as on a full disk.
auto mergeWithFileSizeLimit(rlim_t limit) {
    // For example, with a 10-byte target, a 5000-byte source and limit 1000, the first write
    // stores 990 bytes and the next fails. The merge cuts the target back to 10 and reports
    // Failed.
    return [limit](const std::string& source, const std::string& target) {
        return mergeInChild(source, target, [limit] {
            const rlimit lim{limit, limit};
            // SIGXFSZ is ignored so the over-limit write fails with an error instead of ending the
            // child.
            return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
        });
    };
}

// Another process that holds a file open with a lock, until destroyed.
class Holder {
public:
    // Two pipes order the processes. The child reports through `ready` whether it got the lock, so
    // the constructor returns only once the lock is held. The child then blocks on `release` until
    // the destructor closes its end and the read sees end of file.
    Holder(const fs::path& path, int lockKind) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDONLY);
            const char ok = (fd >= 0 && ::flock(fd, lockKind) == 0) ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 0;
        // A short read, meaning the child died first, counts as not locked.
        locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~Holder() {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

using Merge = std::function<MergeStatus(const std::string&, const std::string&)>;

MergeStatus mergeDirect(const std::string& source, const std::string& target) {
    return fileweld::mergeFiles(source, target);
}

auto mergeWithIo(MergeIo io) {
    return [io](const std::string& source, const std::string& target) {
        return fileweld::mergeFiles(source, target, io);
    };
}

auto mergeWhileHeld(const char* which, int lockKind) {
    return [which, lockKind](const std::string& source, const std::string& target) {
        // The holder lives until the merge returns, so the lock is held for the whole merge.
        const Holder holder(std::string(which) == "source" ? source : target, lockKind);
        EXPECT_TRUE(holder.locked());
        return fileweld::mergeFiles(source, target);
    };
}

// A writer that takes at most `chunk` bytes per call and fails with ENOSPC
// once `capacity` bytes have been written.
MergeIo limitedWriter(std::size_t chunk, std::size_t capacity) {
    MergeIo io = MergeIo::system();
    // The count is shared by every copy of the returned MergeIo.
    auto written = std::make_shared<std::size_t>(0);
    io.write = [chunk, capacity, written](int fd, const void* data, std::size_t count) -> ssize_t {
        // For example, with chunk 4096 and capacity 5000, a 9000-byte merge writes 4096 bytes,
        // then 904, then fails with ENOSPC. The merge then cuts the target back.
        const std::size_t room = capacity - *written;
        if (room == 0) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t n = ::write(fd, data, std::min({count, chunk, room}));
        if (n > 0) *written += static_cast<std::size_t>(n);
        return n;
    };
    return io;
}

MergeIo failingSync() {
    MergeIo io = MergeIo::system();
    // EIO is not EINVAL, so a flush failure is not taken as written and the merge cuts back.
    io.fdatasync = [](int) {
        errno = EIO;
        return -1;
    };
    return io;
}

MergeIo failingWriteAndTruncate() {
    // 100 bytes are written before ENOSPC, and the cut-back then fails too, which gives
    // TargetNotRestored.
    MergeIo io = limitedWriter(4096, 100);
    io.ftruncate = [](int, off_t) {
        errno = EIO;
        return -1;
    };
    return io;
}

// The same bound as kMaxSourceSize, for the cases at and just over the limit.
constexpr std::size_t kMax = 1'000'000;

// How a case lays out its files. Sizes below zero mean "no file".
struct Case {
    const char* name;
    long sourceSize;
    long targetSize;
    MergeStatus expected;
    Merge merge = mergeDirect;
    // Optional special layout: fills in the two paths the merge is given.
    std::function<void(const Sandbox&, std::string& source, std::string& target)> layout = {};
    fs::perms sourceMode = fs::perms(0666);
    fs::perms targetMode = fs::perms(0666);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MergeCases : public testing::TestWithParam<Case> {};

TEST_P(MergeCases, MatchesCatOrLeavesTargetAsItWas) {
    // The files are written, a layout may redirect the paths, and copies of both files are kept.
    // When both paths are files, the expected result is built with cat before the merge runs.
    const Case& c = GetParam();
    Sandbox box;
    std::string source = box / "source.bin";
    std::string target = box / "target.bin";
    if (c.sourceSize >= 0) writeRandomFile(source, static_cast<std::size_t>(c.sourceSize), 1, c.sourceMode);
    if (c.targetSize >= 0) writeRandomFile(target, static_cast<std::size_t>(c.targetSize), 2, c.targetMode);
    if (c.layout) c.layout(box, source, target);

    // is_regular_file follows links, so a link to the source counts; a FIFO or /dev/full does not,
    // and gets no byte checks.
    const bool sourceIsFile = fs::is_regular_file(source);
    const bool targetIsFile = fs::is_regular_file(target);
    if (sourceIsFile) fs::copy_file(source, box / "source.before");
    if (targetIsFile) fs::copy_file(target, box / "target.before");
    if (targetIsFile && sourceIsFile) {
        ASSERT_EQ(sh("cat " + shellArg(box / "target.before") + " " + shellArg(source) + " > " +
                     shellArg(box / "expected")),
                  0);
    }

    EXPECT_EQ(c.merge(source, target), c.expected);

    if (sourceIsFile) {
        EXPECT_TRUE(sameBytes(box / "source.before", source)) << "source changed";
    }
    if (targetIsFile && c.expected == MergeStatus::Merged) {
        EXPECT_TRUE(sameBytes(box / "expected", target)) << "target is not target + source";
    }
    // TargetNotRestored is left out, since the target then holds the written prefix.
    if (targetIsFile && c.expected != MergeStatus::Merged && c.expected != MergeStatus::TargetNotRestored) {
        EXPECT_TRUE(sameBytes(box / "target.before", target)) << "target changed";
    }
}

// The target file is never written here (size -1); the target path becomes the source's.
void sameFile(const Sandbox&, std::string& source, std::string& target) { target = source; }

void sameFileThroughLink(const Sandbox& box, std::string& source, std::string& target) {
    fs::create_symlink(source, box / "link.bin");
    target = box / "link.bin";
}

void sourceIsFolder(const Sandbox& box, std::string& source, std::string&) {
    fs::create_directory(box / "folder");
    source = box / "folder";
}

// stat of an empty path fails, so the merge reports SourceMissing.
void emptySourcePath(const Sandbox&, std::string& source, std::string&) { source.clear(); }

void sourceIsPipe(const Sandbox& box, std::string& source, std::string&) {
    source = box / "pipe";
    // A FIFO is not a folder, so it passes the missing-file check and fails only when its length
    // is read.
    ASSERT_EQ(::mkfifo(source.c_str(), 0666), 0);
}

// /dev/full is not a folder, so it counts as a file, and every write to it fails with ENOSPC. The
// merge returns Failed with nothing written and no cut-back.
void targetIsDevFull(const Sandbox&, std::string&, std::string& target) { target = "/dev/full"; }

// WriterTakesSmallPieces needs 245 writes: 244 of 4093 bytes make 998,692, and one more of 1,308
// reaches 1,000,000. Both read-only cases run unprivileged because the merge opens source and
// target for writing, which root would be allowed.
INSTANTIATE_TEST_SUITE_P(
    Merge, MergeCases,
    testing::Values(
        Case{"Ordinary", 4321, 1234, MergeStatus::Merged},
        Case{"ExactlyTheLimit", kMax, 77, MergeStatus::Merged},
        Case{"OneByteOverTheLimit", kMax + 1, 77, MergeStatus::SourceTooLarge},
        Case{"EmptySource", 0, 500, MergeStatus::Merged},
        Case{"EmptyTarget", 500, 0, MergeStatus::Merged},
        Case{"SourceMissing", -1, 10, MergeStatus::SourceMissing},
        Case{"TargetMissing", 10, -1, MergeStatus::TargetMissing},
        Case{"NoSourcePathChosen", 10, 10, MergeStatus::SourceMissing, mergeDirect, emptySourcePath},
        Case{"SourceIsAFolder", -1, 10, MergeStatus::SourceMissing, mergeDirect, sourceIsFolder},
        Case{"SameFile", 300, -1, MergeStatus::TargetOpenFailed, mergeDirect, sameFile},
        Case{"SameFileThroughALink", 300, -1, MergeStatus::TargetOpenFailed, mergeDirect, sameFileThroughLink},
        Case{"SourceHeldByAReader", 300, 30, MergeStatus::SourceOpenFailed, mergeWhileHeld("source", LOCK_SH)},
        Case{"TargetHeldByAWriter", 300, 30, MergeStatus::TargetOpenFailed, mergeWhileHeld("target", LOCK_EX)},
        Case{"ReadOnlySourceAsUnprivilegedUser", 300, 30, MergeStatus::SourceOpenFailed, mergeAsNobody, {},
             fs::perms(0444)},
        Case{"ReadOnlyTargetAsUnprivilegedUser", 300, 30, MergeStatus::TargetOpenFailed, mergeAsNobody, {},
             fs::perms(0666), fs::perms(0444)},
        Case{"WritableFilesAsUnprivilegedUser", 300, 30, MergeStatus::Merged, mergeAsNobody},
        Case{"SourceSizeUnreadable", -1, 30, MergeStatus::SourceSizeUnknown, mergeDirect, sourceIsPipe},
        Case{"TargetOnAFullDevice", 300, -1, MergeStatus::Failed, mergeDirect, targetIsDevFull},
        Case{"FileSizeLimitHitPartWay", 5000, 10, MergeStatus::Failed, mergeWithFileSizeLimit(1000)},
        Case{"WriterTakesSmallPieces", kMax, 10, MergeStatus::Merged, mergeWithIo(limitedWriter(4093, kMax))},
        Case{"WriterFailsPartWay", 9000, 10, MergeStatus::Failed, mergeWithIo(limitedWriter(4096, 5000))},
        Case{"FlushFails", 9000, 10, MergeStatus::Failed, mergeWithIo(failingSync())},
        Case{"WriteFailsAndCutBackFails", 9000, 10, MergeStatus::TargetNotRestored,
             mergeWithIo(failingWriteAndTruncate())}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// When the target cannot be cut back, the caller is told so, and what was
// written is what is found at the end.
TEST(MergeFailure, UnrestoredTargetHoldsTheWrittenPrefix) {
    // The writer stops after 100 bytes, so the 10-byte target ends at 110 bytes, and its last 100
    // bytes must equal the first 100 of the source.
    Sandbox box;
    const std::string source = box / "source.bin";
    const std::string target = box / "target.bin";
    writeRandomFile(source, 9000, 1);
    writeRandomFile(target, 10, 2);
    ASSERT_EQ(fileweld::mergeFiles(source, target, failingWriteAndTruncate()), MergeStatus::TargetNotRestored);
    ASSERT_EQ(sh("head -c 100 " + shellArg(source) + " > " + shellArg(box / "prefix")), 0);
    EXPECT_EQ(fs::file_size(target), 110u);
    EXPECT_EQ(sh("tail -c 100 " + shellArg(target) + " | cmp -s - " + shellArg(box / "prefix")), 0);
}

}  // namespace
