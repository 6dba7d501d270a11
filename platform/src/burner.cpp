// The disc burner over libisofs (images), libburn (drives) and libisoburn
// (sessions on a disc that already holds some). See burner.h.
#include "platform/burner.h"

#include "burner_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// libburn puts itself into a namespace under C++, while libisofs and
// libisoburn name its structures at file scope: all three are read as the C
// declarations they are.
#define DOXYGEN
extern "C" {
#include <libburn/libburn.h>
}
#undef DOXYGEN
namespace burn {
using ::burn_disc_status;
}
#include <libisofs/libisofs.h>
#include <libisoburn/libisoburn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace platform::burner {

namespace threads {

namespace {

// The ids of the process's threads, in order, as one reading of
// /proc/self/task gives them.
std::vector<pid_t> listTasks() {
    std::vector<pid_t> ids;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return ids;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long id = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
    }
    ::closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// How many threads the kernel counts for the process (0 when unknown).
std::size_t threadCount() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    std::size_t n = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %zu", &n) == 1) break;
    std::fclose(f);
    return n;
}

// The ids of this process's threads, in order. A reading of the task folder
// stops early when a thread it is at ends meanwhile, and would leave out the
// threads after it (the one just started among them): a reading counts only
// when the next one agrees with it and the kernel's count holds steady at its
// size.
std::vector<pid_t> taskIds() {
    std::vector<pid_t> last;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::size_t before = threadCount();
        std::vector<pid_t> ids = listTasks();
        if (ids == last && ids.size() == before && threadCount() == before) return ids;
        last = std::move(ids);
    }
    return last;
}

}  // namespace

std::vector<pid_t> startedBy(const std::function<void()>& call) {
    const std::vector<pid_t> before = taskIds();
    call();
    const std::vector<pid_t> after = taskIds();
    std::vector<pid_t> fresh;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
    // Whatever a reading missed, the call did not start its caller.
    std::erase(fresh, static_cast<pid_t>(::gettid()));
    return fresh;
}

bool waitForEnd(const std::vector<pid_t>& tids, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A thread's entry goes once the kernel has let go of the thread,
        // after everything it ran has returned.
        const bool alive = std::any_of(tids.begin(), tids.end(), [](pid_t tid) {
            const std::string path = "/proc/self/task/" + std::to_string(tid);
            return ::access(path.c_str(), F_OK) == 0;
        });
        if (!alive) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace threads

namespace {

std::once_flag g_libraryOnce;
bool g_libraryReady = false;

// libisoburn starts libisofs and libburn; names are UTF-8 whatever the locale.
bool startLibraries() {
    std::call_once(g_libraryOnce, [] {
        char msg[1024] = {};
        if (isoburn_initialize(msg, 0) <= 0) return;
        iso_set_local_charset(const_cast<char*>("UTF-8"), 0);
        // Messages are collected, never printed.
        burn_msgs_set_severities(const_cast<char*>("SORRY"), const_cast<char*>("NEVER"),
                                 const_cast<char*>("burner: "));
        g_libraryReady = true;
    });
    return g_libraryReady;
}

// libburn's refusal of a write while an operation of its own still holds the
// drive ("A drive operation is still going on").
constexpr int kDriveBusyCode = 0x00020102;
// How often such a write is started again, 50 ms apart, before the refusal
// stands (libburn's thread lingers about half a second).
constexpr int kBusyRetries = 100;
// How long a write's thread may take to end once its drive is idle (it
// lingers half a second after a failure) before the write counts as failed
// and its drive and disc are left to it.
constexpr std::chrono::seconds kWriteThreadPatience{30};

// Whether a queued message tells of a failure: SORRY and above, MISHAP
// included (libisofs reports so a file it could not read whole and filled
// with zeros).
bool isFailure(char* severity) {
    static const int sorry = [] {
        int n = 0;
        burn_text_to_sev(const_cast<char*>("SORRY"), &n, 0);
        return n;
    }();
    int n = 0;
    return burn_text_to_sev(severity, &n, 0) > 0 && n >= sorry;
}

// The messages of libisofs, the image maker, carry codes of this range.
constexpr bool fromImageMaker(int code) { return (code & 0xffff0000) == 0x00030000; }

// The newest failure the libraries queued (empty when none); drains the queue.
// Each line into `lines` when given; whether libburn refused a write as busy
// into `driveBusy`; the first failure of the image maker into `imageFault`
// when that is still empty.
std::string drainMessages(std::vector<std::string>* lines = nullptr, bool* driveBusy = nullptr,
                          std::string* imageFault = nullptr) {
    std::string last;
    char text[BURN_MSGS_MESSAGE_LEN];
    char severity[80];
    int code = 0, osErrno = 0;
    while (burn_msgs_obtain(const_cast<char*>("ALL"), &code, text, &osErrno, severity) > 0) {
        std::string line = text;
        if (osErrno) line += std::string(" (") + std::strerror(osErrno) + ")";
        if (lines) lines->push_back(std::string(severity) + ": " + line);
        if (driveBusy && code == kDriveBusyCode) *driveBusy = true;
        if (!isFailure(severity)) continue;
        last = line;
        if (imageFault && imageFault->empty() && fromImageMaker(code)) *imageFault = line;
    }
    return last;
}

// What a write found wrong with the files it read: the first fault, in
// words. Noted on the threads that read the files, read by the write.
class SourceFaults {
public:
    void note(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (first_.empty()) first_ = text;
        failed_ = true;
    }
    bool failed() const { return failed_; }
    std::string first() const {
        std::lock_guard lock(mutex_);
        return first_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        first_.clear();
        failed_ = false;
    }

private:
    mutable std::mutex mutex_;
    std::string first_;
    std::atomic<bool> failed_{false};
};

// A file as the burner took it in.
struct Stamp {
    std::int64_t size = 0;
    timespec mtime{};
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t atime = 0, ctime = 0;
};

Stamp stampOf(const struct stat& st) {
    Stamp s;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.atime = st.st_atime;
    s.ctime = st.st_ctime;
    return s;
}

// How a file's entry differs from what the burner took in: its kind, size or
// modification time; empty when it does not.
std::string changeOf(const Stamp& stamp, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a file any more";
    if (st.st_size != stamp.size)
        return "size changed from " + std::to_string(stamp.size) + " to " + std::to_string(st.st_size) +
               " bytes after it was taken in";
    if (st.st_mtim.tv_sec != stamp.mtime.tv_sec || st.st_mtim.tv_nsec != stamp.mtime.tv_nsec)
        return "modified after it was taken in";
    return {};
}

// The same for the file a name gives now: gone or another file count too.
std::string changeOf(const Stamp& stamp, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string("removed after it was taken in") : std::strerror(errno);
    if (st.st_dev != stamp.device || st.st_ino != stamp.inode) return "replaced after it was taken in";
    return changeOf(stamp, st);
}

// Reads a file as it was when the burner took it in: when opened and again
// once read whole it must have the same size and modification time, and its
// name must still name it. Anything else (a change, a removal, a read error,
// an early end) is noted as the write's fault and ends the reading, so that
// no disc or image passes for whole with a file cut short or filled up.
class StampedReader {
public:
    StampedReader(std::string path, Stamp stamp, std::shared_ptr<SourceFaults> faults)
        : path_(std::move(path)), stamp_(stamp), faults_(std::move(faults)) {}
    ~StampedReader() { close(); }
    StampedReader(const StampedReader&) = delete;
    StampedReader& operator=(const StampedReader&) = delete;

    bool open() {
        close();
        delivered_ = 0;
        endChecked_ = false;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return fault(std::strerror(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fault(std::strerror(errno));
        return unchanged(st);
    }
    // Fills `count` bytes unless the file ends first (0 at its end); -1 once
    // a fault is noted.
    long read(unsigned char* buf, long count) {
        if (fd_ < 0 || failed_) return -1;
        const long want = static_cast<long>(std::min<std::int64_t>(count, stamp_.size - delivered_));
        long got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd_, buf + got, static_cast<size_t>(want - got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fault(std::strerror(errno));
                return -1;
            }
            if (n == 0) {
                fault("ended after " + std::to_string(delivered_ + got) + " of " + std::to_string(stamp_.size) +
                      " bytes");
                return -1;
            }
            got += n;
        }
        delivered_ += got;
        if (delivered_ == stamp_.size && !endChecked_) {
            endChecked_ = true;
            if (!wholeAtTheEnd()) return -1;
        }
        return got;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const Stamp& stamp() const { return stamp_; }
    const std::string& path() const { return path_; }

private:
    bool fault(const std::string& why) {
        faults_->note(path_ + ": " + why);
        failed_ = true;
        return false;
    }
    bool unchanged(const struct stat& st) {
        const std::string why = changeOf(stamp_, st);
        return why.empty() || fault(why);
    }
    // Read whole: the file the reading ended in, and the name, are still the
    // file taken in.
    bool wholeAtTheEnd() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fault(std::strerror(errno));
        if (!unchanged(st)) return false;
        const std::string why = changeOf(stamp_, path_);
        return why.empty() || fault(why);
    }

    std::string path_;
    Stamp stamp_;
    std::shared_ptr<SourceFaults> faults_;
    int fd_ = -1;
    std::int64_t delivered_ = 0;
    bool endChecked_ = false;
    bool failed_ = false;
};

// libisofs's streams as a C++ program may declare them (the library's own
// declaration names a member "class"): the same layout.
struct StreamLayout {
    IsoStreamIface* iface;
    int refcount;
    void* data;
};

StampedReader& readerOf(IsoStream* s) { return *static_cast<StampedReader*>(reinterpret_cast<StreamLayout*>(s)->data); }

// Told apart from every file system of libisofs's own.
constexpr unsigned int kStampedFsId = 0x44565231;

IsoStreamIface stampedStreamClass = {
    1,
    {'u', 's', 'e', 'r'},
    [](IsoStream* s) -> int { return readerOf(s).open() ? ISO_SUCCESS : static_cast<int>(ISO_FILE_ERROR); },
    [](IsoStream* s) -> int {
        readerOf(s).close();
        return ISO_SUCCESS;
    },
    [](IsoStream* s) -> off_t { return readerOf(s).stamp().size; },
    [](IsoStream* s, void* buf, size_t count) -> int {
        const long n = readerOf(s).read(static_cast<unsigned char*>(buf), static_cast<long>(count));
        return n < 0 ? static_cast<int>(ISO_FILE_READ_ERROR) : static_cast<int>(n);
    },
    [](IsoStream*) -> int { return 1; },
    [](IsoStream* s, unsigned int* fs, dev_t* dev, ino_t* ino) {
        *fs = kStampedFsId;
        *dev = readerOf(s).stamp().device;
        *ino = readerOf(s).stamp().inode;
    },
    [](IsoStream* s) { delete &readerOf(s); },
    [](IsoStream*) -> int { return ISO_SUCCESS; },
    nullptr,
    nullptr,
    nullptr,
};

// The first file of the image (its own, not one of an imported session) that
// is no longer what was taken in, as "path: why"; empty when none.
std::string firstChangedSource(IsoImage* image) {
    if (!image) return {};
    std::vector<IsoDir*> folders{iso_image_get_root(image)};
    while (!folders.empty()) {
        IsoDir* dir = folders.back();
        folders.pop_back();
        IsoDirIter* it = nullptr;
        if (iso_dir_get_children(dir, &it) < 0) continue;
        IsoNode* node = nullptr;
        std::string found;
        while (found.empty() && iso_dir_iter_next(it, &node) == 1) {
            if (iso_node_get_type(node) == LIBISO_DIR) {
                folders.push_back(reinterpret_cast<IsoDir*>(node));
            } else if (iso_node_get_type(node) == LIBISO_FILE) {
                IsoStream* stream = iso_file_get_stream(reinterpret_cast<IsoFile*>(node));
                if (!stream || reinterpret_cast<StreamLayout*>(stream)->iface != &stampedStreamClass) continue;
                const StampedReader& r = readerOf(stream);
                const std::string why = changeOf(r.stamp(), r.path());
                if (!why.empty()) found = r.path() + ": " + why;
            }
        }
        iso_dir_iter_free(it);
        if (!found.empty()) return found;
    }
    return {};
}

// A stream of libisofs over a file taken in now; null (with the reason in
// `error`) when it is not a file that can be read.
IsoStream* newStampedStream(const std::string& path, const std::shared_ptr<SourceFaults>& faults, Stamp& stamp,
                            std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a file";
        return nullptr;
    }
    stamp = stampOf(st);
    auto* s = static_cast<StreamLayout*>(std::malloc(sizeof(StreamLayout)));  // libisofs frees it
    if (!s) {
        error = "out of memory";
        return nullptr;
    }
    s->iface = &stampedStreamClass;
    s->refcount = 1;
    s->data = new StampedReader(path, stamp, faults);
    return reinterpret_cast<IsoStream*>(s);
}

// A source of libburn over a file taken in now (an ISO file burnt as it is).
burn_source* newStampedSource(const std::string& path, const Stamp& stamp, const std::shared_ptr<SourceFaults>& faults) {
    struct Data {
        StampedReader reader;
        bool opened = false;
        off_t fixedSize = 0;
    };
    auto* src = static_cast<burn_source*>(std::calloc(1, sizeof(burn_source)));  // libburn frees it
    if (!src) return nullptr;
    src->refcount = 1;
    src->version = 1;
    src->data = new Data{StampedReader(path, stamp, faults)};
    src->read_xt = [](burn_source* s, unsigned char* buf, int size) -> int {
        auto* d = static_cast<Data*>(s->data);
        if (!d->opened) {
            d->opened = true;
            if (!d->reader.open()) return -1;
        }
        return static_cast<int>(d->reader.read(buf, size));
    };
    src->get_size = [](burn_source* s) -> off_t { return static_cast<Data*>(s->data)->reader.stamp().size; };
    src->set_size = [](burn_source* s, off_t size) -> int {
        static_cast<Data*>(s->data)->fixedSize = size;
        return 1;
    };
    src->free_data = [](burn_source* s) { delete static_cast<Data*>(s->data); };
    src->cancel = [](burn_source*) -> int { return 1; };
    return src;
}

std::string isoError(int code) {
    const char* t = iso_error_to_msg(code);
    return t ? t : "image error " + std::to_string(code);
}

// Write options of every image: ISO level 3 (large files whole), Rock Ridge
// and, when asked, Joliet with the long names that Windows reads.
IsoWriteOpts* newWriteOpts(bool joliet) {
    IsoWriteOpts* o = nullptr;
    if (iso_write_opts_new(&o, 1) < 0) return nullptr;
    iso_write_opts_set_iso_level(o, 3);
    iso_write_opts_set_rockridge(o, 1);
    iso_write_opts_set_joliet(o, joliet ? 1 : 0);
    if (joliet) {
        iso_write_opts_set_joliet_longer_paths(o, 1);
        iso_write_opts_set_joliet_long_names(o, 1);
    }
    return o;
}

struct Progress;
std::string imageFault(const Progress& p);

struct Progress {
    // The sources' faults of the image prepared last, or of the ISO file burning.
    std::shared_ptr<SourceFaults> faults = std::make_shared<SourceFaults>();
    std::atomic<std::int64_t> bytes{0};
    std::atomic<int> cacheFill{0};
    std::atomic<std::int64_t> bufferSize{0};
    std::atomic<std::int64_t> bufferFree{0};
    void reset() {
        bytes = 0;
        cacheFill = 0;
    }
};

// What made the image written last not whole: a fault of its sources, else a
// failure the image maker queued (drains the queue). Empty: none.
std::string imageFault(const Progress& p) {
    const std::string queued = drainMessages();
    const std::string fault = p.faults->first();
    return fault.empty() ? queued : fault;
}

// One recorder: a prepared disc image and the writes to it.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual std::string name() const = 0;
    virtual bool canWrite() = 0;
    virtual int maxWriteSpeed() = 0;
    virtual int acceptSpeed(int kbps) = 0;
    virtual int mediumKind() = 0;
    virtual bool discPresent() = 0;
    virtual std::int64_t freeSectors() = 0;
    virtual std::int64_t bufferSize() = 0;
    // The tree of the disc's last session, or null (blank, no disc, error).
    virtual IsoImage* importLastSession(std::string& error) = 0;
    // Makes the image ready for this disc; its size in sectors, < 0 on error.
    virtual std::int64_t prepare(IsoImage* image, bool joliet, std::string& error) = 0;
    virtual void dropPrepared() = 0;
    struct WriteSettings {
        int speed = 0;
        bool opc = true, underrun = true, test = false, finalize = false;
    };
    // On the write thread: the prepared image, or an ISO file as it is (as
    // it was taken in: `stamp`). A fault of their sources fails the write.
    virtual std::string writePrepared(const WriteSettings& s, Progress& p, const std::atomic<bool>& abort) = 0;
    virtual std::string writeFile(const std::string& path, const Stamp& stamp, const WriteSettings& s, Progress& p,
                                  const std::atomic<bool>& abort) = 0;
    // From another thread while a write runs.
    virtual void abortWrite() = 0;
    // Lets the device go until the next command (not while an image is
    // prepared for it).
    virtual void closeDevice() {}
};

// Reads a libisofs image stream; frees it at the end.
struct ImageStream {
    burn_source* src = nullptr;
    ~ImageStream() { close(); }
    void close() {
        if (!src) return;
        if (src->version > 0 && src->cancel) src->cancel(src);
        burn_source_free(src);
        src = nullptr;
    }
    std::int64_t size() const { return src ? src->get_size(src) : 0; }
    long read(unsigned char* buf, long n) {
        return src->read_xt ? src->read_xt(src, buf, static_cast<int>(n)) : src->read(src, buf, static_cast<int>(n));
    }
    int cacheFill() const {
        size_t size = 0, freeBytes = 0;
        if (!src || iso_ring_buffer_get_status(src, &size, &freeBytes) < 0 || size == 0) return 0;
        return static_cast<int>((size - freeBytes) * 100 / size);
    }
};

std::int64_t makeStream(IsoImage* image, bool joliet, std::uint32_t msBlock, ImageStream& out, std::string& error) {
    out.close();
    IsoWriteOpts* o = newWriteOpts(joliet);
    if (!o) {
        error = "out of memory";
        return -1;
    }
    if (msBlock) {
        iso_write_opts_set_appendable(o, 1);
        iso_write_opts_set_ms_block(o, msBlock);
    }
    int r = iso_image_create_burn_source(image, o, &out.src);
    iso_write_opts_free(o);
    if (r < 0) {
        out.src = nullptr;
        error = isoError(r);
        return -1;
    }
    return out.size() / 2048;
}

}  // namespace

// ---------------------------------------------------------------- fake recorder

struct FakeRecorder::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    FakeRecorderConfig config;
    FakeRecorderLog log;
    bool released = false;
    bool aborted = false;
};

FakeRecorder::FakeRecorder(FakeRecorderConfig config) : state(std::make_shared<State>()) {
    state->config = std::move(config);
}
FakeRecorderConfig& FakeRecorder::config() { return state->config; }
FakeRecorderLog FakeRecorder::log() const {
    std::lock_guard lock(state->mutex);
    return state->log;
}
void FakeRecorder::release() {
    std::lock_guard lock(state->mutex);
    state->released = true;
    state->cv.notify_all();
}

namespace {

class FakeBackend final : public Recorder {
public:
    explicit FakeBackend(std::shared_ptr<FakeRecorder::State> s) : s_(std::move(s)) {}
    std::string name() const override { return s_->config.name; }
    bool canWrite() override { return s_->config.writable; }
    int maxWriteSpeed() override { return s_->config.maxSpeed; }
    int acceptSpeed(int kbps) override {
        const auto& c = s_->config;
        if (kbps <= 0 || kbps > c.maxSpeed) kbps = c.maxSpeed;
        if (c.speeds.empty()) return kbps;
        int best = 0;  // the fastest listed speed not above the request, else the slowest
        for (int v : c.speeds)
            if (v <= kbps && v > best) best = v;
        if (!best)
            for (int v : c.speeds)
                if (!best || v < best) best = v;
        return best;
    }
    int mediumKind() override { return s_->config.mediumKind; }
    bool discPresent() override { return s_->config.discPresent; }
    std::int64_t freeSectors() override {
        std::lock_guard lock(s_->mutex);
        return s_->config.discPresent ? std::max<std::int64_t>(0, s_->config.freeSectors - s_->log.bytesWritten / 2048) : 0;
    }
    std::int64_t bufferSize() override { return s_->config.bufferSize; }
    IsoImage* importLastSession(std::string&) override { return nullptr; }
    std::int64_t prepare(IsoImage* image, bool joliet, std::string& error) override {
        return makeStream(image, joliet, 0, stream_, error);
    }
    void dropPrepared() override { stream_.close(); }
    std::string writePrepared(const WriteSettings&, Progress& p, const std::atomic<bool>& abort) override {
        if (!stream_.src) return "no image prepared";
        std::string err = consume([&](unsigned char* b, long n, std::string& e) {
            const std::int64_t left = stream_.size() - p.bytes;  // no short block at the end
            long r = left <= 0 || p.faults->failed() ? 0 : stream_.read(b, static_cast<long>(std::min<std::int64_t>(left, n)));
            // A fault stops the write; the end tells whether the image came whole.
            if (r <= 0) e = imageFault(p);
            if (r == 0 && !e.empty()) r = -1;
            if (r < 0 && e.empty()) e = "the image could not be made";
            p.cacheFill = stream_.cacheFill();
            return r;
        }, p, abort);
        stream_.close();
        return err;
    }
    std::string writeFile(const std::string& path, const Stamp& stamp, const WriteSettings&, Progress& p,
                          const std::atomic<bool>& abort) override {
        StampedReader file(path, stamp, p.faults);
        if (!file.open()) return p.faults->first();
        return consume([&](unsigned char* b, long n, std::string& e) {
            const long r = file.read(b, n);
            if (r < 0) e = p.faults->first();
            return r;
        }, p, abort);
    }
    void abortWrite() override {
        std::lock_guard lock(s_->mutex);
        s_->aborted = true;
        s_->cv.notify_all();
    }

private:
    template <class Read>
    std::string consume(Read read, Progress& p, const std::atomic<bool>& abort) {
        {
            std::lock_guard lock(s_->mutex);
            s_->aborted = false;
            s_->log.lastSessionHead.clear();
        }
        const std::int64_t capacity = freeSectors() * 2048;
        std::vector<unsigned char> buf(64 * 1024);
        std::int64_t written = 0;
        std::string error;
        p.bufferSize = s_->config.bufferSize;
        for (;;) {
            if (abort) return "write aborted";
            long n = read(buf.data(), static_cast<long>(buf.size()), error);
            if (n < 0) return error.empty() ? "read error" : error;
            if (n == 0) break;
            std::unique_lock lock(s_->mutex);
            if (!s_->config.discPresent) return "no disc in the recorder";
            if (s_->config.failAtByte >= 0 && written + n > s_->config.failAtByte) {
                s_->log.bytesWritten += s_->config.failAtByte - written;
                p.bytes = s_->config.failAtByte;
                return s_->config.failText;
            }
            if (written + n > capacity) return "the disc is full";
            if (s_->log.lastSessionHead.size() < 65536)
                s_->log.lastSessionHead.insert(s_->log.lastSessionHead.end(), buf.begin(),
                                               buf.begin() + std::min<long>(n, 65536 - s_->log.lastSessionHead.size()));
            written += n;
            s_->log.bytesWritten += n;
            p.bytes = written;
            p.bufferFree = s_->config.bufferSize / 2;
            if (s_->config.holdWrites) {
                s_->cv.wait(lock, [&] { return s_->released || s_->aborted; });
                if (s_->aborted) return "write aborted";
            }
        }
        std::lock_guard lock(s_->mutex);
        ++s_->log.sessions;
        return {};
    }

    std::shared_ptr<FakeRecorder::State> s_;
    ImageStream stream_;
};

// ---------------------------------------------------------------- real recorder

int kindOfProfile(int profile) {
    switch (profile) {
    case 0x08: return 0;                         // CD-ROM
    case 0x09: return 1;                         // CD-R
    case 0x0a: return 2;                         // CD-RW
    case 0x10: return 4;                         // DVD-ROM
    case 0x11: case 0x15: case 0x16: return 5;   // DVD-R
    case 0x13: case 0x14: return 6;              // DVD-RW
    case 0x1b: case 0x2b: return 7;              // DVD+R
    case 0x1a: case 0x2a: return 8;              // DVD+RW
    case 0x12: return 9;                         // DVD-RAM
    case 0x40: case 0x41: case 0x42: case 0x43: return 10;  // BD
    case 0xffff: return 8;                       // a file: rewritable, DVD-sized speeds
    default: return 3;                           // unknown or no medium: CD texts
    }
}

class RealBackend final : public Recorder {
public:
    explicit RealBackend(std::string address) : address_(std::move(address)) {}
    ~RealBackend() override {
        dropPrepared();
        release();
    }
    std::string name() const override { return address_; }
    bool canWrite() override {
        burn_drive* d = drive();
        if (!d) return false;
        // A drive libburn may only read from (role 4), or a pseudo-drive's
        // file (its folder, while there is none) that may not be written.
        if (burn_drive_get_drive_role(d) == 4) return false;
        if (address_.rfind("stdio:", 0) == 0) {
            const std::filesystem::path file(address_.substr(6));
            std::error_code ec;
            const bool exists = std::filesystem::exists(file, ec);
            const std::filesystem::path target = exists || !file.has_parent_path() ? file : file.parent_path();
            if (::access(target.empty() ? "." : target.c_str(), W_OK) != 0) return false;
        }
        auto st = isoburn_disc_get_status(d);
        return st == BURN_DISC_BLANK || st == BURN_DISC_APPENDABLE;
    }
    int maxWriteSpeed() override {
        burn_drive* d = drive();
        return d ? burn_drive_get_write_speed(d) : 0;
    }
    int acceptSpeed(int kbps) override {
        burn_drive* d = drive();
        if (!d) return 0;
        burn_speed_descriptor* best = nullptr;
        if (burn_drive_get_best_speed(d, kbps <= 0 ? 0 : kbps, &best, 2) > 0 && best && best->write_speed > 0)
            return best->write_speed;
        int max = burn_drive_get_write_speed(d);
        return (kbps <= 0 || kbps > max) ? max : kbps;
    }
    int mediumKind() override {
        burn_drive* d = drive();
        int pno = 0;
        char pname[80] = {};
        if (!d || burn_disc_get_profile(d, &pno, pname) <= 0) return 3;
        return kindOfProfile(pno);
    }
    bool discPresent() override {
        burn_drive* d = drive();
        if (!d) return false;
        auto st = isoburn_disc_get_status(d);
        return st == BURN_DISC_BLANK || st == BURN_DISC_APPENDABLE || st == BURN_DISC_FULL;
    }
    std::int64_t freeSectors() override {
        burn_drive* d = drive();
        return d ? isoburn_disc_available_space(d, nullptr) / 2048 : 0;
    }
    std::int64_t bufferSize() override {
        burn_drive* d = drive();
        if (!d) return 0;
        burn_progress p{};
        burn_drive_get_status(d, &p);
        return p.buffer_capacity;
    }
    IsoImage* importLastSession(std::string& error) override {
        burn_drive* d = drive();
        if (!d || isoburn_disc_get_status(d) != BURN_DISC_APPENDABLE) return nullptr;
        isoburn_read_opts* ro = nullptr;
        isoburn_ropt_new(&ro, 0);
        isoburn_ropt_set_extensions(ro, isoburn_ropt_noiso1999 | isoburn_ropt_noaaip | isoburn_ropt_noacl |
                                            isoburn_ropt_noea);
        isoburn_ropt_set_input_charset(ro, const_cast<char*>("UTF-8"));
        IsoImage* image = nullptr;
        int r = isoburn_read_image(d, ro, &image);
        isoburn_ropt_destroy(&ro, 0);
        if (r <= 0) {
            error = drainMessages();
            return nullptr;
        }
        return image;  // one reference for the caller; the drive keeps its own
    }
    std::int64_t prepare(IsoImage* image, bool joliet, std::string& error) override {
        dropPrepared();
        burn_drive* d = drive();
        if (!d) {
            error = "the recorder cannot be opened";
            return -1;
        }
        // An image that was not read from this disc is attached for writing.
        if (image != attachedImage(d)) {
            iso_image_ref(image);
            isoburn_attach_image(d, image);
        }
        isoburn_imgen_opts* o = nullptr;
        isoburn_igopt_new(&o, 0);
        isoburn_igopt_set_level(o, 3);
        isoburn_igopt_set_extensions(o, isoburn_igopt_rockridge | (joliet ? isoburn_igopt_joliet : 0));
        if (joliet)
            isoburn_igopt_set_relaxed(o, isoburn_igopt_joliet_longer_paths | isoburn_igopt_joliet_long_names);
        int r = isoburn_prepare_disc(d, &disc_, o);
        isoburn_igopt_destroy(&o, 0);
        if (r <= 0) {
            disc_ = nullptr;
            error = drainMessages();
            if (error.empty()) error = "the image cannot be made for this disc";
            return -1;
        }
        return burn_disc_get_sectors(disc_);
    }
    void dropPrepared() override {
        if (!disc_) return;
        isoburn_cancel_prepared_write(drive_, nullptr, 0);
        burn_disc_free(disc_);
        disc_ = nullptr;
    }
    std::string writePrepared(const WriteSettings& s, Progress& p, const std::atomic<bool>& abort) override {
        if (!disc_) return "no image prepared";
        std::string err = run(disc_, s, p, abort, true);
        if (!writerLingers_) burn_disc_free(disc_);
        disc_ = nullptr;
        release();  // the medium is read afresh by the next command
        return err;
    }
    std::string writeFile(const std::string& path, const Stamp& stamp, const WriteSettings& s, Progress& p,
                          const std::atomic<bool>& abort) override {
        if (!drive()) return "the recorder cannot be opened";
        // libburn's own file source fills a file that ends early with zeros.
        burn_source* src = newStampedSource(path, stamp, p.faults);
        if (!src) return "out of memory";
        burn_disc* disc = burn_disc_create();
        burn_session* session = burn_session_create();
        burn_track* track = burn_track_create();
        burn_track_define_data(track, 0, 0, 1, BURN_MODE1);
        std::string err;
        if (burn_track_set_source(track, src) != BURN_SOURCE_OK) err = path + ": cannot be read";
        burn_source_free(src);
        burn_session_add_track(session, track, BURN_POS_END);
        burn_disc_add_session(disc, session, BURN_POS_END);
        if (err.empty()) err = run(disc, s, p, abort, false);
        if (writerLingers_) return err;  // still the write thread's
        burn_track_free(track);
        burn_session_free(session);
        burn_disc_free(disc);
        release();
        return err;
    }
    // The write's own loop cancels the drive once it sees the abort flag:
    // the drive belongs to the writing thread, which also releases it.
    void abortWrite() override {}
    void closeDevice() override {
        if (!disc_) release();
    }

private:
    burn_drive* drive() {
        if (drive_) return drive_;
        burn_drive_info* info = nullptr;
        if (isoburn_drive_aquire(&info, const_cast<char*>(address_.c_str()), 1) <= 0 || !info) {
            drainMessages();
            return nullptr;
        }
        info_ = info;
        drive_ = info[0].drive;
        return drive_;
    }
    void release() {
        if (!drive_ || writerLingers_) return;
        isoburn_drive_release(drive_, 0);
        burn_drive_info_free(info_);
        drive_ = nullptr;
        info_ = nullptr;
    }
    // The attached image without keeping a reference.
    static IsoImage* attachedImage(burn_drive* d) {
        IsoImage* img = isoburn_get_attached_image(d);
        if (img) iso_image_unref(img);
        return img;
    }
    std::string run(burn_disc* disc, const WriteSettings& s, Progress& p, const std::atomic<bool>& abort, bool iso) {
        burn_write_opts* o = burn_write_opts_new(drive_);
        burn_write_opts_set_perform_opc(o, s.opc);
        burn_write_opts_set_underrun_proof(o, s.underrun);
        burn_write_opts_set_simulate(o, s.test);
        // Rewritable media (and files) take sessions without the disc's own
        // multi-session mode: libisoburn keeps their table itself.
        burn_multi_caps* caps = nullptr;
        bool multi = !s.finalize;
        if (burn_disc_get_multi_caps(drive_, BURN_WRITE_NONE, &caps, 0) > 0 && caps) {
            if (!caps->multi_session) multi = false;
            burn_disc_free_multi_caps(&caps);
        }
        burn_write_opts_set_multi(o, multi);
        burn_drive_set_speed(drive_, 0, s.speed);
        char reasons[BURN_REASONS_LEN] = {};
        if (burn_write_opts_auto_write_type(o, disc, reasons, 0) == BURN_WRITE_NONE) {
            burn_write_opts_free(o);
            if (iso) isoburn_cancel_prepared_write(drive_, nullptr, 0);
            return std::string("the disc cannot take this write: ") + reasons;
        }
        // libburn refuses a write as busy while a thread of its own still
        // holds the drive (a drive scan's, or a write's of another burner
        // still ending): such a write is started again once that thread has
        // ended. A refusal leaves the drive idle at once and starts no thread.
        std::string refused, makerFault;
        std::vector<pid_t> writers;  // the write's thread, started by the call that starts the write
        for (int tries = 0;; ++tries) {
            // An abort that came before the write began starts nothing.
            if (abort) {
                burn_write_opts_free(o);
                if (iso) isoburn_cancel_prepared_write(drive_, nullptr, 0);
                return "write aborted";
            }
            // What the write reports starts here; what the image's maker
            // reported since the image was prepared is kept.
            drainMessages(nullptr, nullptr, &makerFault);
            const auto started = threads::startedBy([&] {
                if (iso) isoburn_disc_write(o, disc);
                else burn_disc_write(o, disc);
            });
            writers.insert(writers.end(), started.begin(), started.end());
            bool busy = false;
            refused.clear();
            if (burn_drive_get_status(drive_, nullptr) == BURN_DRIVE_IDLE)
                refused = drainMessages(nullptr, &busy, &makerFault);
            if (!busy || tries == kBusyRetries) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        burn_write_opts_free(o);
        burn_progress prog{};
        bool cancelled = false;
        while (burn_drive_get_status(drive_, &prog) != BURN_DRIVE_IDLE) {
            // Asked again on every poll: the write's own thread clears the
            // drive's cancel as it starts, so one sent while the write is
            // still being spawned is lost and the write would run to its end.
            // The image's maker is stopped by that thread once it sees the
            // cancel, never from here: two stops at once would both join the
            // maker's thread.
            // A source found not whole stops the write as well.
            if (abort || p.faults->failed()) {
                burn_drive_cancel(drive_);
                cancelled = true;
            }
            p.bytes = static_cast<std::int64_t>(prog.sector) * 2048;
            p.bufferSize = prog.buffer_capacity;
            p.bufferFree = prog.buffer_available;
            if (iso) {
                int size = 0, freeBytes = 0;
                char* status = nullptr;
                if (isoburn_get_fifo_status(drive_, &size, &freeBytes, &status) >= 0 && size > 0)
                    p.cacheFill = (size - freeBytes) * 100 / size;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // libburn reports by polling
        }
        // libburn reports the drive idle while the write's thread is still
        // ending the write: it then frees the drive's write buffer (which
        // activating the session sets up afresh) and queues the write's last
        // complaints (a failed one's half a second later). Nothing touches
        // the drive or reads the result before that thread has gone; if it
        // never goes, the drive and the disc stay its own.
        if (!threads::waitForEnd(writers, kWriteThreadPatience)) {
            writerLingers_ = true;
            return "the recorder's write did not end";
        }
        // A write the drive refused (busy, unsuitable medium) never runs and
        // leaves "wrote well" as it was: its complaint tells.
        std::string err = drainMessages(nullptr, nullptr, &makerFault);
        if (err.empty()) err = refused;
        // A file the image's maker could not read whole, or read otherwise
        // than it was taken in, fails the write before its session counts.
        std::string fault = p.faults->first();
        if (fault.empty()) fault = makerFault;
        bool ok = burn_drive_wrote_well(drive_) && !cancelled && err.empty() && fault.empty();
        if (!ok && iso) isoburn_cancel_prepared_write(drive_, nullptr, 0);
        // The last poll may have come before the end: a whole write is whole.
        if (ok) p.bytes = static_cast<std::int64_t>(burn_disc_get_sectors(disc)) * 2048;
        if (ok && iso) {
            isoburn_activate_session(drive_);
            isoburn_sync_after_write(drive_, drive_, 0);
        }
        if (ok) return {};
        if (!fault.empty()) return fault;
        if (cancelled || abort) return "write aborted";
        return err.empty() ? "the write failed" : err;
    }

    std::string address_;
    burn_drive_info* info_ = nullptr;
    burn_drive* drive_ = nullptr;
    burn_disc* disc_ = nullptr;
    bool writerLingers_ = false;  // a write's thread outlived the wait for it: the drive stays its own
};

std::vector<std::string> splitSetting(const char* v) {
    std::vector<std::string> out;
    if (!v) return out;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ';'))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

void countTree(IsoDir* dir, int& files, int& folders) {
    IsoDirIter* it = nullptr;
    if (iso_dir_get_children(dir, &it) < 0) return;
    IsoNode* node = nullptr;
    while (iso_dir_iter_next(it, &node) == 1) {
        if (iso_node_get_type(node) == LIBISO_DIR) {
            ++folders;
            countTree(reinterpret_cast<IsoDir*>(node), files, folders);
        } else {
            ++files;
        }
    }
    iso_dir_iter_free(it);
}

std::string formatThousands(std::int64_t v) {
    std::string s = std::to_string(v), out;
    int n = 0;
    for (auto i = s.rbegin(); i != s.rend(); ++i) {
        if (n && n % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *i);
        ++n;
    }
    return out;
}

}  // namespace

std::string speedText(int kbps, int mediumKind) {
    char buf[64];
    if (mediumKind < 4) std::snprintf(buf, sizeof buf, "%.0fX ", kbps / 176.4);
    else std::snprintf(buf, sizeof buf, "%.1fX ", kbps / 1385.0);
    return std::string(buf) + "(" + formatThousands(kbps) + " KB/s)";
}

// ---------------------------------------------------------------- the burner

struct Burner::Impl {
    Options options;
    Poster poster;
    bool layerReady = false;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Recorder>> recorders;
    Recorder* selected = nullptr;
    int speed = 0;

    IsoImage* image = nullptr;
    std::int64_t sectors = 0;
    Purpose prepared = Purpose::disc;
    bool isPrepared = false;
    bool imported = false;     // the image holds the disc's last session, read through the open device
    bool closeQueued = false;  // the device is let go once the owner's handler has returned
    ImageStream isoStream;
    std::string error;

    std::thread writer;
    std::atomic<bool> running{false};
    std::atomic<bool> abortFlag{false};
    Progress progress;
    std::mutex doneMutex;
    std::condition_variable doneCv;

    // An event posted to the owner is dropped when the Burner has gone meanwhile.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    void post(std::function<void()> fn) {
        if (!poster) return fn();
        poster([token = std::weak_ptr<int>(alive), fn = std::move(fn)] {
            if (!token.expired()) fn();
        });
    }
    void freeImage() {
        isoStream.close();
        if (selected && isPrepared && prepared == Purpose::disc) selected->dropPrepared();
        isPrepared = false;
        sectors = 0;
        if (image) iso_image_unref(image);
        image = nullptr;
        imported = false;
    }
    // After a command, with CloseDeviceAfterCommand: the recorder's device is
    // closed, so that the tray stays free and the next command reads the
    // medium afresh. Through the poster, so that the commands of one handler
    // (the speed list asks many) share one opening; not while a write runs
    // or an image is imported from the disc or prepared for it.
    void afterCommand(const bool& closeFlag) {
        if (!closeFlag || closeQueued) return;
        closeQueued = true;
        post([this, &closeFlag] {
            closeQueued = false;
            if (closeFlag && selected && !running && !imported && !(isPrepared && prepared == Purpose::disc))
                selected->closeDevice();
        });
    }
    IsoDir* folder(const std::string& path, bool create) {
        if (!image) return nullptr;
        IsoDir* dir = iso_image_get_root(image);
        for (const auto& name : splitPath(path)) {
            IsoNode* node = nullptr;
            if (iso_dir_get_node(dir, name.c_str(), &node) == 1) {
                if (iso_node_get_type(node) != LIBISO_DIR) return nullptr;
                dir = reinterpret_cast<IsoDir*>(node);
            } else if (!create || iso_tree_add_new_dir(dir, name.c_str(), &dir) < 0) {
                return nullptr;
            }
        }
        return dir;
    }
};

Burner::Burner(Options options) : d(std::make_unique<Impl>()) {
    d->options = std::move(options);
    startLibraries();
}

Burner::~Burner() {
    abort();
    waitForWrite();
    d->freeImage();
    d->selected = nullptr;
    d->recorders.clear();
}

void Burner::setPoster(Poster poster) { d->poster = std::move(poster); }

void Burner::debugMessage(const std::string& text, int kind) {
    d->post([this, text, kind] {
        if (OnDebugMessage) OnDebugMessage(text, kind);
    });
}

bool Burner::initialize() {
    d->recorders.clear();
    d->names.clear();
    d->selected = nullptr;
    if (!d->options.fakes.empty()) {
        for (auto& f : d->options.fakes) d->recorders.push_back(std::make_unique<FakeBackend>(f->state));
    } else {
        if (!startLibraries()) return d->layerReady = false;
        std::vector<std::string> addresses;
        if (d->options.scanDrives) {
            burn_drive_info* infos = nullptr;
            unsigned int count = 0;
            // The scan runs on a thread of libburn's and fills these two when
            // asked again after it ended: until then every drive counts as busy.
            int scanned = 0;
            while ((scanned = burn_drive_scan(&infos, &count)) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (scanned > 0) {
                // The scan leaves every drive open and locked: only the
                // addresses are kept, each drive is opened again when used.
                for (unsigned i = 0; i < count; ++i) {
                    char adr[BURN_DRIVE_ADR_LEN] = {};
                    if (burn_drive_get_adr(&infos[i], adr) > 0) addresses.push_back(adr);
                    burn_drive_info_forget(&infos[i], 0);
                }
                burn_drive_info_free(infos);
            }
            drainMessages();
        }
        for (const auto& a : splitSetting(std::getenv("DVR_RECORDERS"))) addresses.push_back(a);
        for (const auto& a : d->options.pseudoDrives) addresses.push_back(a);
        for (const auto& a : addresses) d->recorders.push_back(std::make_unique<RealBackend>(a));
    }
    for (auto& r : d->recorders) d->names.push_back(r->name());
    return d->layerReady = true;
}

bool Burner::ASPIInitialized() const { return d->layerReady; }
std::vector<std::string> Burner::recorders() const { return d->names; }

bool Burner::selectRecorder(const std::string& name) {
    if (d->running) return false;
    for (auto& r : d->recorders)
        if (r->name() == name) {
            if (d->selected && d->selected != r.get()) d->freeImage();
            d->selected = r.get();
            return true;
        }
    return false;
}

std::string Burner::recorderName() const { return d->selected ? d->selected->name() : std::string(); }
std::string Burner::driveLetter() const { return {}; }
bool Burner::canWrite() {
    const bool r = d->selected && !d->running && d->selected->canWrite();
    d->afterCommand(CloseDeviceAfterCommand);
    return r;
}
int Burner::maxWriteSpeed() {
    const int r = d->selected && !d->running ? d->selected->maxWriteSpeed() : 0;
    d->afterCommand(CloseDeviceAfterCommand);
    return r;
}
void Burner::setWriteSpeed(int kbps) {
    d->speed = d->selected && !d->running ? d->selected->acceptSpeed(kbps) : 0;
    d->afterCommand(CloseDeviceAfterCommand);
}
int Burner::writeSpeed() const { return d->speed; }
int Burner::mediumKind() {
    const int r = d->selected && !d->running ? d->selected->mediumKind() : 0;
    d->afterCommand(CloseDeviceAfterCommand);
    return r;
}
bool Burner::discPresent() {
    const bool r = d->selected && !d->running && d->selected->discPresent();
    d->afterCommand(CloseDeviceAfterCommand);
    return r;
}
std::int64_t Burner::freeSectors() {
    const std::int64_t r = d->selected && !d->running ? d->selected->freeSectors() : 0;
    d->afterCommand(CloseDeviceAfterCommand);
    return r;
}

void Burner::clearImage(int, int) {
    if (d->running) return;  // the running write owns the image until its end
    d->freeImage();
    d->afterCommand(CloseDeviceAfterCommand);
    iso_image_new(IdVolume.empty() ? "CDROM" : IdVolume.c_str(), &d->image);
    d->error.clear();
}

bool Burner::importLastSession() {
    if (d->running || !d->selected) return false;
    std::string err;
    IsoImage* imported = d->selected->importLastSession(err);
    if (!imported) {
        if (!err.empty()) {
            d->error = err;
            debugMessage("import: " + err);
        }
        d->afterCommand(CloseDeviceAfterCommand);
        return false;
    }
    d->freeImage();
    d->image = imported;
    d->imported = true;
    return true;
}

bool Burner::createFolder(const std::string& path) {
    if (d->running) return false;
    if (!d->image) clearImage();
    return d->folder(path, true) != nullptr;
}

bool Burner::insertFile(const std::string& folderPath, const std::string& path) {
    if (d->running) return false;
    if (!d->image) clearImage();
    IsoDir* dir = d->folder(folderPath, true);
    if (!dir) {
        d->error = folderPath + ": not a folder of the image";
        return false;
    }
    std::string name = std::filesystem::path(path).filename().string();
    IsoNode* old = nullptr;
    if (iso_dir_get_node(dir, name.c_str(), &old) == 1 && iso_node_get_type(old) == LIBISO_DIR) {
        d->error = name + ": a folder of that name is in the image";
        return false;
    }
    // The file is taken in as it is now: its contents are read when the
    // image is written, and must then be what they are now. libisofs reads
    // from the root: a relative path is made whole.
    std::error_code ec;
    const std::string whole = std::filesystem::absolute(path, ec).string();
    Stamp stamp;
    std::string error;
    IsoStream* stream = newStampedStream(ec ? path : whole, d->progress.faults, stamp, error);
    if (!stream) {
        d->error = error;
        debugMessage(d->error);
        return false;
    }
    // A file of the same name (from an earlier session) is replaced by the new one.
    if (old) iso_node_remove(old);
    IsoFile* file = nullptr;
    int r = iso_image_add_new_file(d->image, dir, name.c_str(), stream, &file);
    if (r < 0) {
        iso_stream_unref(stream);
        d->error = path + ": " + isoError(r);
        debugMessage(d->error);
        return false;
    }
    auto* node = reinterpret_cast<IsoNode*>(file);
    iso_node_set_permissions(node, stamp.mode & 07777);
    iso_node_set_uid(node, stamp.uid);
    iso_node_set_gid(node, stamp.gid);
    iso_node_set_atime(node, stamp.atime);
    iso_node_set_mtime(node, stamp.mtime.tv_sec);
    iso_node_set_ctime(node, stamp.ctime);
    return true;
}

int Burner::fileCount() const {
    int files = 0, folders = 0;
    if (d->image) countTree(iso_image_get_root(d->image), files, folders);
    return files;
}

int Burner::folderCount() const {
    int files = 0, folders = 0;
    if (d->image) countTree(iso_image_get_root(d->image), files, folders);
    return folders;
}

bool Burner::prepareImage(Purpose purpose) {
    if (d->running) return false;
    if (!d->image) clearImage();
    d->isoStream.close();
    if (d->selected && d->isPrepared && d->prepared == Purpose::disc) d->selected->dropPrepared();
    d->isPrepared = false;
    // The image's files are read from here on (its maker fills its buffer at
    // once): what they and the maker report from now on is this image's.
    drainMessages();
    d->progress.faults->clear();
    if (!IdVolume.empty()) iso_image_set_volume_id(d->image, IdVolume.c_str());
    std::int64_t sectors = -1;
    std::string err;
    if (purpose == Purpose::isoFile) sectors = makeStream(d->image, JolietFileSystem, 0, d->isoStream, err);
    else if (d->selected) sectors = d->selected->prepare(d->image, JolietFileSystem, err);
    else err = "no recorder selected";
    if (sectors < 0) {
        d->error = err;
        d->sectors = 0;
        d->afterCommand(CloseDeviceAfterCommand);
        return false;
    }
    d->sectors = sectors;
    d->prepared = purpose;
    d->isPrepared = true;
    return true;
}

std::int64_t Burner::imageSectors() const { return d->sectors; }
std::string Burner::lastError() const { return d->error; }
bool Burner::writing() const { return d->running; }

void Burner::abort() {
    if (!d->running) return;
    d->abortFlag = true;
    if (d->selected) d->selected->abortWrite();
}

void Burner::waitForWrite() {
    if (d->writer.joinable()) d->writer.join();
}

namespace {

// Writes an ISO stream into a temporary file beside the target and renames it
// when whole; on any failure the temporary file goes.
std::string saveStream(ImageStream& stream, const std::string& target, Progress& p, const std::atomic<bool>& abort) {
    // Made like any new file, so that the umask decides its permissions
    // (asking the process for its umask would change it for every thread a
    // moment), under a name no other file has.
    const std::filesystem::path t(target);
    const std::filesystem::path folder = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%d.%u.%d", static_cast<int>(::getpid()), serial++, attempt);
        tmp = (folder / ("." + t.filename().string() + tag)).string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return target + ": " + std::strerror(errno);
    std::string error;
    // Small enough to stay in the processor cache between the two copies.
    std::vector<unsigned char> buf(32 * 1024);
    const std::int64_t total = stream.size();
    for (;;) {
        if (abort) {
            error = "write aborted";
            break;
        }
        // libisofs hands out no short block at the end: ask for what is left.
        const std::int64_t left = total - p.bytes;
        // A source found not whole ends the save at once.
        long n = left <= 0 || p.faults->failed()
                     ? 0
                     : stream.read(buf.data(), static_cast<long>(std::min<std::int64_t>(left, buf.size())));
        if (n <= 0) {
            // At the end, too: the image is whole only when none of its
            // files was cut short or filled up.
            error = imageFault(p);
            if (n < 0 && error.empty()) error = "the image could not be made";
            break;
        }
        p.cacheFill = stream.cacheFill();
        long off = 0;
        while (off < n) {
            ssize_t w = ::write(fd, buf.data() + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = target + ": " + std::strerror(w < 0 ? errno : ENOSPC);
                break;
            }
            off += w;
        }
        if (!error.empty()) break;
        p.bytes += n;
    }
    if (error.empty() && ::fsync(fd) != 0) error = target + ": " + std::strerror(errno);
    if (::close(fd) != 0 && error.empty()) error = target + ": " + std::strerror(errno);
    if (error.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) error = target + ": " + std::strerror(errno);
    if (!error.empty()) ::unlink(tmp.c_str());
    stream.close();
    return error;
}

}  // namespace

bool Burner::saveAsISOFile(const std::string& fileName) {
    if (d->running || !d->isPrepared || d->prepared != Purpose::isoFile || !d->isoStream.src) return false;
    if (d->writer.joinable()) d->writer.join();
    ISOFileName = fileName;
    d->running = true;
    d->abortFlag = false;
    d->progress.reset();
    d->isPrepared = false;
    d->writer = std::thread([this, fileName] {
        std::string err = saveStream(d->isoStream, fileName, d->progress, d->abortFlag);
        d->running = false;
        d->post([this, err] {
            if (OnWriteDone) OnWriteDone(err);
        });
    });
    return true;
}

bool Burner::writeToDisc() {
    if (d->running || !d->isPrepared || d->prepared != Purpose::disc || !d->selected) return false;
    if (d->writer.joinable()) d->writer.join();
    // The recorder and the disk cleaner go on while the user is asked to
    // start: every file is looked at again now, before the disc is touched,
    // so that a file changed or gone meanwhile costs no write-once disc.
    std::string changed = d->progress.faults->first();
    if (changed.empty()) changed = firstChangedSource(d->image);
    if (!changed.empty()) {
        d->selected->dropPrepared();
        d->isPrepared = false;
        d->error = changed;
        d->afterCommand(CloseDeviceAfterCommand);
        return false;
    }
    Recorder::WriteSettings s{d->speed, PerformOPC, UnderrunProtection, TestWrite, FinalizeDisc};
    d->running = true;
    d->abortFlag = false;
    d->progress.reset();
    d->isPrepared = false;
    Recorder* rec = d->selected;
    d->writer = std::thread([this, rec, s] {
        std::string err = rec->writePrepared(s, d->progress, d->abortFlag);
        if (err.empty() && FinalizeDisc)
            d->post([this] {
                if (OnFinalizingTrack) OnFinalizingTrack();
            });
        d->running = false;
        d->post([this, err] {
            if (OnWriteDone) OnWriteDone(err);
        });
    });
    return true;
}

bool Burner::burnISOFile(const std::string& fileName) {
    if (d->running || !d->selected) return false;
    // Burnt as it is now: a change while it burns fails the burn.
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) {
        d->error = fileName + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        d->error = fileName + ": not a file";
        return false;
    }
    const Stamp stamp = stampOf(st);
    if (d->writer.joinable()) d->writer.join();
    d->freeImage();
    d->progress.faults->clear();
    d->sectors = static_cast<std::int64_t>((stamp.size + 2047) / 2048);
    Recorder::WriteSettings s{d->speed, PerformOPC, UnderrunProtection, TestWrite, FinalizeDisc};
    d->running = true;
    d->abortFlag = false;
    d->progress.reset();
    Recorder* rec = d->selected;
    d->writer = std::thread([this, rec, s, fileName, stamp] {
        std::string err = rec->writeFile(fileName, stamp, s, d->progress, d->abortFlag);
        d->running = false;
        d->post([this, err] {
            if (OnWriteDone) OnWriteDone(err);
        });
    });
    return true;
}

std::int64_t Burner::deviceBufferSize() {
    if (d->running) return d->progress.bufferSize;
    const std::int64_t r = d->selected ? d->selected->bufferSize() : 0;
    d->afterCommand(CloseDeviceAfterCommand);
    return r;
}
std::int64_t Burner::deviceFreeBufferSize() { return d->running ? d->progress.bufferFree.load() : deviceBufferSize(); }
std::int64_t Burner::bytesWritten() const { return d->progress.bytes; }
int Burner::cacheFillPercent() const { return d->progress.cacheFill; }
bool Burner::Erasing() const { return false; }
int Burner::eraseProgress() const { return 0; }

}  // namespace platform::burner
