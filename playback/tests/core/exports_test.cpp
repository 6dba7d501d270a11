// The exported interface: ports and handles, the common rules, and the
// names the callers import.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/window.h"
#include "r26dec.h"
#include "recording.h"

namespace {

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

TEST_F(Exports, OpenFileExTwiceGivesTwoHandlesThatOwnTheirPorts) {
    const auto path = record();
    const int32_t h0 = R26_OpenFileEx(path.c_str());
    const int32_t h1 = R26_OpenFileEx(path.c_str());
    ASSERT_NE(h0, 0);
    ASSERT_NE(h1, 0);
    EXPECT_NE(h0, h1);
    for (int32_t h : {h0, h1}) EXPECT_TRUE(h < 0 || h > 128) << h;

    int32_t w = 0, h = 0;
    EXPECT_EQ(R26_GetPictureSize(0, &w, &h), 0);  // port 0 answers only to its handle
    EXPECT_EQ(R26_GetPictureSize(1, &w, &h), 0);
    ASSERT_EQ(R26_GetPictureSize(h0, &w, &h), 1);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(R26_GetFileTotalFrames(h1), 98u);

    EXPECT_EQ(R26_CloseFile(h0), 1);
    EXPECT_EQ(R26_GetPictureSize(h0, &w, &h), 0);  // the handle is gone with the file
    EXPECT_EQ(R26_GetFileHeadLength(0), 64);       // port 0 answers to its number again
    EXPECT_EQ(R26_OpenFile(0, path.c_str()), 1);
    EXPECT_EQ(R26_GetPictureSize(0, &w, &h), 1);
    // The next handle goes to the first free port, which is now 2.
    const int32_t h2 = R26_OpenFileEx(path.c_str());
    EXPECT_NE(h2, 0);
    EXPECT_NE(h2, h0);
    EXPECT_EQ(R26_GetPictureSize(2, &w, &h), 0);
    EXPECT_EQ(R26_CloseFile(h1), 1);
    EXPECT_EQ(R26_CloseFile(h2), 1);
    EXPECT_EQ(R26_CloseFile(0), 1);
}

TEST_F(Exports, OpenFileExOfABadFileGivesNull) {
    recwriter::Writer w;
    w.garbage(20000, 3);
    const auto path = testrec::save(w, dir_, "bad.mpg");
    EXPECT_EQ(R26_OpenFileEx(path.c_str()), 0);
    EXPECT_EQ(R26_OpenFileEx(nullptr), 0);
    EXPECT_EQ(R26_GetFileHeadLength(0), 64);
}

TEST_F(Exports, OpenFileExPassesOverStreamPorts) {
    auto head = recwriter::fileHeadBytes({});
    ASSERT_EQ(R26_OpenStream(0, head.data(), 64, 0), 1);
    const auto path = record();
    const int32_t h = R26_OpenFileEx(path.c_str());
    ASSERT_NE(h, 0);
    EXPECT_EQ(R26_OpenFile(0, path.c_str()), 0);
    EXPECT_EQ(R26_GetLastError(0), uint32_t{R26_ERR_STREAM_MODE});
    EXPECT_EQ(R26_GetPictureSize(1, nullptr, nullptr), 0);
    int32_t w = 0, ht = 0;
    EXPECT_EQ(R26_GetPictureSize(1, &w, &ht), 0);  // port 1 took the file by handle
    EXPECT_EQ(R26_CloseFile(h), 1);
    EXPECT_EQ(R26_CloseStream(0), 1);
}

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
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(Exports, FilePortPropertiesAndErrorWord) {
    const auto path = record(251);
    ASSERT_EQ(R26_OpenFile(9, path.c_str()), 1);
    EXPECT_EQ(R26_GetLastError(9), 0u);
    EXPECT_EQ(R26_GetSourceBufferRemain(9), 10000u);
    EXPECT_EQ(R26_GetFileTotalFrames(9), 249u);
    EXPECT_EQ(R26_GetFileTime(9), 9u);  // (249 - 1) / 25
    EXPECT_EQ(R26_GetCurrFrameRate(9), 25u);
    EXPECT_EQ(R26_OpenFile(9, dir_.file("none.mpg").c_str()), 0);
    EXPECT_EQ(R26_GetPictureSize(9, nullptr, nullptr), 0);
    int32_t w = 0, h = 0;
    EXPECT_EQ(R26_GetPictureSize(9, &w, &h), 0);  // the old file was closed by the new open
}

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
    EXPECT_EQ(bytes, 4u * 12u);
    KeyFramePos pos{};
    EXPECT_EQ(ZR_PLAY_GetNextKeyFramePos(h, 0, 2, &pos), 1);
    EXPECT_EQ(pos.FrameNum, 25u);
    EXPECT_EQ(R26_GetPriorKeyFramePos(h, 60, 1, &pos), 1);
    EXPECT_EQ(pos.FrameNum, 50u);
    EXPECT_EQ(R26_CloseFile(h), 1);
}

TEST_F(Exports, IndexThreadSwitchedOffForEveryPort) {
    EXPECT_EQ(R26_SetIndextThread(0, -2, 12345), -2);  // no such port: every port
    platform::window::ScopedMemoryWindow win;
    ASSERT_EQ(R26_SetMsgWnd(6, win.handle()), 1);
    ASSERT_EQ(R26_OpenFile(6, record().c_str()), 1);
    KeyFramePos pos{};
    EXPECT_EQ(R26_GetKeyFramePos(6, 0, 2, &pos), 0);
    EXPECT_EQ(R26_CloseFile(6), 1);
    EXPECT_TRUE(win.window().takeAll().empty());
}

TEST_F(Exports, ImportedNamesShareTheEntryPoints) {
    void* lib = dlopen("libR26DEC.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    const std::pair<const char*, const char*> same[] = {
        {"ZR_PLAY_OpenFile", "R26_OpenFile"},
        {"ZR_PLAY_GetKeyFramePos", "R26_GetKeyFramePos"},
        {"R26_GetPriorKeyFramePos", "R26_GetKeyFramePos"},
        {"R26_SetIndextThread", "R26_SetIndexThread"},
        {"R26_InputVideoData", "R26_InputAudioData"},
        {"ZR_PLAY_InputData", "R26_InputData"},
    };
    for (auto [a, b] : same) {
        void* pa = dlsym(lib, a);
        ASSERT_NE(pa, nullptr) << a;
        EXPECT_EQ(pa, dlsym(lib, b)) << a;
    }
    dlclose(lib);
}
