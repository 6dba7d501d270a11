// Pictures on the display board's outputs: the converters against their
// plain reference, the slot rules, and pictures put through the exports, the
// manager, the driver and the simulated DSPs, compared with what each
// output shows.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "card_set.h"
#include "convert.h"
#include "machine.h"

using boardlink::CardSet;
using boardtest::Machine;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
}

// Waits (in real time, bounded) until `done` holds; the DSP programs and the
// doorbell threads run on their own.
template <class F>
bool eventually(F done, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool logHas(sim::DisplayBoard& board, const std::string& line) {
    const auto log = sim::displayProgramLog(board);
    return std::find(log.begin(), log.end(), line) != log.end();
}

int logCount(sim::DisplayBoard& board, const std::string& prefix) {
    int n = 0;
    for (const auto& l : sim::displayProgramLog(board)) n += l.rfind(prefix, 0) == 0;
    return n;
}

// The planar picture a packed one becomes, plainly.
Bytes toPlanar(const Bytes& packed, int w, int h, bool yuyv) {
    Bytes out(std::size_t(w) * h * 3 / 2);
    boardlink::ConvertPackedToI420Reference(out.data(), out.data() + w * h, out.data() + w * h * 5 / 4, packed.data(),
                                            w, h, w, yuyv);
    return out;
}

// ---------------------------------------------------------------------------

TEST(Convert, ReferenceFollowsTheRowPairArithmetic) {
    // Two rows of 8 pixels: luma copied, chroma (upper + lower) >> 1.
    Bytes yuyv(2 * 16);
    for (int i = 0; i < 32; ++i) yuyv[i] = std::uint8_t(i < 16 ? 10 * i : 255 - i);
    const Bytes out = toPlanar(yuyv, 8, 2, true);
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(out[x], yuyv[2 * x]);
        EXPECT_EQ(out[8 + x], yuyv[16 + 2 * x]);
    }
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(out[16 + p], (yuyv[4 * p + 1] + yuyv[16 + 4 * p + 1]) >> 1) << "Cb " << p;
        EXPECT_EQ(out[20 + p], (yuyv[4 * p + 3] + yuyv[16 + 4 * p + 3]) >> 1) << "Cr " << p;
    }
    // UYVY is the same picture with each byte pair swapped.
    Bytes uyvy = yuyv;
    for (int i = 0; i < 32; i += 2) std::swap(uyvy[i], uyvy[i + 1]);
    EXPECT_EQ(toPlanar(uyvy, 8, 2, false), out);
}

TEST(Convert, VectorCodeEqualsTheReferenceOnRandomSizes) {
    std::mt19937 rng(26);
    for (int trial = 0; trial < 200; ++trial) {
        const int w = 8 * int(1 + rng() % 100), h = 2 * int(1 + rng() % 40);
        const int pitch = w + 8 * int(rng() % 3);
        const Bytes packed = randomBytes(std::size_t(w) * h * 2, std::uint32_t(trial));
        for (bool yuyv : {true, false}) {
            const std::size_t ySize = std::size_t(pitch) * h, cSize = std::size_t(pitch / 2) * (h / 2);
            Bytes ref(ySize + 2 * cSize, 0x5A), vec(ySize + 2 * cSize, 0x5A);
            boardlink::ConvertPackedToI420Reference(ref.data(), ref.data() + ySize, ref.data() + ySize + cSize,
                                                    packed.data(), w, h, pitch, yuyv);
            (yuyv ? boardlink::ConvertYuyvToI420 : boardlink::ConvertUyvyToI420)(
                vec.data(), vec.data() + ySize, vec.data() + ySize + cSize, packed.data(), w, h, pitch);
            ASSERT_EQ(vec, ref) << w << " x " << h << " pitch " << pitch << (yuyv ? " YUYV" : " UYVY");
        }
    }
}

TEST(Slots, FormatAndSizeRules) {
    struct Row {
        int w, h, type;
        std::uint16_t format;
        bool fits;
    };
    const Row rows[] = {
        {704, 576, 0, 3, true},   {704, 288, 0, 2, true},  {352, 288, 0, 1, true},   {640, 480, 0, 4, true},
        {720, 480, 0, 3, true},   {720, 576, 0, 3, true},  {720, 578, 0, 3, false},  {704, 576, 2, 3, true},
        {1280, 720, 2, 3, false}, {1280, 720, 1, 3, false}, {12, 2, 2, 4, false},    {16, 3, 3, 4, false},
        {15, 3, 1, 4, true},      {0, 288, 1, 4, false},   {-704, -576, 1, 4, false}, {65536, 65536, 1, 3, false},
        // Small enough for a slot, but the header's 16-bit Width or Height
        // could not state it.
        {70000, 2, 1, 3, false},  {2, 70000, 1, 4, false}, {65535, 2, 1, 3, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + " x " + std::to_string(r.h) + " type " + std::to_string(r.type));
        if (r.w > 0) {
            EXPECT_EQ(boardlink::FrameFormat(r.w, r.h), r.format);
        }
        EXPECT_EQ(boardlink::FrameSizeFits(r.w, r.h, r.type), r.fits);
    }
}

// ---------------------------------------------------------------------------

struct Station : Machine {
    // The clock at real time for the doorbell threads; the start and the
    // opens, whose waits time out, run it in step with their programs.
    explicit Station(int count) : Machine(count) { runAtRealTime(); }
    // Starts the boards in step with their programs: no step a program
    // answers can time out however slowly a busy machine runs it.
    int init() {
        return startInStep([] { return ZR26_InitCards(); });
    }
    // Puts a picture, retrying while its slot is busy; 1 once placed.
    int put(int channel, const Bytes& picture, int w, int h, int type = 1) {
        int r = 0;
        eventually([&] { return (r = ZR26_InputData(channel, picture.data(), w, h, type)) == 1; }, 10);
        return r;
    }
    bool shown(int output, std::size_t n) {
        return eventually([&] { return sim::shownCount(output) >= n; });
    }
};

TEST(Outputs, PicturesAreShownOnTheirOutputsAsPlaced) {
    Station m(2);
    ASSERT_EQ(m.init(), 1);
    EXPECT_EQ(ZR26_GetDSPs(), 2);
    EXPECT_EQ(ZR26_GetChannels(), 4);
    unsigned code = 0, id = 0;
    EXPECT_EQ(ZR26_GetBoardInfo(1, &code, &id), 1);
    EXPECT_EQ(code, 0x2604D123u);
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(ZR26_GetBoardInfo(2, &code, &id), 0);
    EXPECT_EQ(ZR26_GetBoardInfo(0, nullptr, &id), 0);
    EXPECT_EQ(ZR26_GetPCIType(0), 0);

    for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(m.open(ch), 1) << ch;
    EXPECT_EQ(ZR26_OpenChannel(1), 1) << "already open";
    EXPECT_TRUE(logHas(m.board(0), "CMD_OPEN_CHANNEL sub 1: 64"));
    EXPECT_TRUE(CardSet()->hasDoorbellThread(0));

    // Planar pictures of every size class, then packed ones.
    struct Pic {
        int w, h, type;
    };
    const Pic pics[] = {{704, 576, 1}, {352, 288, 0}, {720, 576, 7}, {704, 288, 1}, {640, 480, 2}, {704, 576, 3}};
    std::map<int, std::vector<Bytes>> expected;
    for (int i = 0; i < int(std::size(pics)); ++i) {
        const Pic& p = pics[i];
        const int ch = i % 4;
        const bool packed = p.type == 2 || p.type == 3;
        const Bytes in = randomBytes(std::size_t(p.w) * p.h * (packed ? 2 : 3) / (packed ? 1 : 2), std::uint32_t(i));
        ASSERT_EQ(m.put(ch, in, p.w, p.h, p.type), 1) << i;
        expected[ch].push_back(packed ? toPlanar(in, p.w, p.h, p.type == 2) : in);
    }
    for (auto& [ch, pictures] : expected) {
        ASSERT_TRUE(m.shown(ch, pictures.size())) << "output " << ch;
        const auto shown = sim::shownPictures(ch);
        ASSERT_EQ(shown.size(), pictures.size());
        for (std::size_t k = 0; k < shown.size(); ++k) {
            EXPECT_EQ(shown[k].bytes, pictures[k]) << "output " << ch << " picture " << k;
            EXPECT_EQ(shown[k].slot, 3 * (ch % 2) + int(k)) << "slots in ring order";
            EXPECT_EQ(shown[k].format, boardlink::FrameFormat(shown[k].width, shown[k].height));
        }
    }
    EXPECT_EQ(sim::doorbellsWhileGroupPending(), 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(boardlink::g_pendingPictures[ch].load(), 0);
}

TEST(Outputs, PciTypeFollowsTheNormalisedBoardCode) {
    struct Row {
        std::uint32_t reported;
        int type;
    };
    for (const Row r : {Row{0x7304D001, 1}, Row{0x7304DE01, 2}, Row{0x7324DE01, 0}, Row{0x7304D123, 0}}) {
        SCOPED_TRACE(r.reported);
        Station m(1);
        sim::DisplayKnobs knobs;
        knobs.boardCode = r.reported;
        m.image(knobs);
        ASSERT_EQ(m.init(), 1);
        EXPECT_EQ(ZR26_GetPCIType(0), r.type);
        EXPECT_EQ(ZR26_GetPCIType(1), r.type);
        EXPECT_EQ(ZR26_GetPCIType(2), 0) << "no such channel";
        ZR26_ReleaseCards();
    }
}

TEST(Outputs, RefusedCallsTouchNothing) {
    Station m(2);
    // Without card set.
    EXPECT_EQ(ZR26_OpenChannel(0), 0);
    EXPECT_EQ(ZR26_GetChannels(), 0);
    EXPECT_EQ(ZR26_SetVideoStandard(1), 0);
    ASSERT_EQ(m.init(), 1);
    const Bytes pic(720 * 578 * 3 / 2 + 64);
    const Bytes packed(1280 * 720 * 2);
    for (int ch : {-1, -5, 4, 64, 1000}) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(ZR26_OpenChannel(ch), 0);
        EXPECT_EQ(ZR26_InputData(ch, pic.data(), 352, 288, 1), 0);
        EXPECT_EQ(ZR26_CloseChannel(ch), 0);
        EXPECT_EQ(ZR26_SetDeInterlaceMode(ch, 1), 0);
        EXPECT_EQ(ZR26_GetPCIType(ch), 0);
    }
    for (int g = 1; g < boardlink::kMaxGroups; ++g) EXPECT_FALSE(CardSet()->hasDoorbellThread(g));
    EXPECT_EQ(ZR26_InputData(0, pic.data(), 352, 288, 1), 0) << "not open";
    ASSERT_EQ(m.open(0), 1);
    EXPECT_EQ(ZR26_InputData(0, pic.data(), 720, 578, 1), 0);
    EXPECT_EQ(ZR26_InputData(0, packed.data(), 1280, 720, 2), 0) << "checked before the scratch buffer is written";
    EXPECT_EQ(ZR26_InputData(0, packed.data(), 12, 2, 3), 0);
    EXPECT_EQ(ZR26_InputData(0, nullptr, 352, 288, 1), 0);
    EXPECT_EQ(ZR26_InputData(0, pic.data(), -720, -576, 1), 0);
    EXPECT_EQ(boardlink::g_pendingPictures[0].load(), 0);
    EXPECT_EQ(CardSet()->unit(0)->nextSlot(0), 0);
    EXPECT_EQ(ZR26_InputData(0, pic.data(), 720, 576, 1), 1) << "8 bytes to spare";
    ASSERT_TRUE(m.shown(0, 1));
    EXPECT_EQ(sim::shownPictures(0)[0].bytes, Bytes(pic.begin(), pic.begin() + 720 * 576 * 3 / 2));
}

TEST(Outputs, HeldSlotsRefuseTheFourthPicture) {
    Station m(1);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(1), 1);
    sim::OutputKnobs hold;
    hold.holdSlots = true;
    sim::setOutputKnobs(m.board(0), hold);
    const Bytes pic = randomBytes(352 * 288 * 3 / 2, 5);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ZR26_InputData(1, pic.data(), 352, 288, 0), 1) << i;
        EXPECT_EQ(CardSet()->unit(0)->nextSlot(1), (i + 1) % 3);
    }
    EXPECT_EQ(ZR26_InputData(1, pic.data(), 352, 288, 0), 0) << "every slot held";
    ASSERT_TRUE(m.shown(1, 3));
    const auto shown = sim::shownPictures(1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown[std::size_t(i)].slot, 3 + i);
    // Once the program lets go, the ring goes on where it stopped.
    sim::setOutputKnobs(m.board(0), {});
    EXPECT_EQ(m.put(1, pic, 352, 288, 0), 1);
    ASSERT_TRUE(m.shown(1, 4));
    EXPECT_EQ(sim::shownPictures(1)[3].slot, 3);
}

// The pictures a program writes out for a reader of the folder (the demo's
// DVR_DISPLAY_OUTPUTS) appear under their names only when whole: a watch on
// the folder sees each name arrive by a rename and never written into, the
// folder holds nothing else, and each file is its picture.
TEST(Outputs, WrittenOutPicturesAppearOnlyWhole) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "outputsXXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    struct Remove {
        std::string dir;
        ~Remove() { fs::remove_all(dir); }
    } remove{dir};
    Station m(1);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(1), 1);
    // The kernel queues a folder's events as the calls happen: what a
    // reader polling the folder could have seen is all in the queue.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeWatch{watch};
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    sim::OutputKnobs raw;
    raw.rawFolder = dir;
    sim::setOutputKnobs(m.board(0), raw);
    std::vector<Bytes> pictures;
    for (int i = 0; i < 3; ++i) {
        pictures.push_back(randomBytes(352 * 288 * 3 / 2, 20 + i));
        EXPECT_EQ(m.put(1, pictures.back(), 352, 288, 0), 1) << i;
    }
    ASSERT_TRUE(m.shown(1, 3));
    sim::setOutputKnobs(m.board(0), {});
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"output1-000000-352x288.yuv", "output1-000001-352x288.yuv",
                                               "output1-000002-352x288.yuv"}));
    std::vector<std::string> arrived;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            const std::string name = e->len ? e->name : "";
            if (!std::binary_search(names.begin(), names.end(), name)) continue;
            EXPECT_EQ(e->mask, std::uint32_t(IN_MOVED_TO)) << name << " was written under its own name";
            if (e->mask == IN_MOVED_TO) arrived.push_back(name);
        }
    }
    EXPECT_EQ(arrived, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::ifstream in(dir + "/" + names[i], std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, pictures[i]) << names[i];
    }
}

namespace {

struct TempFolder {
    std::string path = (std::filesystem::temp_directory_path() / "outputsXXXXXX").string();
    TempFolder() {
        if (!mkdtemp(path.data())) path.clear();
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr int kPicturesEach = 40;
Bytes writerPicture(std::uint32_t writer, int i) { return randomBytes(352 * 288 * 3 / 2, writer * 1000 + std::uint32_t(i)); }

// One program's run: its pictures on output 1, written out to the folder.
bool writePictures(const std::string& folder, std::uint32_t writer) {
    Station m(1);
    if (m.init() != 1 || m.open(1) != 1) return false;
    sim::OutputKnobs raw;
    raw.rawFolder = folder;
    sim::setOutputKnobs(m.board(0), raw);
    for (int i = 0; i < kPicturesEach; ++i)
        if (m.put(1, writerPicture(writer, i), 352, 288, 0) != 1) return false;
    const bool shown = m.shown(1, kPicturesEach);
    sim::setOutputKnobs(m.board(0), {});
    return shown;
}

}  // namespace

// Two programs (this process and this test run again as a second process)
// write the same folder at once: under each name lies one whole picture
// that one of them showed there, and no hidden file of either is left
// behind.
TEST(Outputs, TwoProgramsSharingAFolderWriteWholePicturesOnly) {
    if (const char* folder = std::getenv("DVR_TEST_SECOND_WRITER")) {
        ASSERT_TRUE(writePictures(folder, 2));
        return;
    }
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    std::string second = "DVR_TEST_SECOND_WRITER=" + dir.path;
    std::vector<char*> env{second.data()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=Outputs.TwoProgramsSharingAFolderWriteWholePicturesOnly";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    const bool mine = writePictures(dir.path, 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        const std::string name = e.path().filename().string();
        unsigned seq = 0;
        int end = 0;
        ASSERT_EQ(std::sscanf(name.c_str(), "output1-%6u-352x288.yuv%n", &seq, &end), 1) << name;
        ASSERT_EQ(end, int(name.size())) << name;
        ASSERT_LT(seq, unsigned(kPicturesEach)) << name;
        const Bytes bytes = readFile(e.path().string());
        EXPECT_TRUE(bytes == writerPicture(1, int(seq)) || bytes == writerPicture(2, int(seq))) << name;
        ++files;
    }
    EXPECT_EQ(files, kPicturesEach);
}

// A program's first picture in a folder clears the hidden files of its own
// pattern whose writer has gone (killed mid-picture); those of a writer that
// still runs, and every other file, stay.
TEST(Outputs, AProgramRemovesOnlyTheHiddenFilesOfWritersThatAreGone) {
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    auto part = [](long pid) { return ".output1-000003-352x288.yuv." + std::to_string(pid) + "-7.part"; };
    const std::string stale = part(gone), running = part(getppid()), other = ".output1-000004-352x288.yuv.part";
    for (const auto& name : {stale, running, other}) std::ofstream(dir.path + "/" + name) << "half";
    Station m(1);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(1), 1);
    sim::OutputKnobs raw;
    raw.rawFolder = dir.path;
    sim::setOutputKnobs(m.board(0), raw);
    const Bytes picture = writerPicture(1, 0);
    EXPECT_EQ(m.put(1, picture, 352, 288, 0), 1);
    ASSERT_TRUE(m.shown(1, 1));
    sim::setOutputKnobs(m.board(0), {});
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(dir.path + "/" + stale));
    EXPECT_TRUE(fs::exists(dir.path + "/" + running));
    EXPECT_TRUE(fs::exists(dir.path + "/" + other));
    EXPECT_EQ(readFile(dir.path + "/output1-000000-352x288.yuv"), picture);
}

TEST(Outputs, ChannelFiveAndThreeDsps) {
    Station m(3);
    ASSERT_EQ(m.init(), 1);
    EXPECT_EQ(ZR26_GetChannels(), 6);
    ASSERT_EQ(m.open(5), 1);
    EXPECT_TRUE(logHas(m.board(2), "CMD_OPEN_CHANNEL sub 1: 64"));
    EXPECT_TRUE(CardSet()->hasDoorbellThread(1));
    EXPECT_FALSE(CardSet()->hasDoorbellThread(0));
    ASSERT_EQ(m.open(4), 1);
    // Group 1 holds only DSP 2: the missing DSP 3 never counts as pending.
    for (int i = 0; i < 4; ++i) {
        const Bytes pic = randomBytes(64 * 16 * 3 / 2, std::uint32_t(i));
        ASSERT_EQ(m.put(4 + i % 2, pic, 64, 16, 0), 1);
    }
    EXPECT_TRUE(m.shown(4, 2));
    EXPECT_TRUE(m.shown(5, 2));
    EXPECT_EQ(ZR26_OpenChannel(6), 0);
}

// A closed output's program leaves no trace for the next station: DSP 3's
// FramePending words lived in a machine that is gone, and DSP 2 of a
// three-DSP station checks its group (itself alone) without reading them.
// The gone board's memory is held unreadable, so that any read of it faults
// rather than landing in the next machine's memory.
TEST(Outputs, AGroupCheckNeverReadsAProgramOfAnEarlierStation) {
    void* gone = nullptr;
    std::size_t goneBytes = 0;
    {
        Station m(4);
        ASSERT_EQ(m.init(), 1);
        ASSERT_EQ(m.open(7), 1);
        ASSERT_EQ(m.put(7, randomBytes(64 * 16 * 3 / 2, 1), 64, 16, 0), 1);
        ASSERT_TRUE(m.shown(7, 1));
        ASSERT_TRUE(logHas(m.board(3), "step 20: 264_MEM1 word 0 = 3"));
        const auto& desc = m.board(3).desc();
        gone = platform::kernel::machine().physicalView(desc.sdramPhysical, desc.sdramBytes);
        goneBytes = desc.sdramBytes;
        ASSERT_NE(gone, nullptr);
    }
    ASSERT_EQ(mmap(gone, goneBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0), gone);
    struct Unmap {
        void* at;
        std::size_t bytes;
        ~Unmap() { munmap(at, bytes); }
    } held{gone, goneBytes};
    Station m(3);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(4), 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m.put(4, randomBytes(64 * 16 * 3 / 2, std::uint32_t(i)), 64, 16, 0), 1);
    EXPECT_TRUE(m.shown(4, 3));
    EXPECT_EQ(sim::doorbellsWhileGroupPending(), 0);
}

TEST(Outputs, StandardDeInterlaceAndClose) {
    Station m(2);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(0), 1);
    EXPECT_EQ(ZR26_SetVideoStandard(2), 1);
    EXPECT_TRUE(eventually([&] { return logHas(m.board(1), "CMD_VIDEO_STANDARD sub 0: 2 2"); }));
    EXPECT_EQ(logCount(m.board(0), "CMD_VIDEO_STANDARD"), 0) << "DSP 0 has an open channel";
    EXPECT_EQ(ZR26_SetDeInterlaceMode(3, 1), 1) << "also for a closed channel";
    EXPECT_TRUE(eventually([&] { return logHas(m.board(1), "CMD_DEINTERLACE sub 1: 1 1"); }));
    EXPECT_EQ(ZR26_CloseChannel(2), 1) << "never opened";
    EXPECT_TRUE(eventually([&] { return logHas(m.board(1), "CMD_CLOSE_CHANNEL sub 0: 64"); }));
    // Close resets the ring: the next picture goes to slot 0 again.
    const Bytes pic = randomBytes(352 * 288 * 3 / 2, 9);
    ASSERT_EQ(m.put(0, pic, 352, 288, 0), 1);
    ASSERT_TRUE(m.shown(0, 1));
    EXPECT_EQ(ZR26_CloseChannel(0), 1);
    EXPECT_EQ(ZR26_InputData(0, pic.data(), 352, 288, 0), 0) << "closed";
    ASSERT_EQ(m.open(0), 1);
    EXPECT_EQ(CardSet()->unit(0)->nextSlot(0), 0);
    ASSERT_EQ(m.put(0, pic, 352, 288, 0), 1);
    ASSERT_TRUE(m.shown(0, 2));
    EXPECT_EQ(sim::shownPictures(0)[1].slot, 0);
}

// DSP 0's program stops reading commands and its command mailbox fills
// (through channel 1, which is not open): from then on every send to it fails.
// The fill starts once the program has taken up the knob: a pass of its loop
// that read the knob before it was set could otherwise empty the full
// mailbox after the fill.
void FillTheMailboxOfDsp0(Station& m) {
    sim::OutputKnobs deaf;
    deaf.stopReading = true;
    const int before = logCount(m.board(0), "stops reading commands");
    sim::setOutputKnobs(m.board(0), deaf);
    ASSERT_TRUE(eventually([&] { return logCount(m.board(0), "stops reading commands") > before; }));
    int sent = 0;
    while (ZR26_SetDeInterlaceMode(1, 1) == 1) ASSERT_LT(++sent, 1000);
}

TEST(Outputs, CommandsThatCannotBeSentAreReported) {
    Station m(1);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(0), 1);
    ASSERT_NO_FATAL_FAILURE(FillTheMailboxOfDsp0(m));
    EXPECT_EQ(ZR26_SetDeInterlaceMode(0, 1), 0);
    EXPECT_EQ(ZR26_CloseChannel(0), 1) << "the host side is closed all the same";
    EXPECT_FALSE(CardSet()->unit(0)->isOpen(0));
    EXPECT_EQ(ZR26_SetVideoStandard(1), 0) << "the DSP has no open channel: the standard was due and not sent";
    sim::setOutputKnobs(m.board(0), {});
    EXPECT_TRUE(eventually([] { return ZR26_SetVideoStandard(1) == 1; })) << "read again";
}

TEST(Outputs, StandardSkipsADeafDspWithAnOpenChannel) {
    Station m(2);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(0), 1);
    ASSERT_NO_FATAL_FAILURE(FillTheMailboxOfDsp0(m));
    // DSP 0 keeps its standard (its channel 0 is open), so its full mailbox
    // is never tried; DSP 1 gets the command.
    EXPECT_EQ(ZR26_SetVideoStandard(3), 1);
    EXPECT_TRUE(eventually([&] { return logHas(m.board(1), "CMD_VIDEO_STANDARD sub 0: 3 3"); }));
    sim::setOutputKnobs(m.board(0), {});
}

TEST(Outputs, APackedPictureOnABusySlotLeavesTheHeldPicturesAlone) {
    Station m(1);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(0), 1);
    sim::OutputKnobs hold;
    hold.holdSlots = true;
    hold.keepPictures = true;
    sim::setOutputKnobs(m.board(0), hold);
    const int w = 352, h = 288;
    const std::size_t slotBytes = boardlink::kSlotHeaderBytes + std::size_t(w) * h * 3 / 2;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ZR26_InputData(0, randomBytes(std::size_t(w) * h * 3 / 2, 20 + i).data(), w, h, 0), 1);
    ASSERT_TRUE(m.shown(0, 3));
    const auto slotMemory = [&](int k) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(std::uintptr_t(CardSet()->unit(0)->frameSlot(k)));
        return Bytes(at, at + slotBytes);
    };
    std::vector<Bytes> before;
    for (int k = 0; k < 3; ++k) before.push_back(slotMemory(k));
    // Packed pictures are converted straight into a free slot: a busy one
    // must refuse them before a byte is written.
    const Bytes packed = randomBytes(std::size_t(w) * h * 2, 30);
    EXPECT_EQ(ZR26_InputData(0, packed.data(), w, h, INPUT_YUYV), 0);
    EXPECT_EQ(ZR26_InputData(0, packed.data(), w, h, INPUT_UYVY), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(slotMemory(k), before[std::size_t(k)]) << "slot " << k;
    EXPECT_EQ(CardSet()->unit(0)->nextSlot(0), 0);
    // Let go: the packed picture goes to slot 0 and is shown converted.
    hold.holdSlots = false;
    sim::setOutputKnobs(m.board(0), hold);
    ASSERT_EQ(m.put(0, packed, w, h, INPUT_UYVY), 1);
    ASSERT_TRUE(m.shown(0, 4));
    const auto shown = sim::shownPictures(0)[3];
    EXPECT_EQ(shown.slot, 0);
    EXPECT_EQ(shown.bytes, toPlanar(packed, w, h, false));
}

TEST(Outputs, NoOpenReplyGivesUpAfterThirtyTries) {
    Station m(1);
    ASSERT_EQ(m.init(), 1);
    sim::OutputKnobs silent;
    silent.noOpenReply = true;
    sim::setOutputKnobs(m.board(0), silent);
    const std::uint32_t before = platform::clock::tickCount();
    EXPECT_EQ(m.open(0), 0);
    EXPECT_GE(platform::clock::tickCount() - before, 30u * 20u) << "30 tries of 20 ms each";
    EXPECT_FALSE(CardSet()->unit(0)->isOpen(0));
    const Bytes pic(352 * 288 * 3 / 2);
    EXPECT_EQ(ZR26_InputData(0, pic.data(), 352, 288, 0), 0);
}

TEST(Outputs, DoorbellThreadOfAnOpenBeforeInitIsStartedAgain) {
    Station m(1);
    sim::DisplayKnobs broken;
    broken.stopAt = 22;
    m.image(broken);
    boardlink::CCardSet::initWaitMs = 5000;
    EXPECT_EQ(ZR26_InitCards(), 0);
    boardlink::CCardSet::initWaitMs = boardlink::kInitWaitMs;
    EXPECT_EQ(ZR26_OpenChannel(0), 0) << "the DSP did not start";
    EXPECT_TRUE(CardSet()->hasDoorbellThread(0)) << "made, and ended at once";
    m.image(sim::DisplayKnobs{});
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(0), 1);
    const Bytes pic = randomBytes(352 * 288 * 3 / 2, 3);
    ASSERT_EQ(m.put(0, pic, 352, 288, 0), 1);
    EXPECT_TRUE(m.shown(0, 1)) << "the group's pictures are rung";
}

TEST(Outputs, ReleaseEndsADoorbellSpinningOnAPendingWord) {
    Station m(2);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(0), 1);
    // DSP 1's word set with no doorbell: nothing ever clears it.
    CardSet()->unit(1)->SetFramePending(0);
    const Bytes pic(352 * 288 * 3 / 2);
    ASSERT_EQ(ZR26_InputData(0, pic.data(), 352, 288, 0), 1);
    ASSERT_TRUE(eventually([] { return CardSet()->waitingDoorbells() == 1; })) << "the doorbell spins on the word";
    EXPECT_EQ(sim::shownCount(0), 0u);
    EXPECT_EQ(ZR26_ReleaseCards(), 1) << "returns: the spin watches its stop";
    EXPECT_EQ(CardSet(), nullptr);
}

TEST(Outputs, CloseWhileTheDoorbellWaitsLeavesTheCountAtZero) {
    Station m(2);
    ASSERT_EQ(m.init(), 1);
    ASSERT_EQ(m.open(0), 1);
    // The doorbell of group 0 waits on DSP 1's word with channel 0's picture counted.
    CardSet()->unit(1)->SetFramePending(0);
    const Bytes pic = randomBytes(352 * 288 * 3 / 2, 4);
    ASSERT_EQ(ZR26_InputData(0, pic.data(), 352, 288, 0), 1);
    ASSERT_TRUE(eventually([] { return CardSet()->waitingDoorbells() == 1; }));
    EXPECT_EQ(ZR26_CloseChannel(0), 1);
    // The word clears; the doorbell takes no count that the close dropped.
    std::atomic_ref(*reinterpret_cast<std::uint32_t*>(std::uintptr_t(CardSet()->unit(1)->sharedMemory(1)))).store(0);
    // Past the word and its count once it sleeps again (the station's one
    // thread that sleeps on the clock; it did not while it waited).
    ASSERT_TRUE(eventually([&] { return CardSet()->waitingDoorbells() == 0 && m.clock.sleepers() > 0; }));
    EXPECT_EQ(boardlink::g_pendingPictures[0].load(), 0) << "never below 0";
    ASSERT_EQ(m.open(0), 1);
    ASSERT_EQ(m.put(0, pic, 352, 288, 0), 1);
    ASSERT_TRUE(m.shown(0, 1)) << "the next picture is rung";
    EXPECT_EQ(sim::shownPictures(0).back().bytes, pic);
}

// ---------------------------------------------------------------------------

// A small planar picture that carries its channel and sequence number.
Bytes tagged(int channel, std::uint32_t seq) {
    Bytes b(16 * 2 * 3 / 2, 0);
    b[0] = std::uint8_t(channel);
    std::memcpy(b.data() + 1, &seq, 4);
    return b;
}
std::uint32_t tagOf(const sim::ShownPicture& p) {
    std::uint32_t seq;
    std::memcpy(&seq, p.head.data() + 1, 4);
    return seq;
}

TEST(Outputs, TenThousandPicturesOverEightChannelsWithASlowConsumer) {
    Station m(4);
    ASSERT_EQ(m.init(), 1);
    for (int b = 0; b < 4; ++b) {
        sim::OutputKnobs slow;
        slow.slowMaxUs = 300;
        slow.seed = std::uint32_t(b + 1);
        slow.keepPictures = false;
        sim::setOutputKnobs(m.board(b), slow);
    }
    for (int ch = 0; ch < 8; ++ch) ASSERT_EQ(m.open(ch), 1);
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint32_t>> placed(8);
    int refused = 0;
    for (std::uint32_t i = 0; i < 10000; ++i) {
        const int ch = int(rng() % 8);
        const Bytes pic = tagged(ch, i);
        // A busy slot refuses the picture at once; the caller tries again.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ZR26_InputData(ch, pic.data(), 16, 2, 0) != 1) {
            ++refused;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "picture " << i << " never placed";
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        placed[std::size_t(ch)].push_back(i);
    }
    for (int ch = 0; ch < 8; ++ch)
        ASSERT_TRUE(eventually([&] { return sim::shownCount(ch) >= placed[std::size_t(ch)].size(); }, 120)) << ch;
    EXPECT_GT(refused, 0) << "the consumer was slow enough to fill the rings";
    for (int ch = 0; ch < 8; ++ch) {
        const auto shown = sim::shownPictures(ch);
        std::vector<std::uint32_t> seen;
        for (const auto& p : shown) seen.push_back(tagOf(p));
        EXPECT_EQ(seen, placed[std::size_t(ch)]) << "output " << ch << ": shown = placed, in order, none twice";
        EXPECT_EQ(boardlink::g_pendingPictures[ch].load(), 0) << "every placed picture rung";
    }
    EXPECT_EQ(sim::doorbellsWhileGroupPending(), 0) << "never two doorbells outstanding in a group";
}

TEST(Outputs, CloseOpenAndInputRacingTheDoorbell) {
    Station m(2);
    ASSERT_EQ(m.init(), 1);
    for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(m.open(ch), 1);
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        const int ch = int(rng() % 4);
        for (int k = 0; k < 3; ++k) {
            const Bytes pic = tagged(ch, std::uint32_t(round * 10 + k));
            ZR26_InputData(ch, pic.data(), 16, 2, 0);
        }
        if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        EXPECT_EQ(ZR26_CloseChannel(ch), 1);
        ASSERT_GE(boardlink::g_pendingPictures[ch].load(), 0);
        ASSERT_EQ(m.open(ch), 1);
    }
    // After all that every channel's next picture is still rung and shown.
    for (int ch = 0; ch < 4; ++ch) {
        const std::size_t before = sim::shownCount(ch);
        ASSERT_TRUE(eventually([&] { return boardlink::g_pendingPictures[ch].load() == 0; }));
        const Bytes pic = tagged(ch, 99999);
        ASSERT_EQ(m.put(ch, pic, 16, 2, 0), 1);
        ASSERT_TRUE(eventually([&] {
            const auto s = sim::shownPictures(ch);
            return s.size() > before && tagOf(s.back()) == 99999;
        })) << ch;
    }
    for (int ch = 0; ch < 4; ++ch) EXPECT_GE(boardlink::g_pendingPictures[ch].load(), 0);
}

}  // namespace
