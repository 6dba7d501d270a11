// The flat exported interface. Each function resolves its port, applies the
// common rules and hands over to the port; nothing here holds logic of its
// own, and no C++ exception crosses into the caller.
#include <algorithm>
#include <cstring>
#include <new>

#include "format.h"
#include "multi_window.h"
#include "platform/dialog.h"
#include "port_table.h"
#include "r26dec.h"
#include "video_decoder.h"
#include "wave_player.h"

using namespace r26;

namespace {

// Runs fn and turns any escaping exception (an allocation failure, a wait for
// the caller's own callback refused) into the failure result.
template <typename Result, typename Fn>
Result guarded(Result failure, Fn&& fn) noexcept {
    // ExportCall records how many ports the thread's callback-wait list holds. Its destructor, run
    // on return or throw, cuts the list back to that size, so waits recorded by beforeWaitingFor
    // during this call do not outlive it.
    try {
        ExportCall call;
        return fn();
    } catch (...) {
        // A refused wait arrives here as CallFromOwnCallback after refuseWait has set the port's
        // error to R26_ERR_CALLBACK_WAIT, so GetLastError still tells the caller why the call
        // failed.
        return failure;
    }
}

// Runs fn(port) for a port argument that resolves, else returns failure.
template <typename Result, typename Fn>
Result withPort(std::int32_t value, Result failure, Fn&& fn) noexcept {
    // The value is resolved before guarded runs, so an unresolved value returns failure without
    // creating any ExportCall.
    const int index = ResolvePort(value);
    if (index == kNoPort) return failure;
    // port(index) runs inside the guarded lambda, so anything it throws is caught as well.
    return guarded(failure, [&] { return fn(port(index)); });
}

// Create and OpenFile accept only a port number in this range, not every value that ResolvePort
// would accept.
bool bareNumber(std::int32_t value) { return value >= 0 && value < kPortCount; }

}  // namespace

// C linkage and default visibility keep each exported name unmangled and visible, even when the
// rest of the library is built hidden.
#define R26_EXPORT extern "C" __attribute__((visibility("default")))
// Each alias is a second exported symbol for the same function, and decltype(target) gives it the
// target's exact type.
#define R26_ALIAS(name, target) \
    R26_EXPORT decltype(target) name __attribute__((alias(#target)));

// ------------------------------------------------------------ open / close

R26_EXPORT int32_t R26_Create(int32_t portNum, R26_HWND window, int32_t left, int32_t top, int32_t right,
                              int32_t bottom) {
    if (!bareNumber(portNum)) return 0;
    return guarded<int32_t>(0, [&] {
        // The window and rectangle go to the port unchecked; this export answers 1 whenever create
        // returns without throwing.
        port(portNum).create(window, left, top, right, bottom);
        return 1;
    });
}

R26_EXPORT int32_t R26_OpenFile(int32_t portNum, const char* path) {
    if (!bareNumber(portNum)) return 0;
    return guarded<int32_t>(0, [&] {
        PlayPort& p = port(portNum);
        // The new handle is passed to openFile and, only after a successful open, to markOpened.
        const std::uint32_t handle = newHandle(portNum);
        if (!p.openFile(path ? path : "", handle, false)) {
            // When the open fails but the port still holds an open file, its table entry is left
            // as it was. Otherwise the entry is marked closed.
            if (!p.fileOpen()) markClosed(portNum);
            return 0;
        }
        markOpened(portNum, handle, false);
        return 1;
    });
}

// Unlike OpenFile, this picks the port itself and returns the new handle instead of 1. It returns
// 0 when no port takes the file.
R26_EXPORT int32_t R26_OpenFileEx(const char* path) {
    return guarded<int32_t>(0, [&] {
        const std::string p = path ? path : "";
        for (int i = 0; i < kPortCount; ++i) {
            // Entries that entryFree rejects are skipped without asking their port.
            if (!entryFree(i)) continue;
            PlayPort& candidate = port(i);
            const std::uint32_t handle = newHandle(i);
            if (candidate.openFile(p, handle, true)) {
                markOpened(i, handle, true);
                return static_cast<int32_t>(handle);
            }
            // A port that holds a stream is passed over; a file that one port
            // refuses every port would refuse, so the search ends there.
            if (candidate.lastError() != R26_ERR_STREAM_MODE) break;
        }
        // Reached when every free port was tried, or when the search stopped on a port's error.
        return 0;
    });
}

R26_EXPORT int32_t R26_CloseFile(int32_t value) {
    const int index = ResolvePort(value);
    if (index == kNoPort) return 0;
    return guarded<int32_t>(0, [&] {
        // closeFile runs before markClosed, so the table entry is released only after the port has
        // let the file go.
        port(index).closeFile();
        markClosed(index);
        return 1;
    });
}

// The last argument is accepted and ignored, as it is in InputData.
R26_EXPORT int32_t R26_OpenStream(int32_t value, const void* head, uint32_t length, uint32_t) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.openStream(head, length) ? 1 : 0; });
}

R26_EXPORT int32_t R26_SetStreamOpenMode(int32_t value, uint32_t mode) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.setStreamOpenMode(mode) ? 1 : 0; });
}

R26_EXPORT int32_t R26_GetStreamOpenMode(int32_t value) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return static_cast<int32_t>(p.streamOpenMode()); });
}

R26_EXPORT int32_t R26_InputData(int32_t value, const void* data, uint32_t length, uint32_t) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.inputData(data, length) ? 1 : 0; });
}

R26_EXPORT int32_t R26_InputAudioData(int32_t value, const void* data, uint32_t length) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.inputAudioData(data, length);
        return 1;
    });
}
// Video data goes through the same call as audio data.
R26_ALIAS(R26_InputVideoData, R26_InputAudioData)

R26_EXPORT int32_t R26_ResetBuffer(int32_t value, uint32_t) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.resetBuffer();
        return 1;
    });
}

// ResetBuffer ignores its second argument, so 0 serves.
R26_EXPORT int32_t R26_ResetSourceBuffer(int32_t value) { return R26_ResetBuffer(value, 0); }

R26_EXPORT uint32_t R26_GetSourceBufferRemain(int32_t value) {
    return withPort<uint32_t>(value, 0, [&](PlayPort& p) { return p.sourceBufferRemain(); });
}

R26_EXPORT int32_t R26_SetSourceBufferCB(int32_t value, uint32_t threshold, SourceBufferCallBackProc callback,
                                         uint32_t user1, uint32_t user2) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setSourceBufferCallback(threshold, callback, user1, user2);
        return 1;
    });
}

R26_EXPORT int32_t R26_ResetSourceBufFlag(int32_t value) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.rearmSourceBufferCallback();
        return 1;
    });
}

R26_EXPORT int32_t R26_SetStreamSpeed(int32_t value, int32_t factor, int32_t faster) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setStreamSpeed(factor, faster);
        return 1;
    });
}

R26_EXPORT int32_t R26_SetEndlessStream(int32_t value, int32_t flag) {
    // A bad port answers with a value that no port number has.
    return withPort<int32_t>(value, kNoPort, [&](PlayPort& p) {
        p.setEndless(flag);
        // Success answers with the flag as passed, so the caller cannot tell a flag equal to
        // kNoPort from a bad port.
        return flag;
    });
}

R26_EXPORT int32_t R26_CloseStream(int32_t value) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.closeStream();
        return 1;
    });
}

R26_EXPORT int32_t R26_GetFileHeadLength(int32_t value) {
    // The head length is the same for every port, but an unresolved port still gets 0.
    return withPort<int32_t>(value, 0, [](PlayPort&) { return static_cast<int32_t>(kFileHeadLength); });
}

R26_EXPORT uint32_t R26_GetLastError(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.lastError(); });
}

// Needs no port: any argument gets the version.
R26_EXPORT uint32_t R26_GetSdkVersion(int32_t) { return R26_SDK_VERSION; }

// -------------------------------------------------------------- properties

R26_EXPORT int32_t R26_GetPictureSize(int32_t value, int32_t* width, int32_t* height) {
    // Null outputs fail before the port is resolved, so no error is left on the port.
    if (!width || !height) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.pictureSize(*width, *height) ? 1 : 0; });
}

R26_EXPORT int32_t R26_GetFileStartTime(int32_t value, R26_SystemTime* start) {
    if (!start) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        auto t = p.startTime();
        // When the port knows no start time, the call returns 0 and leaves start untouched.
        if (!t) return 0;
        std::memcpy(start->Fields, t->fields.data(), sizeof start->Fields);
        return 1;
    });
}

R26_EXPORT uint32_t R26_GetFileTime(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) -> uint32_t {
        if (!p.fileOpen() || p.streamMode() || p.totalFrames() == 0) return 0;
        // Gives whole seconds up to the last frame: 250 frames at 25 per second give 249 / 25 = 9.
        return (p.totalFrames() - 1) / p.framesPerSecond();
    });
}

R26_EXPORT uint32_t R26_GetFileTotalFrames(int32_t value) {
    // A stream has no total, so 0.
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.streamMode() ? 0u : p.totalFrames(); });
}

// Differs from GetCurrentFrameRate below only in answering 0 while no file is open.
R26_EXPORT uint32_t R26_GetCurrFrameRate(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.fileOpen() ? p.framesPerSecond() : 0u; });
}

R26_EXPORT uint32_t R26_GetCurrentFrameRate(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.framesPerSecond(); });
}

// ---------------------------------------------------------- key-frame index

R26_EXPORT int32_t R26_SetIndexThread(int32_t enable, int32_t priority, int32_t value) {
    // An out-of-range priority is passed on as no priority, while the enable flag still reaches
    // setIndexThread. The priority that came in is returned either way.
    std::optional<std::int32_t> prio;
    if (priority >= -7 && priority <= 7) prio = priority;
    const int index = ResolvePort(value);
    // A value that resolves to no port applies the setting to every port.
    if (index == kNoPort) {
        for (int i = 0; i < kPortCount; ++i) port(i).setIndexThread(enable != 0, prio);
    } else {
        port(index).setIndexThread(enable != 0, prio);
    }
    return priority;
}
// A second exported name, spelled as callers import it.
R26_ALIAS(R26_SetIndextThread, R26_SetIndexThread)

R26_EXPORT int32_t R26_SetIndexInfoCallBack(int32_t value, IndexInfoCallBackProc callback, uint32_t user) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setIndexCallback(callback, user);
        return 1;
    });
}

R26_EXPORT int32_t R26_SetMsgWnd(int32_t value, R26_HWND window) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setMsgWindow(window);
        return 1;
    });
}

R26_EXPORT int32_t R26_GetIndexInfo(int32_t value, KeyFrameIndexEntry* buffer, uint32_t* bytes) {
    // bytes must point to a size, while buffer is passed on as it is, null or not.
    if (!bytes) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.indexInfo(buffer, *bytes) ? 1 : 0; });
}

R26_EXPORT int32_t R26_GetKeyFramePos(int32_t value, uint32_t v, uint32_t mode, KeyFramePos* pos) {
    if (!pos) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.priorKeyFrame(v, mode, *pos) ? 1 : 0; });
}
// The prior key frame is also what GetKeyFramePos answers.
R26_ALIAS(R26_GetPriorKeyFramePos, R26_GetKeyFramePos)

R26_EXPORT int32_t R26_GetNextKeyFramePos(int32_t value, uint32_t v, uint32_t mode, KeyFramePos* pos) {
    if (!pos) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.nextKeyFrame(v, mode, *pos) ? 1 : 0; });
}

// ------------------------------------------------------- direct pack reader

R26_EXPORT int32_t R26_GetKeyFramePosQV(int32_t value, uint32_t ms, uint32_t* offset, uint32_t* length) {
    // Every output pointer is checked before the port is resolved; a null one answers 0 and leaves
    // no error on the port.
    if (!offset || !length) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.keyFramePosQV(ms, *offset, *length) ? 1 : 0; });
}

R26_EXPORT int32_t R26_GetNextFramePosQV(int32_t value, uint32_t* offset, uint32_t* length, uint32_t* kind) {
    if (!offset || !length || !kind) return 0;
    return withPort<int32_t>(value, 0,
                             [&](PlayPort& p) { return p.nextFramePosQV(*offset, *length, *kind) ? 1 : 0; });
}

// ------------------------------------------------------------ play control

R26_EXPORT int32_t R26_Play(int32_t value, R26_HWND window) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.play(window) ? 1 : 0; });
}

R26_EXPORT int32_t R26_Pause(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) {
        p.pause();
        return 1;
    });
}

R26_EXPORT int32_t R26_Stop(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) {
        p.stop();
        return 1;
    });
}

R26_EXPORT int32_t R26_Fast(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) {
        p.fast();
        return 1;
    });
}

R26_EXPORT int32_t R26_Slow(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) {
        p.slow();
        return 1;
    });
}

R26_EXPORT int32_t R26_SetPlaySpeed(int32_t value, int32_t factor, int32_t slowFlag) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        // Any nonzero slowFlag counts as true.
        p.setPlaySpeed(factor, slowFlag != 0);
        return 1;
    });
}

R26_EXPORT int32_t R26_OneByOne(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) { return p.oneByOne() ? 1 : 0; });
}
R26_ALIAS(R26_PlayBySingleFrame, R26_OneByOne)

R26_EXPORT int32_t R26_OneByOneBack(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) { return p.oneByOneBack() ? 1 : 0; });
}
R26_ALIAS(R26_PlayBySingleFrameBack, R26_OneByOneBack)

R26_EXPORT int32_t R26_SetPlayTime(int32_t value, uint32_t ms) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.setPlayTime(ms) ? 1 : 0; });
}
R26_ALIAS(R26_SetPlayedTimeEx, R26_SetPlayTime)

R26_EXPORT int32_t R26_SetPlayPos(int32_t value, float pos) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.setPlayPos(pos) ? 1 : 0; });
}

R26_EXPORT int32_t R26_SetCurrentFrameNum(int32_t value, uint32_t frame) {
    // The frame number goes to seekFrames.
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.seekFrames(frame) ? 1 : 0; });
}

R26_EXPORT int32_t R26_SetFilePos(int32_t value, uint32_t offset) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.setFilePos(offset) ? 1 : 0; });
}

R26_EXPORT int32_t R26_SetSDKThreadPriority(int32_t priority, int32_t value) {
    // Out of range, no port is touched and the priority comes back unchanged, just as it does on
    // success.
    if (priority < -7 || priority > 7) return priority;
    const int index = ResolvePort(value);
    for (int i = 0; i < kPortCount; ++i) {
        // A resolved value picks one port, while kNoPort means all of them. Both setThreadPriority
        // and setIndexPriority receive the priority.
        if (index != kNoPort && i != index) continue;
        port(i).setThreadPriority(priority);
        port(i).setIndexPriority(priority);
    }
    return priority;
}

R26_EXPORT uint32_t R26_GetPlayTime(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.playTime(); });
}
R26_ALIAS(R26_GetPlayedTimeEx, R26_GetPlayTime)

R26_EXPORT float R26_GetPlayPos(int32_t value) {
    // Failure answers 0.0.
    return withPort<float>(value, 0.0f, [](PlayPort& p) { return p.playPos(); });
}

R26_EXPORT uint32_t R26_GetCurrFrameNum(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.currentFrameNum(); });
}
R26_ALIAS(R26_GetCurrentFrameNum, R26_GetCurrFrameNum)

R26_EXPORT uint32_t R26_GetPlayedFrameNum(int32_t value) {
    // Answers with framesDecoded, not with the current frame number.
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.framesDecoded(); });
}
R26_ALIAS(R26_GetPlayedFrames, R26_GetPlayedFrameNum)

R26_EXPORT float R26_GetAverageBPS(int32_t value) {
    return withPort<float>(value, 0.0f, [](PlayPort& p) { return p.averageBps(); });
}

R26_EXPORT float R26_GetDynamicBPS(int32_t value) {
    return withPort<float>(value, 0.0f, [](PlayPort& p) { return p.dynamicBps(); });
}

// ------------------------------------------------------------ notification

R26_EXPORT int32_t R26_SetFileEndMsg(int32_t value, R26_HWND window, uint32_t message) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setFileEndMessage(window, message);
        return 1;
    });
}

R26_EXPORT int32_t R26_SetDisplayCallBack(int32_t value, DisplayCallBackProc callback) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setDisplayCallback(callback);
        return 1;
    });
}

R26_EXPORT int32_t R26_SetSnapShotCallBack(int32_t value, SnapShotCallBackProc callback) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setSnapShotCallback(callback);
        return 1;
    });
}

namespace {

// The decode callbacks tell the user of a bad port, not only the caller.
int32_t setDecodeCallback(int32_t value, DecCallBackProc callback, std::optional<bool> planar) noexcept {
    // Resolved outside the lambda but checked inside it, so the dialog shown for a bad port also
    // runs under guarded.
    const int index = ResolvePort(value);
    return guarded<int32_t>(0, [&] {
        if (index == kNoPort) {
            platform::dialog::show({"通道号错误!", "", platform::dialog::Icon::information});
            return 0;
        }
        port(index).setDecCallback(callback, planar);
        return 1;
    });
}

}  // namespace

R26_EXPORT int32_t R26_SetDecCallBack(int32_t value, DecCallBackProc callback, int32_t planar) {
    // Any nonzero planar becomes true. The Ex form below passes no planar choice at all and
    // ignores its two extra arguments.
    return setDecodeCallback(value, callback, planar != 0);
}

R26_EXPORT int32_t R26_SetDecCallBackEx(int32_t value, DecCallBackProc callback, uint32_t, uint32_t) {
    return setDecodeCallback(value, callback, std::nullopt);
}

R26_EXPORT int32_t R26_SetPicQuality(int32_t value, int32_t quality) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        // Any nonzero quality counts as true; GetPicQuality hands it back as 1 or 0.
        p.setPicQuality(quality != 0);
        return 1;
    });
}

R26_EXPORT int32_t R26_GetPicQuality(int32_t value, int32_t* quality) {
    if (!quality) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        *quality = p.picQuality() ? 1 : 0;
        return 1;
    });
}

// ----------------------------------------------------------------- display

R26_EXPORT int32_t R26_SetDisplayRegion(int32_t value, uint32_t region, const int32_t* rect, R26_HWND window,
                                        int32_t enable) {
    // The port refuses a region above 3 and sets R26_ERR_PARA.
    return withPort<int32_t>(value, 0,
                             [&](PlayPort& p) { return p.setDisplayRegion(region, rect, window, enable != 0) ? 1 : 0; });
}

R26_EXPORT int32_t R26_SetWindowEdge(int32_t value, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setWindowEdge(left, top, right, bottom);
        return 1;
    });
}

R26_EXPORT int32_t R26_SetOverlayMode(int32_t value, int32_t on, uint32_t colorKey) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setOverlayMode(on != 0, colorKey);
        return 1;
    });
}

R26_EXPORT int32_t R26_GetOverlayMode(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) { return p.overlayMode() ? 1 : 0; });
}

R26_EXPORT uint32_t R26_GetColorKey(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.colorKey(); });
}

R26_EXPORT int32_t R26_SetVideoColor(int32_t value, int32_t brightness, int32_t contrast, int32_t saturation,
                                     int32_t hue, uint32_t region) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        // setVideoColor stores each value in the form its adjustment uses. Brightness b becomes 2
        // * b - 128. Contrast and saturation become 64 / (v - 64), or 0 at 64. Hue h becomes h -
        // 64.
        return p.setVideoColor(brightness, contrast, saturation, hue, region) ? 1 : 0;
    });
}

R26_EXPORT int32_t R26_GetVideoColor(int32_t value, int32_t* brightness, int32_t* contrast, int32_t* saturation,
                                     int32_t* hue, uint32_t region) {
    if (!brightness || !contrast || !saturation || !hue) return 0;
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        int32_t v[4];
        // A region above 3 gives 0 and leaves the outputs untouched. Otherwise videoColor turns
        // the stored values back: a stored contrast of 4 gives 64 / 4 + 64 = 80.
        if (!p.videoColor(v, region)) return 0;
        *brightness = v[0];
        *contrast = v[1];
        *saturation = v[2];
        *hue = v[3];
        return 1;
    });
}

R26_EXPORT int32_t R26_RefreshPlay(int32_t value) {
    // refresh answers false when the port is not playing. This call asks for three refresh passes,
    // while RealtimeRefreshPlay asks for a realtime one.
    return withPort<int32_t>(value, 0, [](PlayPort& p) { return p.refresh(false) ? 1 : 0; });
}

R26_EXPORT int32_t R26_RealtimeRefreshPlay(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) { return p.refresh(true) ? 1 : 0; });
}

R26_EXPORT int32_t R26_UpdateDisplay(int32_t value, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        const int32_t rect[4] = {left, top, right, bottom};
        p.updateDisplayRect(rect);
        return 1;
    });
}

R26_EXPORT int32_t R26_SetDisplayRate(int32_t value, int32_t) {
    // The rate is ignored, and any resolved port gets 1.
    return withPort<int32_t>(value, 0, [](PlayPort&) { return 1; });
}

// ------------------------------------------------------------------- sound

R26_EXPORT int32_t R26_OpenSound(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) { return p.openSound() ? 1 : 0; });
}
// Three exported names, one function.
R26_ALIAS(R26_OpenSoundShare, R26_OpenSound)
R26_ALIAS(R26_PlaySound, R26_OpenSound)

R26_EXPORT int32_t R26_CloseSound(int32_t value) {
    return withPort<int32_t>(value, 0, [](PlayPort& p) {
        p.closeSound();
        return 1;
    });
}
R26_ALIAS(R26_CloseSoundShare, R26_CloseSound)

R26_EXPORT int32_t R26_SetVolume(int32_t value, uint32_t volume) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        p.setVolume(volume);
        return 1;
    });
}

R26_EXPORT uint32_t R26_GetVolume(int32_t value) {
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.volume(); });
}

R26_EXPORT uint32_t R26_GetAudioType(int32_t value) {
    // Answers with whatever reportedAudioType gives, or 0 for an unresolved port.
    return withPort<uint32_t>(value, 0, [](PlayPort& p) { return p.reportedAudioType(); });
}

// ------------------------------------------------------------- snapshots

R26_EXPORT int32_t R26_SnapShot(int32_t value, const char* path) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.snapShot(path ? path : "") ? 1 : 0; });
}

R26_EXPORT int32_t R26_SnapFileEx(int32_t value, uint32_t, int32_t count, const char* path) {
    // The second argument is ignored.
    return withPort<int32_t>(value, 0, [&](PlayPort& p) { return p.snapFileEx(count, path ? path : "") ? 1 : 0; });
}

// Borrows the last port: whatever is open there is closed, before and after.
R26_EXPORT int32_t R26_SearchPicture(const char* path, uint8_t* buffer, uint32_t value, uint32_t mode) {
    // Always the last port, whatever the caller has open there.
    constexpr int kSearchPort = kPortCount - 1;
    return guarded<int32_t>(0, [&] {
        PlayPort& p = port(kSearchPort);
        // Closed first so the search sees only this file, which also closes any file a caller had
        // open on that port.
        p.closeFile();
        markClosed(kSearchPort);
        // Null arguments fail after that close and leave R26_ERR_PARA on the port.
        if (!path || !buffer) {
            p.setError(R26_ERR_PARA);
            return 0;
        }
        const std::uint32_t handle = newHandle(kSearchPort);
        // After a failed open the entry stays marked closed from the step above.
        if (!p.openFile(path, handle, false)) return 0;
        markOpened(kSearchPort, handle, false);
        const bool found = p.searchPicture(buffer, value, mode);
        // Closed again whether or not the picture was found.
        p.closeFile();
        markClosed(kSearchPort);
        return found ? 1 : 0;
    });
}

R26_EXPORT int32_t R26_ShowKeyFrame(const char* path, uint32_t ms, R26_HWND window, KeyFramePos* pos) {
    // These take no port argument; utilityPort supplies the port they work on.
    return guarded<int32_t>(0, [&] { return utilityPort().showKeyFrame(path ? path : "", ms, window, pos) ? 1 : 0; });
}

R26_EXPORT int32_t R26_ShowKeyFrameEx(const char* path, uint32_t offset, R26_HWND window) {
    return guarded<int32_t>(0, [&] { return utilityPort().showKeyFrameEx(path ? path : "", offset, window) ? 1 : 0; });
}

R26_EXPORT int32_t R26_ConvertToBMPFile(int32_t value, const uint8_t* picture, uint32_t size, int32_t width,
                                        int32_t height, int32_t format, const char* path) {
    return withPort<int32_t>(value, 0, [&](PlayPort& p) {
        return p.convertToBmp(picture, size, width, height, format, path ? path : "") ? 1 : 0;
    });
}

// ------------------------------------------------ stand-alone video decoding

namespace {

// No check is made here, so the handle must come from R26_DecInit or R26_DecInitEx.
r26::VideoDecoder* decoderOf(::VideoDecoder* handle) { return reinterpret_cast<r26::VideoDecoder*>(handle); }

::VideoDecoder* makeDecoder(int32_t width, int32_t height, int code, int bytesPerPixel) {
    return guarded<::VideoDecoder*>(nullptr, [&]() -> ::VideoDecoder* {
        r26::VideoDecoder* d = CreateVideoDecoder(width, height);
        if (!d) return nullptr;
        // Output rows are width * bytesPerPixel bytes. A decoder that refuses the format is freed
        // so nothing is left behind.
        if (!SetOutputFormat(d, width * bytesPerPixel, code)) {
            FreeVideoDecoder(d);
            return nullptr;
        }
        return reinterpret_cast<::VideoDecoder*>(d);
    });
}

}  // namespace

R26_EXPORT ::VideoDecoder* R26_DecInit(int32_t width, int32_t height) {
    return makeDecoder(width, height, VIDEO_OUT_YUY2, 2);
}

R26_EXPORT ::VideoDecoder* R26_DecInitEx(int32_t width, int32_t height, int32_t code) {
    // Unknown codes decode as YUY2 at 2 bytes per pixel, as R26_DecInit does.
    switch (code) {
    case VIDEO_OUT_RGB32: return makeDecoder(width, height, code, 4);
    case VIDEO_OUT_RGB24: return makeDecoder(width, height, code, 3);
    case VIDEO_OUT_RGB565:
    case VIDEO_OUT_RGB555: return makeDecoder(width, height, code, 2);
    default: return makeDecoder(width, height, VIDEO_OUT_YUY2, 2);
    }
}

// The caller hands over a frame without its length: the decoder reads no
// more than the byte count the frame's own head states.
R26_EXPORT uint32_t R26_DecFrame(::VideoDecoder* decoder, const uint8_t* frame, uint8_t* output) {
    if (!decoder || !frame) return 0;
    // The byte count comes from the frame's own head, and at least 8 bytes are passed on.
    const std::uint32_t bytes = std::max<std::uint32_t>(StatedFrameBytes(frame), 8);
    return DecodeFrame(decoderOf(decoder), frame, bytes, output, 0);
}

// A whole video pack: the frame follows the 16-byte pack head, whose Length
// says how many bytes of it the pack holds.
R26_EXPORT uint32_t R26_DecFrameEx(::VideoDecoder* decoder, const uint8_t* videoPack, uint8_t* output,
                                   uint32_t flags) {
    if (!decoder || !videoPack) return 0;
    // The pack's length is read little-endian and capped at kMaxFrameBytes, then raised to at
    // least 8. Decoding starts kVideoHeadLength bytes into the pack.
    const std::uint32_t length = std::min<std::uint32_t>(readLe32(videoPack + pack::Length), kMaxFrameBytes);
    return DecodeFrame(decoderOf(decoder), videoPack + kVideoHeadLength, std::max<std::uint32_t>(length, 8), output,
                       flags);
}

R26_EXPORT int32_t R26_DecFree(::VideoDecoder* decoder) {
    // Always answers 1.
    FreeVideoDecoder(decoderOf(decoder));
    return 1;
}

// ------------------------------------------ entry points kept for callers

R26_EXPORT int32_t R26_InitDDraw(uint32_t) { return 1; }
R26_EXPORT int32_t R26_RigisterDrawFun(int32_t value, uint32_t, uint32_t) {
    // Only checks that the value resolves to a port.
    return ResolvePort(value) == kNoPort ? 0 : 1;
}
R26_EXPORT int32_t R26_GetBufferValue(uint32_t, uint32_t) { return 1; }
R26_EXPORT int32_t R26_SetDisplayBuf(uint32_t, uint32_t) { return 1; }
// A fixed 20 for any argument.
R26_EXPORT int32_t R26_GetDisplayBuf(uint32_t) { return 20; }
R26_EXPORT int32_t R26_GetCaps(void) { return 1; }
// Both names answer 1 and do nothing else.
R26_ALIAS(R26_RealeseDDraw, R26_GetCaps)

// ------------------------------------------- the names the callers import

R26_ALIAS(ZR_PLAY_OpenFile, R26_OpenFile)
R26_ALIAS(ZR_PLAY_CloseFile, R26_CloseFile)
R26_ALIAS(ZR_PLAY_OpenStream, R26_OpenStream)
R26_ALIAS(ZR_PLAY_InputData, R26_InputData)
R26_ALIAS(ZR_PLAY_ResetSourceBuffer, R26_ResetSourceBuffer)
R26_ALIAS(ZR_PLAY_CloseStream, R26_CloseStream)
R26_ALIAS(ZR_PLAY_GetFileHeadLength, R26_GetFileHeadLength)
R26_ALIAS(ZR_PLAY_GetLastError, R26_GetLastError)
R26_ALIAS(ZR_PLAY_GetPictureSize, R26_GetPictureSize)
R26_ALIAS(ZR_PLAY_GetFileTime, R26_GetFileTime)
R26_ALIAS(ZR_PLAY_GetFileTotalFrames, R26_GetFileTotalFrames)
R26_ALIAS(ZR_PLAY_SetIndexInfoCallBack, R26_SetIndexInfoCallBack)
R26_ALIAS(ZR_PLAY_SetMsgWnd, R26_SetMsgWnd)
R26_ALIAS(ZR_PLAY_GetKeyFramePos, R26_GetKeyFramePos)
R26_ALIAS(ZR_PLAY_GetNextKeyFramePos, R26_GetNextKeyFramePos)
R26_ALIAS(ZR_PLAY_Play, R26_Play)
R26_ALIAS(ZR_PLAY_Pause, R26_Pause)
R26_ALIAS(ZR_PLAY_Stop, R26_Stop)
R26_ALIAS(ZR_PLAY_Fast, R26_Fast)
R26_ALIAS(ZR_PLAY_Slow, R26_Slow)
R26_ALIAS(ZR_PLAY_OneByOne, R26_OneByOne)
R26_ALIAS(ZR_PLAY_OneByOneBack, R26_OneByOneBack)
R26_ALIAS(ZR_PLAY_SetPlayPos, R26_SetPlayPos)
R26_ALIAS(ZR_PLAY_SetPlayedTimeEx, R26_SetPlayTime)
R26_ALIAS(ZR_PLAY_GetPlayPos, R26_GetPlayPos)
R26_ALIAS(ZR_PLAY_GetPlayedTimeEx, R26_GetPlayTime)
R26_ALIAS(ZR_PLAY_GetCurrentFrameNum, R26_GetCurrFrameNum)
R26_ALIAS(ZR_PLAY_SetPicQuality, R26_SetPicQuality)
R26_ALIAS(ZR_PLAY_SetFileEndMsg, R26_SetFileEndMsg)
R26_ALIAS(ZR_PLAY_SetSDKThreadPriority, R26_SetSDKThreadPriority)
R26_ALIAS(ZR_PLAY_SetDisplayCallBack, R26_SetDisplayCallBack)
R26_ALIAS(ZR_PLAY_RefreshPlay, R26_RefreshPlay)
R26_ALIAS(ZR_PLAY_PlaySound, R26_OpenSound)
R26_ALIAS(ZR_PLAY_CloseSound, R26_CloseSound)
R26_ALIAS(ZR_PLAY_SetDisplayRegion, R26_SetDisplayRegion)
R26_ALIAS(ZR_PLAY_ConvertToBMPFile, R26_ConvertToBMPFile)

// ------------------------------------- multi-window display and wave player

// The objects the header declares opaque are the library's own.
struct MultiWindowDisplay : r26::MultiWindowDisplay {
    using r26::MultiWindowDisplay::MultiWindowDisplay;
};

// The derived types give the header's opaque names a definition. The pointers handed out are
// therefore these objects, and delete destroys them as their real type.
struct WavePlayer : r26::WavePlayer {
    using r26::WavePlayer::WavePlayer;
};

// A display whose set-up fails is still made (its shows do nothing); null
// for a size no picture can have, or when memory fails.
R26_EXPORT ::MultiWindowDisplay* R26_InitDirectDraw(int32_t width, int32_t height) {
    // A size that validSize rejects gets null before anything is allocated.
    if (!r26::MultiWindowDisplay::validSize(width, height)) return nullptr;
    return guarded<::MultiWindowDisplay*>(nullptr, [&] { return new ::MultiWindowDisplay(width, height); });
}

R26_EXPORT int32_t R26_AddWindow(::MultiWindowDisplay* display, R26_HWND window, int32_t left, int32_t top,
                                 int32_t width, int32_t height) {
    // A null display answers 0 here and in the display calls below.
    return display && display->addWindow(window, left, top, width, height) ? 1 : 0;
}

R26_EXPORT int32_t R26_DelWindow(::MultiWindowDisplay* display, R26_HWND window) {
    return display && display->delWindow(window) ? 1 : 0;
}

R26_EXPORT int32_t R26_ShowPicture(::MultiWindowDisplay* display, R26_HWND window, const uint8_t* rows,
                                   int32_t pixelsPerRow, int32_t rowCount) {
    return display && display->showPicture(window, rows, pixelsPerRow, rowCount) ? 1 : 0;
}

R26_EXPORT int32_t R26_ShowPictureEx(::MultiWindowDisplay* display, const uint8_t* rows, int32_t pixelsPerRow,
                                     int32_t rowCount) {
    return display && display->showPictureEx(rows, pixelsPerRow, rowCount) ? 1 : 0;
}

R26_EXPORT int32_t R26_RestoreSurface(::MultiWindowDisplay* display) {
    return display && display->restoreSurface() ? 1 : 0;
}

R26_EXPORT int32_t R26_ReleaseDDraw(::MultiWindowDisplay* display) {
    if (!display) return 0;
    // The pointer must not be used again after this call.
    delete display;
    return 1;
}

R26_EXPORT ::WavePlayer* R26_WaveOpen(void) {
    return guarded<::WavePlayer*>(nullptr, [] () -> ::WavePlayer* {
        // When no wave output opens, the call returns null and allocates nothing.
        auto out = platform::sound::openWaveOut();
        return out ? new ::WavePlayer(std::move(out)) : nullptr;
    });
}

R26_EXPORT int32_t R26_WaveWrite(::WavePlayer* player, const uint8_t* data, uint32_t length) {
    return player && player->write(data, length) ? 1 : 0;
}

R26_EXPORT int32_t R26_WaveReset(::WavePlayer* player) {
    if (!player) return 0;
    player->reset();
    return 1;
}

R26_EXPORT int32_t R26_WaveClose(::WavePlayer* player) {
    if (!player) return 0;
    delete player;
    return 1;
}

R26_EXPORT int32_t R26_WaveSetVolume(::WavePlayer* player, uint32_t volume) {
    return player && player->setVolume(volume) ? 1 : 0;
}

R26_EXPORT uint32_t R26_WaveGetVolume(::WavePlayer* player, uint32_t* volume) {
    if (!player || !volume) return 0;
    *volume = player->volume();
    // The volume is both written to the output and returned; a null argument writes nothing and
    // answers 0.
    return *volume;
}
