// The exported interface: ports and handles, the common rules, and the
// names the callers import.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/dialog.h"
#include "platform/window.h"
#include "r26dec.h"
#include "recording.h"

namespace {

// Each record() call writes a new file, r0.mpg, r1.mpg and so on, of the frame count asked for, so
// a test can open several files at once.
class Exports : public ::testing::Test {
protected:
    std::string record(std::uint32_t frames = 100) {
        recwriter::Writer w;
        testrec::Recording r;
        r.frames = frames;
        testrec::writeFrames(w, r);
        return testrec::save(w, dir_, "r" + std::to_string(files_++) + ".mpg");
    }
    testrec::TempDir dir_;
    int files_ = 0;
};

}  // namespace

// Handles from R26_OpenFileEx take the lowest free ports, here 0 and 1, yet are never numbers from
// 0 to 128. While a handle holds a port, calls by the port's number fail. Closing the handle gives
// the number back.
TEST_F(Exports, OpenFileExTwiceGivesTwoHandlesThatOwnTheirPorts) {
    const auto path = record();
    const int32_t h0 = R26_OpenFileEx(path.c_str());
    const int32_t h1 = R26_OpenFileEx(path.c_str());
    ASSERT_NE(h0, 0);
    ASSERT_NE(h1, 0);
    EXPECT_NE(h0, h1);
    // A handle must be negative or above 128, so it can never be mistaken for a port number.
    for (int32_t h : {h0, h1}) EXPECT_TRUE(h < 0 || h > 128) << h;

    int32_t w = 0, h = 0;
    EXPECT_EQ(R26_GetPictureSize(0, &w, &h), 0);  // port 0 answers only to its handle
    EXPECT_EQ(R26_GetPictureSize(1, &w, &h), 0);
    ASSERT_EQ(R26_GetPictureSize(h0, &w, &h), 1);
    EXPECT_EQ(w, 352);
    // The file of 100 frames reports 98 in all, as the 251-frame file below reports 249.
    EXPECT_EQ(R26_GetFileTotalFrames(h1), 98u);

    EXPECT_EQ(R26_CloseFile(h0), 1);
    EXPECT_EQ(R26_GetPictureSize(h0, &w, &h), 0);  // the handle is gone with the file
    // With port 0 free again, asking it by number gets the idle head length of 64.
    EXPECT_EQ(R26_GetFileHeadLength(0), 64);       // port 0 answers to its number again
    EXPECT_EQ(R26_OpenFile(0, path.c_str()), 1);
    EXPECT_EQ(R26_GetPictureSize(0, &w, &h), 1);
    // The next handle goes to the first free port, which is now 2.
    const int32_t h2 = R26_OpenFileEx(path.c_str());
    EXPECT_NE(h2, 0);
    EXPECT_NE(h2, h0);
    // Port 2 is held by h2, so asking by its number fails.
    EXPECT_EQ(R26_GetPictureSize(2, &w, &h), 0);
    EXPECT_EQ(R26_CloseFile(h1), 1);
    EXPECT_EQ(R26_CloseFile(h2), 1);
    EXPECT_EQ(R26_CloseFile(0), 1);
}

// A file of 20000 bytes of garbage and a null path both give handle 0, and port 0 is left idle
// with its head length of 64.
TEST_F(Exports, OpenFileExOfABadFileGivesNull) {
    recwriter::Writer w;
    w.garbage(20000, 3);
    const auto path = testrec::save(w, dir_, "bad.mpg");
    EXPECT_EQ(R26_OpenFileEx(path.c_str()), 0);
    EXPECT_EQ(R26_OpenFileEx(nullptr), 0);
    EXPECT_EQ(R26_GetFileHeadLength(0), 64);
}

// Port 0 is held by a stream, so the handle goes to port 1. R26_OpenFile on port 0 then fails with
// the stream-mode error instead of replacing the stream.
TEST_F(Exports, OpenFileExPassesOverStreamPorts) {
    auto head = recwriter::fileHeadBytes({});
    ASSERT_EQ(R26_OpenStream(0, head.data(), 64, 0), 1);
    const auto path = record();
    const int32_t h = R26_OpenFileEx(path.c_str());
    ASSERT_NE(h, 0);
    EXPECT_EQ(R26_OpenFile(0, path.c_str()), 0);
    EXPECT_EQ(R26_GetLastError(0), uint32_t{R26_ERR_STREAM_MODE});
    // Null out pointers are refused on any port. The next call shows that port 1 refuses by number
    // as well.
    EXPECT_EQ(R26_GetPictureSize(1, nullptr, nullptr), 0);
    int32_t w = 0, ht = 0;
    EXPECT_EQ(R26_GetPictureSize(1, &w, &ht), 0);  // port 1 took the file by handle
    EXPECT_EQ(R26_CloseFile(h), 1);
    EXPECT_EQ(R26_CloseStream(0), 1);
}

// The calls run in the order listed while the array is built, so Create on port 127 happens before
// SetEndlessStream and the others. Ports 0 to 127 are valid; -1, 128, 200, 300, 500 and 999 are
// bad. Idle ports answer with defaults. Several calls return a fixed value whatever their
// arguments, and SetEndlessStream reports a bad port as -1 rather than 0.
TEST_F(Exports, CommonRulesForBadPortsAndIdlePorts) {
    struct Case {
        const char* what;
        int64_t got, want;
    } cases[] = {
        {"GetSdkVersion", R26_GetSdkVersion(0), 0x04250200},
        {"GetSdkVersion bad port", R26_GetSdkVersion(500), 0x04250200},
        {"GetFileHeadLength idle", R26_GetFileHeadLength(5), 64},
        {"GetFileHeadLength bad", R26_GetFileHeadLength(200), 0},
        {"CloseFile bad", R26_CloseFile(-1), 0},
        {"OpenFile bad", R26_OpenFile(128, "x"), 0},
        {"Create bad", R26_Create(128, 0, 0, 0, 0, 0), 0},
        {"Create", R26_Create(127, 0, 0, 0, 352, 288), 1},
        {"GetLastError bad", R26_GetLastError(999), 0},
        {"SetEndlessStream", R26_SetEndlessStream(3, 1), 1},
        {"SetEndlessStream bad", R26_SetEndlessStream(300, 1), -1},
        {"GetSourceBufferRemain idle", R26_GetSourceBufferRemain(4), 10000},
        {"InputData not a stream", R26_InputData(4, "abc", 3, 0), 0},
        {"InputAudioData not a stream", R26_InputAudioData(4, "abc", 3), 1},
        {"GetStreamOpenMode", R26_GetStreamOpenMode(4), 0},
        {"SetIndexThread returns the priority", R26_SetIndexThread(1, 9, 0), 9},
        {"GetFileTime idle", R26_GetFileTime(4), 0},
        {"GetCurrFrameRate idle", R26_GetCurrFrameRate(4), 0},
        {"GetIndexInfo without count", R26_GetIndexInfo(4, nullptr, nullptr), 0},
        {"GetFileStartTime without record", R26_GetFileStartTime(4, nullptr), 0},
        {"GetPictureSize without out values", R26_GetPictureSize(4, nullptr, nullptr), 0},
        {"Play bad port", R26_Play(200, 0), 0},
        {"SetSDKThreadPriority out of range", R26_SetSDKThreadPriority(9, 0), 9},
        {"InitDDraw", R26_InitDDraw(7), 1},
        {"SetDisplayRate", R26_SetDisplayRate(4, 25), 1},
        {"SetDisplayRate bad", R26_SetDisplayRate(128, 25), 0},
        {"RigisterDrawFun", R26_RigisterDrawFun(4, 1, 2), 1},
        {"RigisterDrawFun bad", R26_RigisterDrawFun(-5, 1, 2), 0},
        {"GetBufferValue", R26_GetBufferValue(1, 2), 1},
        {"SetDisplayBuf", R26_SetDisplayBuf(1, 2), 1},
        {"GetDisplayBuf", R26_GetDisplayBuf(3), 20},
        {"GetCaps", R26_GetCaps(), 1},
        {"RealeseDDraw", R26_RealeseDDraw(), 1},
    };
    // Every call has already run before the first comparison is made.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A 251-frame file on port 9 reports 249 frames at 25 per second, which gives 9 seconds. A later
// open of a missing file fails and leaves the port without a file.
TEST_F(Exports, FilePortPropertiesAndErrorWord) {
    const auto path = record(251);
    ASSERT_EQ(R26_OpenFile(9, path.c_str()), 1);
    EXPECT_EQ(R26_GetLastError(9), 0u);
    EXPECT_EQ(R26_GetSourceBufferRemain(9), 10000u);
    EXPECT_EQ(R26_GetFileTotalFrames(9), 249u);
    EXPECT_EQ(R26_GetFileTime(9), 9u);  // (249 - 1) / 25
    EXPECT_EQ(R26_GetCurrFrameRate(9), 25u);
    // The failed open closes the file the port already held.
    EXPECT_EQ(R26_OpenFile(9, dir_.file("none.mpg").c_str()), 0);
    EXPECT_EQ(R26_GetPictureSize(9, nullptr, nullptr), 0);
    int32_t w = 0, h = 0;
    EXPECT_EQ(R26_GetPictureSize(9, &w, &h), 0);  // the old file was closed by the new open
}

// The message window is set on port 0 before the open, and it receives the handle's index-ready
// message. That message carries wParam 1 and the handle itself in lParam, not the port number.
TEST_F(Exports, IndexReadyMessageNamesTheHandle) {
    platform::window::ScopedMemoryWindow win;
    const auto path = record();
    // The message window is set per port before the open; port 0 will be
    // taken by the handle.
    ASSERT_EQ(R26_SetMsgWnd(0, win.handle()), 1);
    const int32_t h = R26_OpenFileEx(path.c_str());
    ASSERT_NE(h, 0);
    auto msg = win.window().waitFor(WM_FILEINDEXREADY);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->wParam, 1u);
    EXPECT_EQ(msg->lParam, static_cast<uint32_t>(h));
    uint32_t bytes = 0;
    EXPECT_EQ(R26_GetIndexInfo(h, nullptr, &bytes), 1);
    // The index holds 4 entries of 12 bytes each.
    EXPECT_EQ(bytes, 4u * 12u);
    KeyFramePos pos{};
    // The next key frame after frame 0 is 25, and the prior key frame before frame 60 is 50; both
    // calls are made with the handle.
    EXPECT_EQ(ZR_PLAY_GetNextKeyFramePos(h, 0, 2, &pos), 1);
    EXPECT_EQ(pos.FrameNum, 25u);
    EXPECT_EQ(R26_GetPriorKeyFramePos(h, 60, 1, &pos), 1);
    EXPECT_EQ(pos.FrameNum, 50u);
    EXPECT_EQ(R26_CloseFile(h), 1);
}

// Port -2 names no port, so the setting applies to every port, and the call returns its second
// argument. With the index thread off, port 6 opens without an index: key-frame lookups fail and
// the message window receives nothing.
TEST_F(Exports, IndexThreadSwitchedOffForEveryPort) {
    EXPECT_EQ(R26_SetIndextThread(0, -2, 12345), -2);  // no such port: every port
    platform::window::ScopedMemoryWindow win;
    ASSERT_EQ(R26_SetMsgWnd(6, win.handle()), 1);
    ASSERT_EQ(R26_OpenFile(6, record().c_str()), 1);
    KeyFramePos pos{};
    EXPECT_EQ(R26_GetKeyFramePos(6, 0, 2, &pos), 0);
    EXPECT_EQ(R26_CloseFile(6), 1);
    // No index-ready message, or any other message, reached the window.
    EXPECT_TRUE(win.window().takeAll().empty());
}

// A bad port given to either callback setter shows one message box each; port 5 is valid and shows
// none, so exactly two boxes appear, each with an empty caption and the information icon.
TEST_F(Exports, DecodeCallbackOnABadPortTellsTheUser) {
    std::vector<platform::dialog::MessageBox> shown;
    platform::dialog::setPresenter([&](const platform::dialog::MessageBox& box) { shown.push_back(box); });
    EXPECT_EQ(R26_SetDecCallBack(200, nullptr, 1), 0);
    EXPECT_EQ(R26_SetDecCallBackEx(-3, nullptr, 0, 0), 0);
    EXPECT_EQ(R26_SetDecCallBack(5, nullptr, 0), 1);
    EXPECT_EQ(R26_SetDecCallBackEx(5, nullptr, 0, 0), 1);
    // The presenter is cleared before the test leaves, so no later message box is pushed into this
    // test's local vector after it is gone.
    platform::dialog::setPresenter({});
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& box : shown) {
        EXPECT_EQ(box.text, "通道号错误!");
        EXPECT_EQ(box.caption, "");
        EXPECT_EQ(box.icon, platform::dialog::Icon::information);
    }
}

namespace {

// The dynamic symbols the library defines, by name, with their addresses,
// read from the library file itself.
std::map<std::string, std::uint64_t> definedFunctions(const std::string& path) {
    // Reads the whole library into memory and walks its 64-bit ELF section headers. Each dynamic
    // symbol table is paired with its string table through sh_link.
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::map<std::string, std::uint64_t> out;
    // A file too short for an ELF header, or one that could not be read, gives an empty map, which
    // the test reports.
    if (file.size() < sizeof(Elf64_Ehdr)) return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr strings = section(sh.sh_link);
        for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
            // Keeps only the functions the library defines: undefined imports and symbols that are
            // not functions are skipped.
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
            // The name is the NUL-terminated string at st_name in the linked string table. A later
            // symbol of the same name overwrites the address.
            out[file.data() + strings.sh_offset + sym.st_name] = sym.st_value;
        }
    }
    return out;
}

}  // namespace

// Finds the library file from the address of one of its functions, then checks the name table file
// against the exports. Every name on a line must be exported at the same address as the line's
// first name, and no two lines may share an address. Nothing may be exported that the table leaves
// out.
TEST_F(Exports, TheLibraryExportsExactlyTheNamesOfItsTableOnTheirEntryPoints) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&R26_GetSdkVersion), &info), 0);
    const auto defined = definedFunctions(info.dli_fname);
    ASSERT_FALSE(defined.empty()) << info.dli_fname;

    std::ifstream table(DVR_EXPORT_NAMES);
    ASSERT_TRUE(table) << DVR_EXPORT_NAMES;
    std::set<std::string> listed;
    std::map<std::uint64_t, std::string> entryOf;  // address -> first name of its table line
    for (std::string line; std::getline(table, line);) {
        // Blank lines and lines starting with # are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream names(line);
        std::string first, name;
        names >> first;
        // Starts with the first name itself, then reads more names until the stream runs dry,
        // which leaves name empty and ends the loop.
        for (name = first; !name.empty(); name.clear(), names >> name) {
            listed.insert(name);
            const auto it = defined.find(name);
            if (it == defined.end()) {
                ADD_FAILURE() << name << " is not exported";
                continue;
            }
            EXPECT_EQ(it->second, defined.at(first)) << name << " is not the entry point of " << first;
        }
        // A first name that is not exported has no entry point to record.
        if (!defined.count(first)) continue;
        // emplace fails when another line's first name already holds this address, and seen then
        // names that line.
        const auto [seen, fresh] = entryOf.emplace(defined.at(first), first);
        EXPECT_TRUE(fresh) << first << " shares its entry point with " << seen->second;
    }
    for (const auto& [name, address] : defined)
        EXPECT_TRUE(listed.count(name)) << name << " is exported but not in the table";
}

// ------------------------------------------------ stand-alone video decoding

namespace {

// Reverses each whole group of 4 bytes, turning a frame from word form into byte form; a tail
// shorter than 4 bytes stays as it is.
std::vector<std::uint8_t> byteForm(std::vector<std::uint8_t> frame) {
    for (std::size_t i = 0; i + 4 <= frame.size(); i += 4) std::reverse(frame.begin() + long(i), frame.begin() + long(i) + 4);
    return frame;
}

}  // namespace

// Each format code makes the decoder write pixels of its own size. Every pixel must equal the
// first, the first must differ from the 0xEE fill, and nothing may be written past width x height
// pixels. Codes 0, 258 and 999 give YUY2, whose first byte is the frame's Y of 90.
TEST(StandAloneDecoder, EachFormatCodeWritesRowsOfItsOwnWidth) {
    constexpr int kWidth = 176, kHeight = 144;
    struct Case {
        int32_t code;
        int bytesPerPixel;
    } cases[] = {{0, 2}, {258, 2}, {516, 4}, {771, 3}, {1026, 2}, {1282, 2}, {999, 2}};
    const auto key = recwriter::greyFrame(true, 64, 90);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Code 0 stands for plain R26_DecInit, without a format code.
        VideoDecoder* d = c.code == 0 ? R26_DecInit(kWidth, kHeight) : R26_DecInitEx(kWidth, kHeight, c.code);
        ASSERT_NE(d, nullptr);
        const std::size_t bytes = std::size_t(kWidth) * kHeight * std::size_t(c.bytesPerPixel);
        // 64 spare bytes of 0xEE after the picture show whether the decoder writes past it.
        std::vector<std::uint8_t> out(bytes + 64, 0xEE);
        // The result is the number of frame bytes used, here the whole key frame.
        EXPECT_EQ(R26_DecFrame(d, key.data(), out.data()), key.size());
        const auto px = std::size_t(c.bytesPerPixel);
        for (std::size_t i = 0; i < bytes; i += px)
            ASSERT_EQ(std::memcmp(&out[i], out.data(), px), 0) << "pixel " << i / px;
        EXPECT_NE(std::memcmp(out.data(), &out[bytes], px), 0) << "the first pixel was not written";
        EXPECT_TRUE(std::all_of(out.begin() + long(bytes), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
        if (px == 2 && (c.code == 0 || c.code == 258 || c.code == 999)) {
            EXPECT_EQ(out[0], 90) << "YUY2 luma";
        }
        EXPECT_EQ(R26_DecFree(d), 1);
    }
}

// A key frame decodes to Y 40 in either byte order, from a buffer of exactly its size.
// R26_DecFrameEx also takes it wrapped in a pack, with a null output under DECODE_FAST.
TEST(StandAloneDecoder, FramesInEitherByteOrderAndInsideAPack) {
    VideoDecoder* d = R26_DecInit(352, 288);
    ASSERT_NE(d, nullptr);
    const auto key = recwriter::greyFrame(true, 128, 40);
    std::vector<std::uint8_t> out(352 * 288 * 2);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
    } cases[] = {{"word form", key}, {"byte form", byteForm(key)}};
    for (const auto& c : cases) {
        std::fill(out.begin(), out.end(), 0);
        // The frame alone, in a buffer of exactly its size.
        auto exact = std::make_unique<std::uint8_t[]>(c.frame.size());
        std::memcpy(exact.get(), c.frame.data(), c.frame.size());
        EXPECT_EQ(R26_DecFrame(d, exact.get(), out.data()), key.size()) << c.what;
        EXPECT_EQ(out[0], 40) << c.what;
    }
    // A pack: tag, stamp, frame number, Length, then the frame.
    std::vector<std::uint8_t> pack = {'0', '0', 'd', 'c', 0, 0, 0, 0, 7, 0, 0, 0};
    const auto length = static_cast<std::uint32_t>(key.size());
    // The Length is written little-endian, low byte first.
    for (int i = 0; i < 4; ++i) pack.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    pack.insert(pack.end(), key.begin(), key.end());
    // The result counts the frame alone, not the 16-byte pack head in front of it.
    EXPECT_EQ(R26_DecFrameEx(d, pack.data(), nullptr, DECODE_FAST), key.size());
    EXPECT_EQ(R26_DecFree(d), 1);
}

// A width of 0 and a height of 5000 are both refused. R26_DecFree accepts null and returns 1.
// Decoding with a null decoder or a null frame gives 0.
TEST(StandAloneDecoder, RefusesWhatItCannotDecode) {
    EXPECT_EQ(R26_DecInit(0, 288), nullptr);
    EXPECT_EQ(R26_DecInitEx(352, 5000, 516), nullptr);
    EXPECT_EQ(R26_DecFree(nullptr), 1);
    const auto key = recwriter::greyFrame(true, 64);
    std::vector<std::uint8_t> out(352 * 288 * 2);
    EXPECT_EQ(R26_DecFrame(nullptr, key.data(), out.data()), 0u);
    EXPECT_EQ(R26_DecFrameEx(nullptr, key.data(), out.data(), 0), 0u);
    VideoDecoder* d = R26_DecInit(352, 288);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(R26_DecFrame(d, nullptr, out.data()), 0u);
    EXPECT_EQ(R26_DecFrameEx(d, nullptr, out.data(), 0), 0u);
    R26_DecFree(d);
}
