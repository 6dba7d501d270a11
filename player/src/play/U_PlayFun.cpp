#include "U_PlayFun.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/window.h"

namespace kestrel {

namespace {

std::mutex sinkMutex;
DebugSink debugSink;

constexpr std::uint32_t kModeFrame = 1;
constexpr std::uint32_t kModeTime = 2;

}  // namespace

void PF_SetDebugOutput(DebugSink sink) {
    std::lock_guard lock(sinkMutex);
    debugSink = std::move(sink);
}

void PF_DebugLine(std::string_view line) {
    std::lock_guard lock(sinkMutex);
    if (debugSink) {
        debugSink(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

bool PF_OpenFile(std::int32_t port, const std::string& path) { return ZR_PLAY_OpenFile(port, path.c_str()) != 0; }

bool PF_CloseFile(std::int32_t port) { return ZR_PLAY_CloseFile(port) != 0; }

bool PF_Play(std::int32_t port, R26_HWND window) { return ZR_PLAY_Play(port, window) != 0; }

bool PF_Pause(std::int32_t port, bool pause) {
    return (pause ? ZR_PLAY_Pause(port) : ZR_PLAY_Play(port, 0)) != 0;
}

bool PF_Stop(std::int32_t port) { return ZR_PLAY_Stop(port) != 0; }

bool PF_ChangeSpeed(std::int32_t port, int from, int to) {
    bool result = true;
    for (int step = from; step < to; ++step) result = ZR_PLAY_Fast(port) != 0;
    for (int step = from; step > to; --step) result = ZR_PLAY_Slow(port) != 0;
    return result;
}

bool PF_OneByOne(std::int32_t port) { return ZR_PLAY_OneByOne(port) != 0; }

bool PF_OneByOneBack(std::int32_t port) { return ZR_PLAY_OneByOneBack(port) != 0; }

bool PF_PlaySound(std::int32_t port) { return ZR_PLAY_PlaySound(port) != 0; }

bool PF_CloseSound(std::int32_t port) { return ZR_PLAY_CloseSound(port) != 0; }

bool PF_AttachWindow(std::int32_t port, R26_HWND window) {
    ZR_PLAY_SetSDKThreadPriority(1, port);
    ZR_PLAY_SetMsgWnd(port, window);
    return ZR_PLAY_SetIndexInfoCallBack(port, IndexInfoCallback, window) != 0;
}

bool PF_SetFileEndMsg(std::int32_t port, R26_HWND window) {
    return ZR_PLAY_SetFileEndMsg(port, window, WM_FILEEND) != 0;
}

std::int64_t PF_GetFileTimeMs(std::int32_t port) { return std::int64_t(ZR_PLAY_GetFileTime(port)) * 1000; }

std::uint32_t PF_GetFileTotalFrames(std::int32_t port) { return ZR_PLAY_GetFileTotalFrames(port); }

bool PF_GetFileHeadLength(std::int32_t port, std::int32_t& length) {
    length = ZR_PLAY_GetFileHeadLength(port);
    return true;
}

double PF_GetPlayPos(std::int32_t port) { return ZR_PLAY_GetPlayPos(port); }

std::uint32_t PF_GetPlayedTime(std::int32_t port) { return ZR_PLAY_GetPlayedTimeEx(port); }

std::uint32_t PF_GetCurrentFrameNum(std::int32_t port) { return ZR_PLAY_GetCurrentFrameNum(port); }

namespace {

// The library finds no key frame at or before a target at or after the
// file's last key frame, which may lie many seconds before the end: a search
// that only steps back a little from the end would miss it, or land on the
// one before. The last key frame is the next one after the latest target the
// library still answers for; halving finds that target. False when the
// library answers for no target at all or the key frame lies after `target`.
bool LastKeyFrameUpTo(std::int32_t port, std::uint32_t mode, std::uint32_t target, KeyFramePos& pos) {
    std::uint32_t answered = 0, unanswered = target;
    if (ZR_PLAY_GetKeyFramePos(port, answered, mode, &pos) == 0) return false;
    while (unanswered - answered > 1) {
        const std::uint32_t mid = answered + (unanswered - answered) / 2;
        (ZR_PLAY_GetKeyFramePos(port, mid, mode, &pos) != 0 ? answered : unanswered) = mid;
    }
    if (ZR_PLAY_GetNextKeyFramePos(port, answered, mode, &pos) == 0) return false;
    return (mode == kModeTime ? pos.FrameTime : pos.FrameNum) <= target;
}

}  // namespace

std::int64_t PF_FindKeyFrame(std::int32_t port, std::int64_t frame, std::int64_t timeMs) {
    KeyFramePos pos{};
    if (frame != -1) {
        if (frame < 0 || frame > UINT32_MAX) return -1;
        if (ZR_PLAY_GetKeyFramePos(port, std::uint32_t(frame), kModeFrame, &pos) == 0) return -1;
        return pos.FrameNum;
    }
    if (timeMs < 0 || timeMs > UINT32_MAX) return -1;
    if (ZR_PLAY_GetKeyFramePos(port, std::uint32_t(timeMs), kModeTime, &pos) != 0) return pos.FrameTime;
    return LastKeyFrameUpTo(port, kModeTime, std::uint32_t(timeMs), pos) ? std::int64_t(pos.FrameTime) : -1;
}

namespace {

// The library's mode and value for a look-up by frame (when not -1) or else
// by time; false when neither is given or the value is out of its range.
bool KeyFrameQuery(std::int64_t frame, std::int64_t timeMs, std::uint32_t& mode, std::uint32_t& value) {
    std::int64_t v;
    if (frame != -1) {
        mode = kModeFrame;
        v = frame;
    } else if (timeMs != -1) {
        mode = kModeTime;
        v = timeMs;
    } else {
        return false;
    }
    if (v < 0 || v > UINT32_MAX) return false;
    value = std::uint32_t(v);
    return true;
}

}  // namespace

std::int64_t PF_KeyFrameFilePos(std::int32_t port, std::int64_t frame, std::int64_t timeMs) {
    std::uint32_t mode, value;
    if (!KeyFrameQuery(frame, timeMs, mode, value)) return -1;
    KeyFramePos pos{};
    if (ZR_PLAY_GetKeyFramePos(port, value, mode, &pos) != 0 || ZR_PLAY_GetNextKeyFramePos(port, value, mode, &pos) != 0)
        return pos.FilePos;
    // Neither before nor after: at or past the last key frame, which is the
    // one at or before (a begin mark in the file's last group of pictures).
    return LastKeyFrameUpTo(port, mode, value, pos) ? std::int64_t(pos.FilePos) : -1;
}

std::int64_t PF_NextKeyFrameFilePos(std::int32_t port, std::int64_t frame, std::int64_t timeMs) {
    std::uint32_t mode, value;
    if (!KeyFrameQuery(frame, timeMs, mode, value)) return -1;
    KeyFramePos pos{};
    return ZR_PLAY_GetNextKeyFramePos(port, value, mode, &pos) != 0 ? std::int64_t(pos.FilePos) : -1;
}

bool PF_KeyFrameAtOrAfter(std::int32_t port, std::int64_t timeMs, std::int64_t& filePos, std::int64_t& frameMs) {
    if (timeMs < 0 || timeMs > UINT32_MAX) return false;
    KeyFramePos pos{};
    // The key frame at the time itself, else the first after it.
    if (ZR_PLAY_GetKeyFramePos(port, std::uint32_t(timeMs), kModeTime, &pos) == 0 || pos.FrameTime != timeMs) {
        if (timeMs == 0 || ZR_PLAY_GetNextKeyFramePos(port, std::uint32_t(timeMs - 1), kModeTime, &pos) == 0)
            return false;
    }
    if (pos.FrameTime < timeMs) return false;
    filePos = pos.FilePos;
    frameMs = pos.FrameTime;
    return true;
}

bool PF_SetFilePos(std::int32_t port, std::int64_t offset) {
    return offset >= 0 && offset <= UINT32_MAX && R26_SetFilePos(port, std::uint32_t(offset)) != 0;
}

bool PF_SetPlayPos(std::int32_t port, float pos) { return ZR_PLAY_SetPlayPos(port, pos) != 0; }

bool PF_SetPlayedTime(std::int32_t port, std::uint32_t ms) {
    PF_DebugLine("Port " + std::to_string(port) + " MSec: " + std::to_string(std::int32_t(ms)));
    return ZR_PLAY_SetPlayedTimeEx(port, ms) != 0;
}

bool PF_SetPicQuality(std::int32_t port, bool high) { return ZR_PLAY_SetPicQuality(port, high ? 1 : 0) != 0; }

std::uint32_t PF_GetLastError(std::int32_t port) { return ZR_PLAY_GetLastError(port); }

bool PF_RefreshPlay(std::int32_t port) { return ZR_PLAY_RefreshPlay(port) != 0; }

// The one call outside the ZR_PLAY_ names: a paused port hands no picture to
// a display callback, and the user's snapshot is of the picture on display.
bool PF_SnapShot(std::int32_t port, const std::string& path) { return R26_SnapShot(port, path.c_str()) != 0; }

bool PF_GetPictureSize(std::int32_t port, std::int32_t& width, std::int32_t& height) {
    width = 0;
    height = 0;
    return ZR_PLAY_GetPictureSize(port, &width, &height) != 0;
}

bool PF_SetDisplayRegion(std::int32_t port, std::uint32_t region, const std::int32_t rect[4], R26_HWND window,
                         bool enable) {
    return ZR_PLAY_SetDisplayRegion(port, region, rect, window, enable ? 1 : 0) != 0;
}

void IndexInfoCallback(std::int32_t port, std::uint32_t user) {
    platform::window::postMessage(user, WM_FILEINDEXREADY, std::uint32_t(port), 1);
}

}  // namespace kestrel
