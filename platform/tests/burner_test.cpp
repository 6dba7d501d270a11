// The burner: images read back by xorriso and isoinfo, sessions on a
// pseudo-drive, and the fake recorder's speeds, failures and held writes.
#include "platform/burner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "burner_threads.h"

namespace fs = std::filesystem;
using namespace platform::burner;

namespace {

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

// The lines of a listing that are paths, quotes removed.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') line = line.substr(1, line.size() - 2);
        if (!line.empty() && line[0] == '/') out.insert(line);
    }
    return out;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

void writeFile(const fs::path& p, std::size_t size, unsigned seed) {
    fs::create_directories(p.parent_path());
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary) << data;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool sameFile(const fs::path& a, const fs::path& b) {
    int st = 0;
    run("cmp " + quote(a) + " " + quote(b), &st);
    return st == 0;
}

// Waits until `done` holds, at most two minutes of real time (a write on a
// loaded machine); false when it never did.
template <class F>
bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The write-done event, waited for where it is raised.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> results;
    void attach(Burner& b) {
        b.OnWriteDone = [this](const std::string& e) {
            std::lock_guard lock(m);
            results.push_back(e);
            cv.notify_all();
        };
    }
    // The nth result; a failure when it has not come within two minutes.
    std::string wait(std::size_t n = 1) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::minutes(2), [&] { return results.size() >= n; })) {
            ADD_FAILURE() << "no write-done event " << n;
            return "(no write-done event)";
        }
        return results[n - 1];
    }
};

// A burner on one fake recorder, selected, with its write-done events.
struct OnFake {
    std::shared_ptr<FakeRecorder> fake;
    Done done;  // outlives the burner, whose end may still report
    Burner b;
    bool ready = false;
    explicit OnFake(const FakeRecorderConfig& cfg) : fake(std::make_shared<FakeRecorder>(cfg)), b(with(fake)) {
        done.attach(b);
        ready = b.initialize() && b.selectRecorder(cfg.name);
    }
    static Options with(const std::shared_ptr<FakeRecorder>& fake) {
        Options o;
        o.fakes = {fake};
        return o;
    }
};

class BurnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / ("burner-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        src = dir / "src";
        writeFile(src / "4" / "CC" / "3-0-20080115101500.MPG", 300000, 1);
        writeFile(src / "4" / "AC" / "3-1-20080115103000.MPG", 150001, 2);
        writeFile(src / "1" / "PB" / "0-2-20080115101510.BMP", 304182, 3);
        writeFile(src / "other" / "说明.txt", 17, 4);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The dialog's tree: root files in the disc's root, folders under a
    // folder named as the root.
    void buildTree(Burner& b) {
        b.IdVolume = "20261215";
        b.clearImage();
        ASSERT_TRUE(b.insertFile("\\", (src / "4" / "CC" / "3-0-20080115101500.MPG").string()));
        ASSERT_TRUE(b.createFolder("\\20261215\\新建文件夹"));
        ASSERT_TRUE(b.insertFile("\\20261215\\新建文件夹", (src / "4" / "AC" / "3-1-20080115103000.MPG").string()));
        ASSERT_TRUE(b.createFolder("\\20261215\\新建文件夹\\新建文件夹1"));
        ASSERT_TRUE(b.insertFile("\\20261215\\新建文件夹\\新建文件夹1", (src / "1" / "PB" / "0-2-20080115101510.BMP").string()));
        ASSERT_TRUE(b.insertFile("\\20261215\\新建文件夹\\新建文件夹1", (src / "other" / "说明.txt").string()));
    }

    fs::path dir, src;
};

TEST_F(BurnerTest, IsoFileHoldsTheJolietTreeAndTheFiles) {
    Burner b;
    b.JolietFileSystem = true;
    Done done;
    done.attach(b);
    buildTree(b);
    EXPECT_EQ(b.fileCount(), 4);
    EXPECT_EQ(b.folderCount(), 3);
    ASSERT_TRUE(b.prepareImage(Purpose::isoFile)) << b.lastError();
    const auto sectors = b.imageSectors();
    // The files' own sectors and the image's overhead.
    EXPECT_GT(sectors, (300000 + 150001 + 304182) / 2048 + 3);
    fs::path iso = dir / "out" / "day.iso";
    fs::create_directories(iso.parent_path());
    const mode_t mask = ::umask(027);  // a new file's permissions follow the umask
    ASSERT_TRUE(b.saveAsISOFile(iso.string()));
    EXPECT_EQ(done.wait(), "");
    b.waitForWrite();
    ::umask(mask);
    EXPECT_EQ(fs::status(iso).permissions(), fs::perms(0640));
    EXPECT_EQ(b.ISOFileName, iso.string());
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(iso)), sectors * 2048);
    EXPECT_EQ(b.bytesWritten(), sectors * 2048);
    // Nothing but the image beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(iso.parent_path()), fs::directory_iterator()), 1);

    std::string pvd = run("isoinfo -d -i " + quote(iso));
    EXPECT_NE(pvd.find("Volume id: 20261215"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("Joliet with UCS level 3"), std::string::npos) << pvd;
    // isoinfo prints a Joliet character outside its code pages as "_".
    EXPECT_EQ(lines(run("isoinfo -J -f -i " + quote(iso))),
              (std::set<std::string>{
                  "/3-0-20080115101500.MPG;1",
                  "/20261215",
                  "/20261215/_____",
                  "/20261215/_____/3-1-20080115103000.MPG;1",
                  "/20261215/_____/_____1",
                  "/20261215/_____/_____1/0-2-20080115101510.BMP;1",
                  "/20261215/_____/_____1/__.txt;1",
              }));
    EXPECT_NE(run("isoinfo -J -l -i " + quote(iso)).find(" 300000 "), std::string::npos);
    // The Joliet tree alone, through xorriso.
    EXPECT_EQ(lines(run("xorriso -rockridge off -joliet on -indev " + quote(iso) + " -find / -exec echo")),
              (std::set<std::string>{
                  "/",
                  "/3-0-20080115101500.MPG",
                  "/20261215",
                  "/20261215/新建文件夹",
                  "/20261215/新建文件夹/3-1-20080115103000.MPG",
                  "/20261215/新建文件夹/新建文件夹1",
                  "/20261215/新建文件夹/新建文件夹1/0-2-20080115101510.BMP",
                  "/20261215/新建文件夹/新建文件夹1/说明.txt",
              }));

    fs::path out = dir / "extract";
    int st = 0;
    std::string x = run("xorriso -indev " + quote(iso) + " -osirrox on -extract / " + quote(out), &st);
    ASSERT_EQ(st, 0) << x;
    EXPECT_NE(x.find("Volume id    : '20261215'"), std::string::npos) << x;
    EXPECT_TRUE(sameFile(out / "3-0-20080115101500.MPG", src / "4" / "CC" / "3-0-20080115101500.MPG"));
    EXPECT_TRUE(sameFile(out / "20261215" / "新建文件夹" / "3-1-20080115103000.MPG",
                         src / "4" / "AC" / "3-1-20080115103000.MPG"));
    EXPECT_TRUE(sameFile(out / "20261215" / "新建文件夹" / "新建文件夹1" / "0-2-20080115101510.BMP",
                         src / "1" / "PB" / "0-2-20080115101510.BMP"));
    EXPECT_TRUE(sameFile(out / "20261215" / "新建文件夹" / "新建文件夹1" / "说明.txt", src / "other" / "说明.txt"));
}

TEST_F(BurnerTest, SecondBurnToAPseudoDriveKeepsTheFirstSet) {
    fs::path disc = dir / "disc.img";
    Options o;
    o.scanDrives = false;
    o.pseudoDrives = {"stdio:" + disc.string()};
    for (int pass = 0; pass < 2; ++pass) {
        Burner b(o);
        b.JolietFileSystem = true;
        Done done;
        done.attach(b);
        ASSERT_TRUE(b.initialize());
        ASSERT_EQ(b.recorders(), o.pseudoDrives);
        ASSERT_TRUE(b.selectRecorder(o.pseudoDrives[0]));
        EXPECT_TRUE(b.canWrite());
        EXPECT_TRUE(b.discPresent());
        EXPECT_GE(b.mediumKind(), 4);
        EXPECT_GT(b.freeSectors(), 1000);
        b.IdVolume = "20261215";
        b.clearImage();
        EXPECT_EQ(b.importLastSession(), pass == 1);
        EXPECT_EQ(b.fileCount(), pass == 1 ? 1 : 0);
        const fs::path file = pass == 0 ? src / "4" / "CC" / "3-0-20080115101500.MPG" : src / "1" / "PB" / "0-2-20080115101510.BMP";
        ASSERT_TRUE(b.createFolder(pass == 0 ? "\\20261215\\一" : "\\20261215\\二"));
        ASSERT_TRUE(b.insertFile(pass == 0 ? "\\20261215\\一" : "\\20261215\\二", file.string()));
        ASSERT_TRUE(b.prepareImage(Purpose::disc)) << b.lastError();
        EXPECT_GT(b.imageSectors(), static_cast<std::int64_t>(fs::file_size(file) / 2048));
        ASSERT_TRUE(b.writeToDisc());
        EXPECT_EQ(done.wait(), "");
        b.waitForWrite();
        EXPECT_EQ(b.bytesWritten(), b.imageSectors() * 2048);  // the final figure: all of it
    }
    int st = 0;
    std::string toc = run("xorriso -indev " + quote(disc) + " -toc", &st);
    ASSERT_EQ(st, 0) << toc;
    EXPECT_NE(toc.find("ISO session  :   2"), std::string::npos) << toc;
    fs::path out = dir / "extract";
    std::string x = run("xorriso -indev " + quote(disc) + " -osirrox on -extract / " + quote(out), &st);
    ASSERT_EQ(st, 0) << x;
    EXPECT_TRUE(sameFile(out / "20261215" / "一" / "3-0-20080115101500.MPG", src / "4" / "CC" / "3-0-20080115101500.MPG"));
    EXPECT_TRUE(sameFile(out / "20261215" / "二" / "0-2-20080115101510.BMP", src / "1" / "PB" / "0-2-20080115101510.BMP"));
    std::string joliet = run("xorriso -rockridge off -joliet on -indev " + quote(disc) + " -find / -exec echo");
    EXPECT_NE(joliet.find("'/20261215/一/3-0-20080115101500.MPG'"), std::string::npos) << joliet;
    EXPECT_NE(joliet.find("'/20261215/二/0-2-20080115101510.BMP'"), std::string::npos) << joliet;
}

// As the dialog has it: the machine's drives scanned besides the pseudo-drive.
// A scan left running holds every drive busy, so that a write is refused;
// a refused write must not pass for a burnt disc.
TEST_F(BurnerTest, BurnsAfterAScanOfTheMachinesDrives) {
    fs::path disc = dir / "disc.img";
    Options o;
    o.scanDrives = true;
    o.pseudoDrives = {"stdio:" + disc.string()};
    Burner b(o);
    Done done;
    done.attach(b);
    ASSERT_TRUE(b.initialize());
    ASSERT_TRUE(b.selectRecorder(o.pseudoDrives[0]));
    ASSERT_TRUE(b.canWrite());
    buildTree(b);
    ASSERT_TRUE(b.prepareImage(Purpose::disc)) << b.lastError();
    ASSERT_TRUE(b.writeToDisc());
    ASSERT_EQ(done.wait(), "");
    int st = 0;
    fs::path out = dir / "extract";
    std::string x = run("xorriso -indev " + quote(disc) + " -osirrox on -extract / " + quote(out), &st);
    ASSERT_EQ(st, 0) << x;
    EXPECT_TRUE(sameFile(out / "3-0-20080115101500.MPG", src / "4" / "CC" / "3-0-20080115101500.MPG"));
    EXPECT_TRUE(sameFile(out / "20261215" / "新建文件夹" / "新建文件夹1" / "说明.txt", src / "other" / "说明.txt"));
}

// The device is closed after every command: a disc put in meanwhile (here
// a session written by another burner) is what the next command reads.
TEST_F(BurnerTest, ClosedAfterEveryCommandTheRecorderSeesANewDisc) {
    fs::path disc = dir / "disc.img";
    Options o;
    o.scanDrives = false;
    o.pseudoDrives = {"stdio:" + disc.string()};
    Burner dialog(o);
    dialog.CloseDeviceAfterCommand = true;
    ASSERT_TRUE(dialog.initialize());
    ASSERT_TRUE(dialog.selectRecorder(o.pseudoDrives[0]));
    ASSERT_TRUE(dialog.canWrite());
    EXPECT_GT(dialog.freeSectors(), 0);

    Burner other(o);
    Done done;
    done.attach(other);
    ASSERT_TRUE(other.initialize());
    ASSERT_TRUE(other.selectRecorder(o.pseudoDrives[0]));
    buildTree(other);
    ASSERT_TRUE(other.prepareImage(Purpose::disc)) << other.lastError();
    ASSERT_TRUE(other.writeToDisc());
    ASSERT_EQ(done.wait(), "");

    dialog.clearImage();
    ASSERT_TRUE(dialog.importLastSession());
    EXPECT_EQ(dialog.fileCount(), 4);
}

Options onPseudoDrive(const fs::path& disc) {
    Options o;
    o.scanDrives = false;
    o.pseudoDrives = {"stdio:" + disc.string()};
    return o;
}

// Starts a burn of `file` alone to the burner's pseudo-drive.
void startBurn(Burner& b, const Options& o, const fs::path& file) {
    ASSERT_TRUE(b.initialize());
    ASSERT_TRUE(b.selectRecorder(o.pseudoDrives[0]));
    b.clearImage();
    ASSERT_TRUE(b.insertFile("\\", file.string()));
    ASSERT_TRUE(b.prepareImage(Purpose::disc)) << b.lastError();
    ASSERT_TRUE(b.writeToDisc());
}

// An abort of a burn to a pseudo-drive stops it and leaves no session on the
// disc: sent once the drive is seen writing, and at once (before the write
// begins, or while the drive is still spawning it and would drop a single
// cancel).
TEST_F(BurnerTest, AbortedBurnLeavesNoSession) {
    fs::path big = dir / "big.MPG";
    { std::ofstream(big, std::ios::binary).close(); }
    fs::resize_file(big, 1ull << 30);  // sparse: far more than is written before the abort
    for (bool underway : {true, false}) {
        SCOPED_TRACE(underway ? "aborted while writing" : "aborted at once");
        fs::path disc = dir / (underway ? "underway.img" : "at-once.img");
        const Options o = onPseudoDrive(disc);
        Burner b(o);
        Done done;
        done.attach(b);
        startBurn(b, o, big);
        ASSERT_FALSE(HasFatalFailure());
        if (underway) {
            // The drive's own count of what it wrote, not a time.
            ASSERT_TRUE(eventually([&] { return b.bytesWritten() != 0 || !b.writing(); }));
            if (b.bytesWritten() == 0) {
                b.waitForWrite();
                FAIL() << "the write ended before it wrote: " << done.wait();
            }
        }
        b.abort();
        EXPECT_EQ(done.wait(), "write aborted");
        b.waitForWrite();
        // An abort before the write began leaves the file untouched (here:
        // not made).
        if (!fs::exists(disc)) continue;
        int st = 0;
        std::string toc = run("xorriso -indev " + quote(disc) + " -toc", &st);
        EXPECT_EQ(toc.find("ISO session"), std::string::npos) << toc;
        // It stopped, rather than writing on to the end unseen.
        EXPECT_LT(fs::file_size(disc), 256ull << 20);
    }
    // A burn right after the aborted ones is not refused as "still going on"
    // while libburn's thread of the last one lets go of the drive.
    fs::path small = dir / "small.MPG";
    writeFile(small, 4096, 7);
    const Options o = onPseudoDrive(dir / "after.img");
    Burner b(o);
    Done done;
    done.attach(b);
    startBurn(b, o, small);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(done.wait(), "");
}

TEST_F(BurnerTest, BurnsAnIsoFileToAPseudoDrive) {
    Burner maker;
    maker.IdVolume = "ISOFILE";
    Done made;
    made.attach(maker);
    maker.clearImage();
    ASSERT_TRUE(maker.insertFile("\\", (src / "other" / "说明.txt").string()));
    ASSERT_TRUE(maker.prepareImage(Purpose::isoFile));
    fs::path iso = dir / "made.iso";
    ASSERT_TRUE(maker.saveAsISOFile(iso.string()));
    ASSERT_EQ(made.wait(), "");

    fs::path disc = dir / "disc.img";
    Options o;
    o.scanDrives = false;
    o.pseudoDrives = {"stdio:" + disc.string()};
    Burner b(o);
    Done done;
    done.attach(b);
    ASSERT_TRUE(b.initialize());
    ASSERT_TRUE(b.selectRecorder(o.pseudoDrives[0]));
    ASSERT_TRUE(b.burnISOFile(iso.string()));
    EXPECT_EQ(done.wait(), "");
    EXPECT_EQ(b.imageSectors() * 2048, static_cast<std::int64_t>(fs::file_size(iso)));
    int st = 0;
    std::string x = run("xorriso -indev " + quote(disc) + " -ls /", &st);
    EXPECT_NE(x.find("说明.txt"), std::string::npos) << x;
}

// A recording changed after the burner took it in (the recorder and the disk
// cleaner keep running while the dialog asks whether to start) is never
// written as if whole: the write fails naming the file and why, a disc gets
// no session for it (its earlier session stays as it was) and an ISO save
// leaves no file. The recording is larger than what the image's maker reads
// ahead, so that it changes while the maker is inside it.
TEST_F(BurnerTest, ASourceChangedAfterItWasTakenInFailsTheWrite) {
    const fs::path first = src / "other" / "说明.txt";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        const char* reason;
    } cases[] = {
        {"truncated", [](const fs::path& f) { fs::resize_file(f, 4096); }, ""},
        {"removed", [](const fs::path& f) { fs::remove(f); }, ""},
        {"rewritten in place", [](const fs::path& f) {
             std::fstream(f, std::ios::in | std::ios::out | std::ios::binary).write("rewritten", 9);
             fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(2));
         }, "modified after it was taken in"},
    };
    const fs::path made = dir / "made.MPG";
    writeFile(made, 16 << 20, 5);
    for (const auto& c : cases) {
        for (Purpose purpose : {Purpose::disc, Purpose::isoFile}) {
            SCOPED_TRACE(std::string(c.what) + (purpose == Purpose::disc ? " before a burn" : " before an ISO save"));
            const fs::path disc = dir / "disc.img", iso = dir / "out" / "day.iso";
            fs::remove(disc);
            fs::remove_all(iso.parent_path());
            fs::create_directories(iso.parent_path());
            const fs::path rec = dir / "rec" / "3-0-20080115101500.MPG";
            fs::create_directories(rec.parent_path());
            fs::copy_file(made, rec, fs::copy_options::overwrite_existing);
            const Options o = onPseudoDrive(disc);
            Done done;
            std::size_t writes = 0;
            if (purpose == Purpose::disc) {
                // A first session, burnt whole, that the failed one must leave as it is.
                Burner b(o);
                done.attach(b);
                startBurn(b, o, first);
                ASSERT_FALSE(HasFatalFailure());
                ASSERT_EQ(done.wait(++writes), "");
            }
            Burner b(o);
            done.attach(b);
            ASSERT_TRUE(b.initialize());
            ASSERT_TRUE(b.selectRecorder(o.pseudoDrives[0]));
            b.clearImage();
            if (purpose == Purpose::disc) ASSERT_TRUE(b.importLastSession());
            ASSERT_TRUE(b.insertFile("\\", rec.string()));
            ASSERT_TRUE(b.prepareImage(purpose)) << b.lastError();
            const std::string discBefore = purpose == Purpose::disc ? readAll(disc) : std::string();
            c.change(rec);
            std::string error;
            if (purpose == Purpose::disc) {
                // Found before the disc is touched: the write does not start.
                EXPECT_FALSE(b.writeToDisc());
                EXPECT_FALSE(b.writing());
                error = b.lastError();
                EXPECT_TRUE(readAll(disc) == discBefore);
            } else {
                ASSERT_TRUE(b.saveAsISOFile(iso.string()));
                error = done.wait(++writes);
                b.waitForWrite();
            }
            EXPECT_EQ(error.rfind(rec.string() + ": ", 0), 0u) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            if (purpose == Purpose::isoFile) {
                EXPECT_TRUE(fs::is_empty(iso.parent_path()));
                continue;
            }
            int st = 0;
            const std::string toc = run("xorriso -indev " + quote(disc) + " -toc", &st);
            EXPECT_NE(toc.find("ISO session  :   1"), std::string::npos) << toc;
            EXPECT_EQ(toc.find("ISO session  :   2"), std::string::npos) << toc;
            const fs::path out = dir / "extract";
            fs::remove_all(out);
            const std::string x = run("xorriso -indev " + quote(disc) + " -osirrox on -extract / " + quote(out), &st);
            ASSERT_EQ(st, 0) << x;
            EXPECT_TRUE(sameFile(out / first.filename(), first));
            EXPECT_FALSE(fs::exists(out / rec.filename()));
        }
    }
}

// A recording cut short once the disc write has begun fails the burn, with
// the file and why, and the disc gets no session.
TEST_F(BurnerTest, ASourceCutShortWhileItBurnsFailsTheBurn) {
    const fs::path rec = dir / "rec.MPG";
    writeFile(rec, 16 << 20, 10);
    FakeRecorderConfig cfg;
    cfg.holdWrites = true;
    OnFake f(cfg);
    ASSERT_TRUE(f.ready);
    f.b.clearImage();
    ASSERT_TRUE(f.b.insertFile("\\", rec.string()));
    ASSERT_TRUE(f.b.prepareImage(Purpose::disc));
    ASSERT_TRUE(f.b.writeToDisc());
    ASSERT_TRUE(eventually([&] { return f.fake->log().bytesWritten != 0; }));
    fs::resize_file(rec, 4096);
    f.fake->release();
    const std::string error = f.done.wait();
    f.b.waitForWrite();
    EXPECT_EQ(error.rfind(rec.string() + ": ", 0), 0u) << error;
    EXPECT_EQ(f.fake->log().sessions, 0);
}

// An ISO file cut short while it burns fails the burn, instead of being
// filled up with zeros.
TEST_F(BurnerTest, AnIsoFileCutShortWhileItBurnsFailsTheBurn) {
    const fs::path iso = dir / "given.iso";
    writeFile(iso, 1 << 20, 6);
    FakeRecorderConfig cfg;
    cfg.holdWrites = true;
    OnFake f(cfg);
    ASSERT_TRUE(f.ready);
    ASSERT_TRUE(f.b.burnISOFile(iso.string()));
    ASSERT_TRUE(eventually([&] { return f.fake->log().bytesWritten != 0; }));
    fs::resize_file(iso, 100 * 1024);
    f.fake->release();
    EXPECT_EQ(f.done.wait(), iso.string() + ": ended after 102400 of 1048576 bytes");
    f.b.waitForWrite();
    EXPECT_EQ(f.fake->log().sessions, 0);
}

// A pseudo-drive whose file (or, while there is none, whose folder) its user
// may not write is a recorder that cannot write. Run as an unprivileged user
// in a child process (root may write anything).
TEST_F(BurnerTest, APseudoDriveItsUserMayNotWriteCannotWrite) {
    const fs::path shut = dir / "shut", open = dir / "open";
    fs::create_directories(shut);
    fs::create_directories(open);
    writeFile(shut / "disc.img", 0, 8);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(shut, fs::perms(0555));
    fs::permissions(shut / "disc.img", fs::perms(0444));
    fs::permissions(open, fs::perms(0777));
    struct Case {
        fs::path disc;
        bool writable;
    } cases[] = {{shut / "disc.img", false}, {shut / "new.img", false}, {open / "new.img", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disc.string());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            Burner b(onPseudoDrive(c.disc));
            if (!b.initialize() || !b.selectRecorder("stdio:" + c.disc.string())) ::_exit(4);
            ::_exit(b.canWrite() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.writable ? 1 : 0);
    }
}

// What the burner waits on once libburn reports a write's drive idle: the
// thread that the call starting the write made, which lingers until let go.
TEST(BurnerThreads, TheWaitEndsOnlyWithTheThreadTheCallStarted) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool letGo = false;
        pid_t tid = 0;
        std::atomic<bool> ended{false};
        void hold() {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return letGo; });
        }
    };
    auto s = std::make_shared<Shared>();
    std::thread before([s] { s->hold(); });  // running already: none of the call's
    const std::vector<pid_t> started = threads::startedBy([s] {
        std::thread([s] {
            {
                std::lock_guard lock(s->m);
                s->tid = ::gettid();
                s->cv.notify_all();
            }
            s->hold();
            s->ended = true;
        }).detach();
        // As pthread_create: the thread exists when the call returns.
        std::unique_lock lock(s->m);
        s->cv.wait(lock, [&] { return s->tid != 0; });
    });
    ASSERT_EQ(started, std::vector<pid_t>{s->tid});

    EXPECT_FALSE(threads::waitForEnd(started, std::chrono::milliseconds(20)));  // held: the bound ends it

    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        waiting = true;
        const bool gone = threads::waitForEnd(started, std::chrono::seconds(30));
        return gone && s->ended;  // what the thread did last is done
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    {
        std::lock_guard lock(s->m);
        s->letGo = true;
        s->cv.notify_all();
    }
    EXPECT_TRUE(waiter.get());
    before.join();
    EXPECT_TRUE(threads::waitForEnd({}, std::chrono::milliseconds(0)));
}

TEST(BurnerSpeed, Texts) {
    struct Case {
        int kbps, kind;
        const char* text;
    } cases[] = {
        {7056, 1, "40X (7,056 KB/s)"},
        {176, 0, "1X (176 KB/s)"},
        {5540, 5, "4.0X (5,540 KB/s)"},
        {22160, 7, "16.0X (22,160 KB/s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(speedText(c.kbps, c.kind), c.text);
}

TEST_F(BurnerTest, FakeRecorderSpeedsMediumAndFailures) {
    FakeRecorderConfig cfg;
    cfg.speeds = {1764, 3528, 7056};
    cfg.failAtByte = 100000;
    OnFake f(cfg);
    ASSERT_TRUE(f.ready);
    Burner& b = f.b;
    Done& done = f.done;
    auto& fake = f.fake;
    EXPECT_TRUE(b.ASPIInitialized());
    ASSERT_EQ(b.recorders(), std::vector<std::string>{cfg.name});
    EXPECT_EQ(b.driveLetter(), "");
    EXPECT_EQ(b.maxWriteSpeed(), 7056);
    EXPECT_EQ(b.mediumKind(), 1);
    b.setWriteSpeed(5000);
    EXPECT_EQ(b.writeSpeed(), 3528);
    b.setWriteSpeed(0);
    EXPECT_EQ(b.writeSpeed(), 7056);
    EXPECT_EQ(b.freeSectors(), cfg.freeSectors);
    buildTree(b);
    ASSERT_TRUE(b.prepareImage(Purpose::disc));
    ASSERT_TRUE(b.writeToDisc());
    EXPECT_EQ(done.wait(), cfg.failText);
    b.waitForWrite();
    EXPECT_EQ(b.bytesWritten(), 100000);
    EXPECT_EQ(fake->log().sessions, 0);

    // Without the failure the whole image arrives, an ISO volume descriptor at sector 16.
    fake->config().failAtByte = -1;
    buildTree(b);
    ASSERT_TRUE(b.prepareImage(Purpose::disc));
    const auto sectors = b.imageSectors();
    ASSERT_TRUE(b.writeToDisc());
    EXPECT_EQ(done.wait(2), "");
    b.waitForWrite();
    EXPECT_EQ(b.bytesWritten(), sectors * 2048);
    auto log = fake->log();
    EXPECT_EQ(log.sessions, 1);
    ASSERT_GE(log.lastSessionHead.size(), 16u * 2048 + 6);
    EXPECT_EQ(std::string(log.lastSessionHead.begin() + 16 * 2048 + 1, log.lastSessionHead.begin() + 16 * 2048 + 6), "CD001");
}

TEST_F(BurnerTest, OneWriteAtATimeAndAbortEndsAHeldWrite) {
    FakeRecorderConfig cfg;
    cfg.holdWrites = true;
    OnFake f(cfg);
    ASSERT_TRUE(f.ready);
    Burner& b = f.b;
    Done& done = f.done;
    auto& fake = f.fake;
    buildTree(b);
    ASSERT_TRUE(b.prepareImage(Purpose::disc));
    ASSERT_TRUE(b.writeToDisc());
    EXPECT_TRUE(b.writing());
    // Every other write is refused while it runs, and the image stays as it is.
    EXPECT_FALSE(b.writeToDisc());
    EXPECT_FALSE(b.prepareImage(Purpose::isoFile));
    EXPECT_FALSE(b.saveAsISOFile((dir / "x.iso").string()));
    EXPECT_FALSE(b.burnISOFile((src / "other" / "说明.txt").string()));
    b.abort();
    EXPECT_EQ(done.wait(), "write aborted");
    b.waitForWrite();
    EXPECT_FALSE(b.writing());
    EXPECT_EQ(fake->log().sessions, 0);
    EXPECT_FALSE(fs::exists(dir / "x.iso"));
}

TEST_F(BurnerTest, DestroyingTheBurnerAbortsAndWaits) {
    FakeRecorderConfig cfg;
    cfg.holdWrites = true;
    auto fake = std::make_shared<FakeRecorder>(cfg);
    Options o;
    o.fakes = {fake};
    Done done;
    {
        Burner b(o);
        done.attach(b);
        ASSERT_TRUE(b.initialize());
        ASSERT_TRUE(b.selectRecorder(cfg.name));
        buildTree(b);
        ASSERT_TRUE(b.prepareImage(Purpose::disc));
        ASSERT_TRUE(b.writeToDisc());
    }
    EXPECT_EQ(done.wait(), "write aborted");
}

TEST_F(BurnerTest, FailedIsoSaveLeavesNoFile) {
    Burner b;
    Done done;
    done.attach(b);
    b.clearImage();
    ASSERT_TRUE(b.insertFile("\\", (src / "4" / "CC" / "3-0-20080115101500.MPG").string()));
    ASSERT_TRUE(b.prepareImage(Purpose::isoFile));
    fs::path out = dir / "out";
    fs::create_directories(out);
    writeFile(out / "keep.iso", 10, 9);  // an earlier image of another name stays

    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    ASSERT_TRUE(b.saveAsISOFile((out / "day.iso").string()));
    std::string err = done.wait();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.iso"});
}

TEST_F(BurnerTest, EmptyImageAndBadInput) {
    Burner b;
    b.clearImage();
    EXPECT_EQ(b.fileCount(), 0);
    EXPECT_EQ(b.folderCount(), 0);
    EXPECT_FALSE(b.insertFile("\\", (dir / "missing.mpg").string()));
    EXPECT_NE(b.lastError().find("missing.mpg"), std::string::npos);
    EXPECT_FALSE(b.writeToDisc());          // nothing prepared
    EXPECT_FALSE(b.saveAsISOFile("x.iso"));  // nothing prepared
    EXPECT_FALSE(b.burnISOFile((dir / "missing.iso").string()));
    // A file where a folder is asked for.
    ASSERT_TRUE(b.insertFile("\\", (src / "other" / "说明.txt").string()));
    EXPECT_FALSE(b.createFolder("\\说明.txt\\x"));
}

}  // namespace
