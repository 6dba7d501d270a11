/*
 * Copies a recording's first HeaderSize bytes and then the byte range [StartPos, end) into a new
 * file, on a worker thread started with the object. StartCut stores a job under the mutex and
 * signals the condition variable. Run waits for it, takes a copy of the job and its faults, runs
 * CutFile with stopRequested_ as the cancel flag, then clears busy_. CutFile posts a result code
 * to the window. Any failure after the target is created closes and deletes that file.
 */
#include "clip_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/drives.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// The piece streams in blocks of 1 MiB: far fewer system calls than small
// blocks, and never more than a block in memory.
constexpr std::int64_t kBlock = 1 << 20;

// Closes its descriptor on every return path. Code that closes by hand sets fd to -1 first so it
// is not closed twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops until n bytes arrive, retrying reads interrupted by a signal. It stops early at end of
// file or on an error and returns the count read, which callers compare with n.
std::int64_t readFull(int fd, char* p, std::int64_t n) {
    std::int64_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, std::size_t(n - got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    return got;
}

std::int64_t writeFull(int fd, const char* p, std::int64_t n) {
    std::int64_t put = 0;
    while (put < n) {
        const ssize_t r = ::write(fd, p + put, std::size_t(n - put));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        put += r;
    }
    return put;
}

}  // namespace

// thread_ is the last member declared, so the mutex, condition variable and flags are built before
// Run starts using them.
TThreadReplayVideoCapture::TThreadReplayVideoCapture() : thread_([this] { Run(); }) {}

TThreadReplayVideoCapture::~TThreadReplayVideoCapture() { StopThread(); }

bool TThreadReplayVideoCapture::StartCut(const CutJob& job, platform::window::Handle notifyWnd) {
    {
        std::lock_guard lock(mutex_);
        // Returns false while a job runs or after a stop request. busy_ is set under the lock, so
        // two callers cannot both get a true.
        if (busy_.load() || stopRequested_.load()) return false;
        busy_ = true;
        job_ = job;
        notifyWnd_ = notifyWnd;
        hasJob_ = true;
    }
    wake_.notify_one();
    return true;
}

void TThreadReplayVideoCapture::StopThread() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that Run cannot test its wait predicate and then sleep through
        // this notify.
        stopRequested_ = true;
    }
    wake_.notify_one();
    // Skips the join when called on the worker thread itself, which cannot join itself. The
    // joinable check makes a second call do nothing.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string TThreadReplayVideoCapture::CurrentDest() const {
    std::lock_guard lock(mutex_);
    return busy_.load() ? job_.DestFile : std::string();
}

CutJob TThreadReplayVideoCapture::LastJob() const {
    std::lock_guard lock(mutex_);
    return lastDone_;
}

void TThreadReplayVideoCapture::SetFaultsForTests(const CutFaults& f) {
    std::lock_guard lock(mutex_);
    faults_ = f;
}

void TThreadReplayVideoCapture::Run() {
    for (;;) {
        CutJob job;
        CutFaults faults;
        platform::window::Handle wnd = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return hasJob_ || stopRequested_.load(); });
            // Woken with no job means a stop was requested. A job and a stop together still run
            // the job, which then cancels before its first block.
            if (!hasJob_) return;
            job = job_;
            faults = faults_;
            // Faults are cleared once taken, so they affect only this one job.
            faults_ = {};
            wnd = notifyWnd_;
        }
        {
            // Set before the result is posted, so that its handler finds it.
            std::lock_guard lock(mutex_);
            lastDone_ = job;
        }
        CutFile(job, wnd, &stopRequested_, faults);
        {
            std::lock_guard lock(mutex_);
            hasJob_ = false;
            busy_ = false;
        }
    }
}

int TThreadReplayVideoCapture::CutFile(const CutJob& job, platform::window::Handle notifyWnd,
                                       const std::atomic<bool>* cancel, const CutFaults& faults) {
    // A cancelled job returns its code without posting, since the program is closing.
    auto post = [&](int code) {
        if (code != kCutCancelled) platform::window::postMessage(notifyWnd, WM_CLIPCUTDONE, std::uint32_t(code), 0);
        return code;
    };
    // 1.
    const auto src = platform::drives::toNative(job.SourceFile);
    Fd in;
    if (src) in.fd = ::open(src->c_str(), O_RDONLY | O_CLOEXEC);
    // A path that toNative cannot map counts as a missing source, the same as a failed open.
    if (in.fd < 0) return post(kCutSourceMissing);
    // 2.
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return post(kCutSourceMissing);
    const std::int64_t size = st.st_size;
    // 3.
    const auto dst = platform::drives::toNative(job.DestFile);
    if (!dst) return post(kCutFolderFailed);
    {
        std::error_code ec;
        const fs::path folder = dst->parent_path();
        // Uses the error_code overloads, so a folder that cannot be made gives a result code and
        // not an exception.
        if (!folder.empty() && !fs::is_directory(folder, ec)) {
            fs::create_directories(folder, ec);
            if (!fs::is_directory(folder, ec)) return post(kCutFolderFailed);
        }
    }
    // 4. An existing target is replaced.
    struct stat old{};
    // lstat also sees a dangling symlink at the target, and the link itself is removed, not what
    // it points to.
    if (::lstat(dst->c_str(), &old) == 0 && ::unlink(dst->c_str()) != 0) return post(kCutDeleteFailed);
    // 5. Only the file made here is ever deleted again.
    Fd out;
    // O_EXCL fails if anything appeared at the path since the unlink, so the file that `fail`
    // deletes is always the one opened here.
    out.fd = ::open(dst->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd < 0) return post(kCutCreateFailed);
    auto fail = [&](int code) {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(dst->c_str());
        return post(code);
    };
    // 6.
    if (job.StartPos < 0 || job.StartPos >= size) return fail(kCutStartBeyondEnd);
    // For a 1000-byte source, EndPos -1 or 2000 both become 1000.
    const std::int64_t endPos = (job.EndPos < 0 || job.EndPos >= size) ? size : job.EndPos;
    // 7.
    if (job.HeaderSize > 0) {
        std::vector<char> head(std::size_t(job.HeaderSize));
        // The head is read from offset 0, where a fresh descriptor starts. A headRead fault stands
        // in a count of 0.
        std::int64_t got = faults.headRead ? 0 : readFull(in.fd, head.data(), job.HeaderSize);
        if (got != job.HeaderSize) return fail(kCutHeadRead);
        if ((faults.headWrite ? 0 : writeFull(out.fd, head.data(), got)) != got) return fail(kCutHeadWrite);
    }
    // 8.
    if (::lseek(in.fd, job.StartPos, SEEK_SET) != job.StartPos) return fail(kCutBlockRead);
    std::vector<char> block(kBlock);
    // Cancellation is checked before each block. For a 2.5 MiB range the blocks are 1, 1 and 0.5
    // MiB.
    for (std::int64_t pos = job.StartPos; pos < endPos;) {
        if (faults.eachBlock) faults.eachBlock();
        if (cancel && cancel->load()) return fail(kCutCancelled);
        const std::int64_t want = std::min(kBlock, endPos - pos);
        const std::int64_t got = faults.blockRead ? want - 1 : readFull(in.fd, block.data(), want);
        if (got != want) return fail(kCutBlockRead);
        if ((faults.blockWrite ? 0 : writeFull(out.fd, block.data(), got)) != got) return fail(kCutBlockWrite);
        pos += got;
    }
    // A failing close is treated as a failed write, and the unfinished target is removed.
    if (::close(out.fd) != 0) {
        out.fd = -1;
        ::unlink(dst->c_str());
        return post(kCutBlockWrite);
    }
    out.fd = -1;
    // 9.
    return post(kCutDone);
}

}  // namespace kestrel
