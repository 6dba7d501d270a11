// libR4400.so exports the names of its version script and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "encode/encode_settings.h"
#include "helpers.h"
#include "r4400.h"

TEST(Exports, TheLibraryExportsExactlyItsVersionScript) {
    std::set<std::string> listed;
    std::ifstream map(R44_MAP);
    // Matches only indented lines of the form `R44_Name;`. For example, `    R44_InitDSPs;`
    // captures `R44_InitDSPs`, while scope labels such as `global:` or a wildcard line do not
    // match.
    std::regex name(R"(^\s+(R44_\w+);)");
    for (std::string line; std::getline(map, line);) {
        std::smatch m;
        if (std::regex_search(line, m, name)) listed.insert(m[1]);
    }
    // If the map file cannot be opened or contains no matching names, `listed` stays empty.
    // Without this assertion, an empty `nm` result would compare equal to it and the test would
    // pass without checking anything.
    ASSERT_FALSE(listed.empty());

    // `--defined-only` drops the undefined dynamic symbols the library imports, so only what it
    // provides is compared. The path is single-quoted for the shell.
    auto out = r44test::CommandOutput(std::string("nm -D --defined-only '") + R44_LIBRARY + "'");
    std::istringstream lines(std::string(out.begin(), out.end()));
    std::set<std::string> exported;
    // Each `nm` line is read as three whitespace-separated tokens: address, symbol type letter and
    // name. Only the name is kept, and reading stops at the first extraction that fails.
    for (std::string address, kind, symbol; lines >> address >> kind >> symbol;) exported.insert(symbol);
    // Set equality fails both on an export missing from the script and on an extra export the
    // script does not list.
    EXPECT_EQ(exported, listed);

    // `RTLD_NOW` resolves every undefined reference at load time, so a missing dependency fails
    // here rather than at a later call. `RTLD_LOCAL` keeps the library's symbols out of the global
    // namespace.
    void* lib = dlopen(R44_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // A non-null `dlsym` result shows that each scripted name resolves at run time. Streaming the
    // name labels which symbol failed.
    for (const auto& n : listed) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    dlclose(lib);
}

// The interface is these 86 functions, listed here by hand from the
// interface's tables (not from the version script): nm -D shows exactly them.
TEST(Exports, TheInterfaceIsExactlyTheEightySixFunctions) {
    const std::set<std::string> interface = {
        "R44_ChannelOpen",
        "R44_GetLastErrorNum",
        "R44_InitDSPs",
        "R44_GetSDKVersion",
        "R44_DeInitDSPs",
        "R44_SetupSubChannel",
        "R44_StartVideoPreviewEx1",
        "R44_GetTotalDSPs",
        "R44_GetTotalChannels",
        "R44_SetVideoClip",
        "R44_ChannelClose",
        "R44_GetBoardInfo",
        "R44_GetBoardNum",
        "R44_GetBoardChannel",
        "R44_ResetDSP",
        "R44_TestDSP",
        "R44_TestEncPara",
        "R44_SetVideoStandard",
        "R44_SetDefaultVideoStandard",
        "R44_SetVideoLostMode",
        "R44_SetD1VerticalFilterMode",
        "R44_StartVideoPreview",
        "R44_StartVideoPreviewEx",
        "R44_UpdateOverlay",
        "R44_StopVideoPreview",
        "R44_SetOverlayColorKey",
        "R44_ReleaseOverlay",
        "R44_RestoreOverlay",
        "R44_SetVideoPara",
        "R44_GetVideoPara",
        "R44_GetVideoSignal",
        "R44_SetVideoSharp",
        "R44_SetVideoNightFilter",
        "R44_SetAudioPreview",
        "R44_SetAudioPreviewVolume",
        "R44_GetSoundLevel",
        "R44_GetRawAudioVolume",
        "R44_SetEncodeAudioType",
        "R44_StartVideoCapture",
        "R44_StopVideoCapture",
        "R44_SetStreamType",
        "R44_GetStreamType",
        "R44_SetEncoderPictureFormat",
        "R44_SetAllEncoderPictureFormat",
        "R44_SetEncoderFormat",
        "R44_SetIBPMode",
        "R44_SetDefaultQuant",
        "R44_SetBitrateControlMode",
        "R44_SetupBitrateControl",
        "R44_CaptureIFrame",
        "R44_RegisterMessageNotifyHandle",
        "R44_RegisterStreamReadCallback",
        "R44_SetupNotifyThreshold",
        "R44_ReadStreamData",
        "R44_GetSystemHeader",
        "R44_GetSubChannelStreamType",
        "R44_GetFramesStatistics",
        "R44_GetOriginalImage",
        "R44_GetOriginalImageEx",
        "R44_SetImageStream",
        "R44_RegisterImageStreamCallback",
        "R44_LoadYUV444FromBmpFile",
        "R44_LoadYUVFromBmpFile",
        "R44_SaveYUVToBmpFile",
        "R44_SetLogoDisplayMode",
        "R44_SetLogo",
        "R44_SetLogoEx",
        "R44_EnableLogo",
        "R44_StopLogo",
        "R44_SetOsdDisplayMode",
        "R44_SetOsd",
        "R44_SetMosaic",
        "R44_SetupMotionDetection",
        "R44_AdjustMotionDetectPrecision",
        "R44_StartMotionDetection",
        "R44_StopMotionDetection",
        "R44_MotionAnalyzer",
        "R44_GetMotionData",
        "R44_InitDisk",
        "R44_DeInitDisk",
        "R44_TurnOnDisk",
        "R44_TurnOffDisk",
        "R44_GetDiskState",
        "R44_TurnOnDiskEx",
        "R44_TurnOffDiskEx",
        "R44_GetDiskStateEx",
    };
    // A duplicated string in the initializer collapses into one set element, so a typo or repeated
    // entry drops the count below 86 and stops the test before the comparison.
    ASSERT_EQ(interface.size(), 86u);
    auto out = r44test::CommandOutput(std::string("nm -D --defined-only '") + R44_LIBRARY + "'");
    std::istringstream lines(std::string(out.begin(), out.end()));
    std::set<std::string> exported;
    for (std::string address, kind, symbol; lines >> address >> kind >> symbol;) exported.insert(symbol);
    // This checks the exports against an independent list, so a name added to or dropped from the
    // version script is caught here even when the first test still passes.
    EXPECT_EQ(exported, interface);
}

// Before R44_InitDSPs every export does nothing and returns 1 (or the value
// its table names); the sub-stream switch in particular stays as it was.
TEST(Exports, BeforeTheStartNothingHappens) {
    // `SubStreamSwitch()` returns something assignable. Setting it to 0 first gives the final
    // check a known value, so any call below that changed it would show up.
    r44::SubStreamSwitch() = 0;
    const unsigned int h = R44_HANDLE(0);
    const R44Rect rect{0, 0, 352, 288};
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    // Each call runs while the array is brace-initialized, in the order written, and its result is
    // paired with its name so a failing expectation reports which export misbehaved.
    const std::pair<const char*, int> calls[] = {
        {"R44_SetupSubChannel", R44_SetupSubChannel(h, 1)},
        {"R44_ChannelClose", R44_ChannelClose(static_cast<int>(h))},
        {"R44_StartVideoPreview", R44_StartVideoPreview(h, 1, &rect, 1, 0, 25)},
        {"R44_StartVideoPreviewEx1", R44_StartVideoPreviewEx1(h, 1, &rect, 0, 0, 0)},
        {"R44_StopVideoPreview", R44_StopVideoPreview(h)},
        {"R44_SetOverlayColorKey", R44_SetOverlayColorKey(0xFF00FF)},
        {"R44_UpdateOverlay", R44_UpdateOverlay()},
        {"R44_ReleaseOverlay", R44_ReleaseOverlay()},
        {"R44_RestoreOverlay", R44_RestoreOverlay()},
        {"R44_SetVideoPara", R44_SetVideoPara(h, 1, 2, 3, 4)},
        {"R44_GetVideoPara", R44_GetVideoPara(h, &a, &b, &c, &d, &e)},
        {"R44_SetVideoClip", R44_SetVideoClip(h, 1, 1)},
        {"R44_SetVideoSharp", R44_SetVideoSharp(h, 1)},
        {"R44_SetVideoNightFilter", R44_SetVideoNightFilter(h, 1)},
        {"R44_SetAudioPreview", R44_SetAudioPreview(h, 1)},
        {"R44_SetAudioPreviewVolume", R44_SetAudioPreviewVolume(h, 10)},
        {"R44_GetSoundLevel", R44_GetSoundLevel(h)},
        {"R44_StartVideoCapture", R44_StartVideoCapture(h)},
        {"R44_StartMotionDetection", R44_StartMotionDetection(h)},
        {"R44_SetOsd", R44_SetOsd(h, 1)},
        {"R44_GetOriginalImageEx", R44_GetOriginalImageEx(h, nullptr, &f, 1)},
    };
    // Every call in the table is expected to return 1, including the getters, which are given
    // writable outputs or, for `GetOriginalImageEx`, a null buffer.
    for (const auto& [name, result] : calls) EXPECT_EQ(result, 1) << name;
    // `ChannelOpen` is the exception in the table: before initialization it returns -1 rather than
    // 1.
    EXPECT_EQ(R44_ChannelOpen(0), -1);
    // The switch must still hold the 0 set above, showing that neither `SetupSubChannel` nor any
    // other early call touched it.
    EXPECT_EQ(r44::SubStreamSwitch(), 0);
}
