// The player's only way into the playback library: thin wrappers, one per
// role, over the ZR_PLAY_ entry points. Every wrapper takes the play window's
// port first and reports the library's answer in the player's own terms
// (booleans, milliseconds, -1 for "none").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "r26dec.h"

namespace kestrel {

// The message the library posts to a play window at the end of its file.
inline constexpr std::uint32_t WM_FILEEND = 0x401;

// Where the wrappers' debug lines go (standard error unless replaced; an
// empty function restores that). Tests catch the lines here.
using DebugSink = std::function<void(std::string_view)>;
void PF_SetDebugOutput(DebugSink sink);
void PF_DebugLine(std::string_view line);

bool PF_OpenFile(std::int32_t port, const std::string& path);
bool PF_CloseFile(std::int32_t port);
// Starts play at normal speed, drawing into `window`.
bool PF_Play(std::int32_t port, R26_HWND window);
// True pauses; false resumes, and the library then plays at normal speed.
bool PF_Pause(std::int32_t port, bool pause);
bool PF_Stop(std::int32_t port);
// Moves the speed from step `from` to step `to`, one doubling or halving per
// call; true when the steps are equal, else the last call's answer.
bool PF_ChangeSpeed(std::int32_t port, int from, int to);
bool PF_OneByOne(std::int32_t port);
bool PF_OneByOneBack(std::int32_t port);
bool PF_PlaySound(std::int32_t port);
bool PF_CloseSound(std::int32_t port);
// Raises the library's threads of the port by one, makes `window` the
// receiver of the index message and registers IndexInfoCallback with the
// window as its user value; the last call's answer.
bool PF_AttachWindow(std::int32_t port, R26_HWND window);
// WM_FILEEND to `window` at the end of the file.
bool PF_SetFileEndMsg(std::int32_t port, R26_HWND window);
// Play length in ms (the library counts whole seconds).
std::int64_t PF_GetFileTimeMs(std::int32_t port);
std::uint32_t PF_GetFileTotalFrames(std::int32_t port);
// The length of the file head into `length`; always true.
bool PF_GetFileHeadLength(std::int32_t port, std::int32_t& length);
double PF_GetPlayPos(std::int32_t port);
// ms played from the first frame.
std::uint32_t PF_GetPlayedTime(std::int32_t port);
std::uint32_t PF_GetCurrentFrameNum(std::int32_t port);
// By frame number (when not -1): the key frame's frame number; else by time:
// the time of the last key frame at or before `timeMs`, the file's last one
// included; -1 when none is found or neither is given.
std::int64_t PF_FindKeyFrame(std::int32_t port, std::int64_t frame, std::int64_t timeMs);
// The byte position of a key frame's pack head, by frame number (when not -1)
// or else by time (the file's last key frame at or past it included); the
// next key frame when none lies at or before; -1 when neither is found or
// neither is given.
std::int64_t PF_KeyFrameFilePos(std::int32_t port, std::int64_t frame, std::int64_t timeMs);
// The byte position of the first key frame after a frame (counted from the
// first frame, when not -1) or else after a time; -1 when none follows or
// neither is given.
std::int64_t PF_NextKeyFrameFilePos(std::int32_t port, std::int64_t frame, std::int64_t timeMs);
// The first key frame at or after `timeMs` (ms from the first frame): its
// pack head's byte position and its time; false when none follows.
bool PF_KeyFrameAtOrAfter(std::int32_t port, std::int64_t timeMs, std::int64_t& filePos, std::int64_t& frameMs);
// Moves play to the video pack at byte `offset` (a key frame's head) without
// decoding anything: the next picture the play thread shows is that frame.
// Outside the ZR_PLAY_ names, as PF_SnapShot: the seek by time decodes and
// shows the frames up to its target at once, where a window opened ahead
// must show nothing before its first picture.
bool PF_SetFilePos(std::int32_t port, std::int64_t offset);
bool PF_SetPlayPos(std::int32_t port, float pos);
// Seeks to `ms` from the first frame, after the debug line "Port %d MSec: %d".
bool PF_SetPlayedTime(std::int32_t port, std::uint32_t ms);
bool PF_SetPicQuality(std::int32_t port, bool high);
std::uint32_t PF_GetLastError(std::int32_t port);
bool PF_RefreshPlay(std::int32_t port);
// Writes the picture the port shows now (also while paused) as a BMP file at
// `path` (a Windows path on a mapped drive).
bool PF_SnapShot(std::int32_t port, const std::string& path);
bool PF_GetPictureSize(std::int32_t port, std::int32_t& width, std::int32_t& height);
// Draws `rect` (left, top, right, bottom) of the picture into `window` as
// region `region`, or stops doing so when `enable` is false.
bool PF_SetDisplayRegion(std::int32_t port, std::uint32_t region, const std::int32_t rect[4], R26_HWND window,
                         bool enable);

// Runs on the library's index thread once the key-frame index is done: posts
// WM_FILEINDEXREADY (port, 1) to the window passed as `user`, nothing else.
void IndexInfoCallback(std::int32_t port, std::uint32_t user);

}  // namespace kestrel
