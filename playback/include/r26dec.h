/*
 * R26DEC: the playback and decoding library of the recording installation.
 *
 * Plays recording files and pushed streams on playback ports 0..127. Every
 * function that acts on a recording takes a port: a port number, or a handle
 * given out by R26_OpenFileEx. Functions return 1 for success and 0 for
 * failure unless stated; R26_GetLastError(port) tells why a call failed.
 *
 * The functions named ZR_PLAY_* are the same entry points under the names
 * that the player and the remote viewing control bind to.
 */
#ifndef R26DEC_H
#define R26DEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A window handle, as registered with the platform's window module. */
typedef uint32_t R26_HWND;

/* Sound types of the file head. */
enum R26_AudioType { AUDIO_NONE = 0, AUDIO_G729_PACKET = 1, AUDIO_G711_ALAW = 2, AUDIO_G729_FRAME = 3 };

/* Stream open modes. */
enum R26_StreamOpenMode { STREAM_REALTIME = 0, STREAM_FILE = 1 };

/* Error codes of R26_GetLastError. */
enum R26_Error {
    R26_NOERROR = 0,
    R26_ERR_ALLOC_MEMORY = 1,
    R26_ERR_PARA = 2,
    R26_ERR_CREATE_SOUND = 4,
    R26_ERR_CREATE_DECODER = 6,
    R26_ERR_SET_CLIPPER = 7,
    R26_ERR_NO_FRAME = 8,
    R26_ERR_CREATE_BMP = 9,
    R26_ERR_OPEN_WAVE = 10,
    R26_ERR_FILE_TAG = 11,
    R26_ERR_STREAM_MODE = 12,
    R26_ERR_FILE_OPEN = 14,
    /* Refused because the call was made from inside a display, snapshot,
     * decode or source-low callback and would have waited for that callback
     * itself: a call on the callback's own port that takes its locks, or a
     * call on another port whose lock holders wait for this callback. */
    R26_ERR_CALLBACK_WAIT = 15
};

/* Window messages posted by the library. */
enum R26_Message {
    WM_SOURCEBUFFERLOW = 1176, /* wParam 1, lParam the port number */
    WM_FILEINDEXREADY = 1178   /* wParam 1 index built / 0 not, lParam the port identifier */
};

#define R26_SDK_VERSION 0x04250200u

/* A recording file begins with this 64-byte head; R26_OpenStream takes it. */
typedef struct FileHead {
    char Tag[8]; /* "TORVAQLD" */
    uint32_t DataOffset;
    uint32_t Reserved1;
    uint32_t FrameRate;
    uint32_t VideoStandard; /* non-zero PAL (25 frames/s), 0 NTSC (30) */
    int32_t Width;          /* odd: value - 101, half-size picture */
    int32_t Height;         /* odd: value - 101 */
    uint32_t AudioType;
    uint8_t Reserved2[24];
    uint32_t PackTimeFlag; /* 0x34333231 ("1234"): video heads carry a PackTime */
} FileHead;

typedef struct KeyFrameIndexEntry {
    uint32_t FilePos; /* offset of the key frame's video pack head */
    uint32_t Reserved;
    uint32_t FrameNum; /* the pack head's frame number, as stored */
} KeyFrameIndexEntry;

typedef struct KeyFramePos {
    uint32_t FilePos;
    uint32_t FrameNum;  /* counted from the file's first frame */
    uint32_t FrameTime; /* FrameNum x 40 (PAL) or x 33 (NTSC) ms */
} KeyFramePos;

/* The 16-byte start time record: year, month, day of week, day, hour,
 * minute, second, milliseconds. */
typedef struct R26_SystemTime {
    uint16_t Fields[8];
} R26_SystemTime;

/* What a decode callback is told of the picture (or sound) it is handed. */
typedef struct DecFrameInfo {
    int32_t Width;
    int32_t Height;
    int32_t FrameNum; /* as R26_GetCurrFrameNum reports it */
    int32_t Type;     /* output format code; 257 planar 4:2:0; 0x602 A-law sound */
    int32_t FrameRate;
} DecFrameInfo;

/* Output format codes of pictures. */
enum R26_OutputFormat {
    R26_FORMAT_PLANAR420 = 257,
    R26_FORMAT_YUY2 = 258,
    R26_FORMAT_RGB32 = 516,
    R26_FORMAT_RGB24 = 771,
    R26_FORMAT_RGB565 = 1026,
    R26_FORMAT_RGB555 = 1282,
    R26_FORMAT_ALAW = 0x602
};

/* Called on the play thread after each picture it decodes (not for the
 * picture a move shows); the picture is the library's and valid only during
 * the call. time: ms from the first frame. size: width x height. */
typedef void (*DisplayCallBackProc)(int32_t port, const uint8_t* picture, int32_t size, int32_t width,
                                    int32_t height, uint32_t time, int32_t type, int32_t reserved);
typedef void (*SnapShotCallBackProc)(int32_t port, int32_t size, const uint8_t* picture, int32_t width,
                                     int32_t height, int32_t type);
/* Called instead of drawing, for each picture (and each A-law sound piece).
 *
 * The display, snapshot, decode and source-low callbacks run with their
 * port's lock held. On their own port, calls that take the port's locks fail
 * at once from inside them instead of waiting for the thread that holds it:
 * R26_Create, R26_OpenFile, R26_CloseFile, R26_OpenStream, R26_CloseStream,
 * R26_Play, R26_Stop, the moves (R26_SetPlayTime, R26_SetPlayPos,
 * R26_SetCurrentFrameNum, R26_SetFilePos, R26_OneByOneBack), R26_OpenSound,
 * R26_CloseSound, R26_SnapShot, R26_RefreshPlay, R26_RealtimeRefreshPlay,
 * R26_ResetBuffer, R26_ResetSourceBuffer and the direct pack reader
 * (R26_GetKeyFramePosQV, R26_GetNextFramePosQV). Every other call answers:
 * the getters, R26_Pause, R26_Fast, R26_Slow, R26_SetPlaySpeed, R26_OneByOne,
 * R26_SetVolume, R26_UpdateDisplay, the display settings, the callback setters,
 * and the feeds (R26_InputData, R26_InputAudioData, R26_ResetSourceBufFlag).
 * A call on another port acts, except that one taking that port's locks fails
 * at once while that port's own callback runs (the two callbacks could each
 * wait for the lock the other holds). */
typedef void (*DecCallBackProc)(int32_t port, const uint8_t* data, int32_t size, const DecFrameInfo* info,
                                int32_t reserved1, int32_t reserved2);

/* Called on the index thread when the key-frame index is done. `port` is the
 * handle for a port opened by R26_OpenFileEx, else the port number. It holds
 * no lock of the port and may call anything on it, close included; while a
 * close on another thread waits for it, its calls that would wait for that
 * close fail at once. */
typedef void (*IndexInfoCallBackProc)(int32_t port, uint32_t user);
/* Called on the play thread when a STREAM_FILE stream's pending bytes fall
 * below the threshold, with the port's lock held (see DecCallBackProc for what
 * it may call). It may feed its port with R26_InputData; a stop on another
 * thread meanwhile makes that feed return 0 and the stop end play. */
typedef void (*SourceBufferCallBackProc)(int32_t port, uint32_t pending, uint32_t user1, uint32_t user2);

/* Open, close and streams. */
int32_t R26_Create(int32_t port, R26_HWND window, int32_t left, int32_t top, int32_t right, int32_t bottom);
int32_t R26_OpenFile(int32_t port, const char* path);
int32_t R26_OpenFileEx(const char* path);
int32_t R26_CloseFile(int32_t port);
int32_t R26_OpenStream(int32_t port, const void* head, uint32_t length, uint32_t unused);
int32_t R26_SetStreamOpenMode(int32_t port, uint32_t mode);
int32_t R26_GetStreamOpenMode(int32_t port);
int32_t R26_InputData(int32_t port, const void* data, uint32_t length, uint32_t unused);
int32_t R26_InputAudioData(int32_t port, const void* data, uint32_t length);
int32_t R26_InputVideoData(int32_t port, const void* data, uint32_t length);
/* Empties a stream's buffers; waits for the frame being decoded, so that no
 * frame fed before the reset is shown after it. */
int32_t R26_ResetBuffer(int32_t port, uint32_t unused);
int32_t R26_ResetSourceBuffer(int32_t port);
uint32_t R26_GetSourceBufferRemain(int32_t port);
int32_t R26_SetSourceBufferCB(int32_t port, uint32_t threshold, SourceBufferCallBackProc callback, uint32_t user1,
                              uint32_t user2);
int32_t R26_ResetSourceBufFlag(int32_t port);
int32_t R26_SetStreamSpeed(int32_t port, int32_t factor, int32_t faster);
int32_t R26_SetEndlessStream(int32_t port, int32_t flag);
int32_t R26_CloseStream(int32_t port);
int32_t R26_GetFileHeadLength(int32_t port);
uint32_t R26_GetLastError(int32_t port);
uint32_t R26_GetSdkVersion(int32_t port);

/* File properties. */
int32_t R26_GetPictureSize(int32_t port, int32_t* width, int32_t* height);
int32_t R26_GetFileStartTime(int32_t port, R26_SystemTime* start);
uint32_t R26_GetFileTime(int32_t port);
uint32_t R26_GetFileTotalFrames(int32_t port);
uint32_t R26_GetCurrFrameRate(int32_t port);
uint32_t R26_GetCurrentFrameRate(int32_t port);

/* The key-frame index. mode 2: value is ms from the first frame; any other
 * mode: value is a frame number counted from the first frame. */
int32_t R26_SetIndexThread(int32_t enable, int32_t priority, int32_t port);
int32_t R26_SetIndextThread(int32_t enable, int32_t priority, int32_t port);
int32_t R26_SetIndexInfoCallBack(int32_t port, IndexInfoCallBackProc callback, uint32_t user);
int32_t R26_SetMsgWnd(int32_t port, R26_HWND window);
int32_t R26_GetIndexInfo(int32_t port, KeyFrameIndexEntry* buffer, uint32_t* bytes);
int32_t R26_GetKeyFramePos(int32_t port, uint32_t value, uint32_t mode, KeyFramePos* pos);
int32_t R26_GetPriorKeyFramePos(int32_t port, uint32_t value, uint32_t mode, KeyFramePos* pos);
int32_t R26_GetNextKeyFramePos(int32_t port, uint32_t value, uint32_t mode, KeyFramePos* pos);

/* Play control. R26_Play with a window makes the display and sets play up
 * (once); on a port that plays it resumes normal play. R26_Play (port, 0) on
 * a port never played in a window starts play without setting it up: nothing
 * is decoded or shown until R26_Play gives a window. */
int32_t R26_Play(int32_t port, R26_HWND window);
int32_t R26_Pause(int32_t port);
int32_t R26_Stop(int32_t port);
int32_t R26_Fast(int32_t port);
int32_t R26_Slow(int32_t port);
int32_t R26_SetPlaySpeed(int32_t port, int32_t factor, int32_t slow);
int32_t R26_OneByOne(int32_t port);
int32_t R26_PlayBySingleFrame(int32_t port);
int32_t R26_SetSDKThreadPriority(int32_t priority, int32_t port);

/* Moves of a playing file. Each finds the key frame at or before its target
 * (in the key-frame index when it is enabled; while the index is being built
 * the move is refused: the IndexInfoCallBackProc, or R26_GetIndexInfo
 * returning 1, tells when it stands), decodes forward and shows the target frame, which
 * R26_GetCurrFrameNum then reports. A seek keeps the paused state; a step
 * back pauses, and play stays paused when the step fails. A move hands its
 * picture to the decode callback (else draws it), never to the display or
 * snapshot callbacks. R26_SetPlayTime counts ms from the first frame (40 ms a frame
 * PAL, 33.3 NTSC), R26_SetCurrentFrameNum frames from the first frame;
 * beyond the file's frames: R26_ERR_PARA. R26_SetPlayPos: 0..1, else
 * R26_ERR_PARA. R26_SetFilePos moves play to the video pack at a file offset
 * (give a key frame's for a clean picture); 0 where no video pack begins or
 * while another R26_SetFilePos runs on the port. */
int32_t R26_OneByOneBack(int32_t port);
int32_t R26_PlayBySingleFrameBack(int32_t port);
int32_t R26_SetPlayTime(int32_t port, uint32_t ms);
int32_t R26_SetPlayedTimeEx(int32_t port, uint32_t ms);
int32_t R26_SetPlayPos(int32_t port, float pos);
int32_t R26_SetCurrentFrameNum(int32_t port, uint32_t frame);
int32_t R26_SetFilePos(int32_t port, uint32_t offset);

/* Position and rates. A stream counts as open for R26_GetPlayTime,
 * R26_GetPlayedTimeEx and R26_GetPlayPos. */
uint32_t R26_GetPlayTime(int32_t port);
uint32_t R26_GetPlayedTimeEx(int32_t port);
float R26_GetPlayPos(int32_t port);
uint32_t R26_GetCurrFrameNum(int32_t port);
uint32_t R26_GetCurrentFrameNum(int32_t port);
uint32_t R26_GetPlayedFrameNum(int32_t port);
uint32_t R26_GetPlayedFrames(int32_t port);
float R26_GetAverageBPS(int32_t port);
float R26_GetDynamicBPS(int32_t port);

/* Pictures and notification. */
int32_t R26_SetFileEndMsg(int32_t port, R26_HWND window, uint32_t message);
int32_t R26_SetDisplayCallBack(int32_t port, DisplayCallBackProc callback);
int32_t R26_SetSnapShotCallBack(int32_t port, SnapShotCallBackProc callback);
int32_t R26_SetDecCallBack(int32_t port, DecCallBackProc callback, int32_t planar);
int32_t R26_SetDecCallBackEx(int32_t port, DecCallBackProc callback, uint32_t word1, uint32_t word2);
int32_t R26_SetPicQuality(int32_t port, int32_t quality);
int32_t R26_GetPicQuality(int32_t port, int32_t* quality);

/* Display in windows. rect: left, top, right, bottom of the picture, or null
 * for the whole picture. Colour values: 64 neutral. In overlay mode the
 * overlay is first filled with YUY2 black, the bytes 0x10 0x80 0x10 0x80
 * (the word 0x80108010; the word with the bytes the other way round would be
 * a bright green). R26_RefreshPlay and R26_RealtimeRefreshPlay hand the
 * picture to the decode callback when one is set, drawing nothing; a close
 * ends both refreshes. */
int32_t R26_SetDisplayRegion(int32_t port, uint32_t region, const int32_t* rect, R26_HWND window, int32_t enable);
int32_t R26_SetWindowEdge(int32_t port, int32_t left, int32_t top, int32_t right, int32_t bottom);
int32_t R26_SetOverlayMode(int32_t port, int32_t on, uint32_t colorKey);
int32_t R26_GetOverlayMode(int32_t port);
uint32_t R26_GetColorKey(int32_t port);
int32_t R26_SetVideoColor(int32_t port, int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue,
                          uint32_t region);
int32_t R26_GetVideoColor(int32_t port, int32_t* brightness, int32_t* contrast, int32_t* saturation, int32_t* hue,
                          uint32_t region);
int32_t R26_RefreshPlay(int32_t port);
int32_t R26_RealtimeRefreshPlay(int32_t port);
int32_t R26_UpdateDisplay(int32_t port, int32_t left, int32_t top, int32_t right, int32_t bottom);
int32_t R26_SetDisplayRate(int32_t port, int32_t rate);

/* Sound: G.729 through a PCM buffer, A-law through the wave output.
 * Volume 0..0xFFFF; for A-law R26_GetVolume reads the wave output's (its left
 * channel), which a resume keeps. */
int32_t R26_OpenSound(int32_t port);
int32_t R26_OpenSoundShare(int32_t port);
int32_t R26_PlaySound(int32_t port);
int32_t R26_CloseSound(int32_t port);
int32_t R26_CloseSoundShare(int32_t port);
int32_t R26_SetVolume(int32_t port, uint32_t volume);
uint32_t R26_GetVolume(int32_t port);
uint32_t R26_GetAudioType(int32_t port);

/* Snapshots as BMP files (rows bottom-up, positive height). R26_SnapShot
 * writes the picture shown while playing: YUY2 pictures as 24-bit (half-size
 * ones, narrower or wider, resampled to 352 x 288, or to 352 x 240 for NTSC,
 * whose pictures 288 rows would stretch), RGB32 as 32-bit, RGB24 as 24-bit,
 * RGB565 as 16-bit with masks. R26_ConvertToBMPFile writes the caller's
 * top-down picture of width x height pixels of format 258 (YUY2, as 24-bit),
 * 516 or 1026; size is not used (a display callback's size may be passed on
 * as it is). A file that cannot be
 * written completely is removed and R26_ERR_CREATE_BMP set; bad arguments set
 * R26_ERR_PARA and write nothing. */
int32_t R26_SnapShot(int32_t port, const char* path);
/* A snapshot series: the next `count` pictures decoded are written as
 * R26_SnapShot writes them, each to `path` with its number (1, 2, ...) put
 * before the extension ("C:\snap\a.bmp": a1.bmp, a2.bmp, ...); then the
 * series ends. A count of 0 or less ends a series at once. A picture that
 * cannot be written ends the series with R26_ERR_CREATE_BMP. The word is
 * not used. */
int32_t R26_SnapFileEx(int32_t port, uint32_t word, int32_t count, const char* path);
/* Decodes one picture of a recording file, without playing, into buffer as
 * 24-bit B, G, R rows top-down (width x height x 3 bytes, the caller sizes
 * it): frame `value` from the first frame (mode 0) or the frame at `value` ms
 * (other modes), at most the last. Uses port 127 and closes what is open
 * there. The picture is decoded from the last key frame before it; unknown
 * bytes on the way are passed over. 0 when the file cannot be opened, ends
 * inside unknown bytes, or ends before a later frame while its last key frame
 * lies more than 500 frames before the picture. */
int32_t R26_SearchPicture(const char* path, uint8_t* buffer, uint32_t value, uint32_t mode);
/* Without playing, draw one key frame of a file into a window (on a port of
 * their own; not to be called from two threads at once). R26_ShowKeyFrame
 * takes the key frame nearest `ms` from the first frame (the earlier one when
 * it is strictly nearer) and reports it in pos (frames and ms counted from
 * the first frame); 0 when the file ends before a key frame at or past `ms`.
 * R26_ShowKeyFrameEx draws the video pack at a file offset; 0 where none
 * begins. Payloads above 102,400 bytes are not shown. */
int32_t R26_ShowKeyFrame(const char* path, uint32_t ms, R26_HWND window, KeyFramePos* pos);
int32_t R26_ShowKeyFrameEx(const char* path, uint32_t offset, R26_HWND window);
int32_t R26_ConvertToBMPFile(int32_t port, const uint8_t* picture, uint32_t size, int32_t width, int32_t height,
                             int32_t format, const char* path);

/* The direct pack reader. */
int32_t R26_GetKeyFramePosQV(int32_t port, uint32_t ms, uint32_t* offset, uint32_t* length);
int32_t R26_GetNextFramePosQV(int32_t port, uint32_t* offset, uint32_t* length, uint32_t* kind);

/* Stand-alone video decoding: a decoder for the caller's own frames, one
 * thread at a time. R26_DecInit writes YUY2 rows of width x 2 bytes;
 * R26_DecInitEx writes the rows of its format code (516: width x 4, 771:
 * width x 3, 1026 and 1282: width x 2; any other code is taken as 258).
 * Null for a size outside 1..4096 or when memory fails. R26_DecFrame takes a
 * frame (its 8-byte head first) and reads no more than the byte count that
 * head states; R26_DecFrameEx takes a video pack (16-byte pack head, then
 * the frame) and reads no more than the pack's Length. Both return the
 * frame's byte count, 0 when it is refused; output may be null. */
typedef struct VideoDecoder VideoDecoder;
enum R26_DecodeFlag {
    DECODE_FAST = 1,      /* without the post filter */
    DECODE_RAW_PLANAR = 2 /* the decoded picture in the decoder's own planar layout */
};
VideoDecoder* R26_DecInit(int32_t width, int32_t height);
VideoDecoder* R26_DecInitEx(int32_t width, int32_t height, int32_t format);
uint32_t R26_DecFrame(VideoDecoder* decoder, const uint8_t* frame, uint8_t* output);
uint32_t R26_DecFrameEx(VideoDecoder* decoder, const uint8_t* videoPack, uint8_t* output, uint32_t flags);
int32_t R26_DecFree(VideoDecoder* decoder);

/* Entry points kept for callers; they do nothing. */
int32_t R26_InitDDraw(uint32_t word);
int32_t R26_RigisterDrawFun(int32_t port, uint32_t word1, uint32_t word2); /* 0 for a bad port */
int32_t R26_GetBufferValue(uint32_t word1, uint32_t word2);
int32_t R26_SetDisplayBuf(uint32_t word1, uint32_t word2);
int32_t R26_GetDisplayBuf(uint32_t word); /* 20 */
int32_t R26_GetCaps(void);
int32_t R26_RealeseDDraw(void);

/* The same entry points under the names the player and the control import. */
int32_t ZR_PLAY_OpenFile(int32_t port, const char* path);
int32_t ZR_PLAY_CloseFile(int32_t port);
int32_t ZR_PLAY_OpenStream(int32_t port, const void* head, uint32_t length, uint32_t unused);
int32_t ZR_PLAY_InputData(int32_t port, const void* data, uint32_t length, uint32_t unused);
int32_t ZR_PLAY_ResetSourceBuffer(int32_t port);
int32_t ZR_PLAY_CloseStream(int32_t port);
int32_t ZR_PLAY_GetFileHeadLength(int32_t port);
uint32_t ZR_PLAY_GetLastError(int32_t port);
int32_t ZR_PLAY_GetPictureSize(int32_t port, int32_t* width, int32_t* height);
uint32_t ZR_PLAY_GetFileTime(int32_t port);
uint32_t ZR_PLAY_GetFileTotalFrames(int32_t port);
int32_t ZR_PLAY_SetIndexInfoCallBack(int32_t port, IndexInfoCallBackProc callback, uint32_t user);
int32_t ZR_PLAY_SetMsgWnd(int32_t port, R26_HWND window);
int32_t ZR_PLAY_GetKeyFramePos(int32_t port, uint32_t value, uint32_t mode, KeyFramePos* pos);
int32_t ZR_PLAY_GetNextKeyFramePos(int32_t port, uint32_t value, uint32_t mode, KeyFramePos* pos);
int32_t ZR_PLAY_Play(int32_t port, R26_HWND window);
int32_t ZR_PLAY_Pause(int32_t port);
int32_t ZR_PLAY_Stop(int32_t port);
int32_t ZR_PLAY_Fast(int32_t port);
int32_t ZR_PLAY_Slow(int32_t port);
int32_t ZR_PLAY_OneByOne(int32_t port);
int32_t ZR_PLAY_OneByOneBack(int32_t port);
int32_t ZR_PLAY_SetPlayPos(int32_t port, float pos);
int32_t ZR_PLAY_SetPlayedTimeEx(int32_t port, uint32_t ms);
float ZR_PLAY_GetPlayPos(int32_t port);
uint32_t ZR_PLAY_GetPlayedTimeEx(int32_t port);
uint32_t ZR_PLAY_GetCurrentFrameNum(int32_t port);
int32_t ZR_PLAY_SetPicQuality(int32_t port, int32_t quality);
int32_t ZR_PLAY_SetFileEndMsg(int32_t port, R26_HWND window, uint32_t message);
int32_t ZR_PLAY_SetSDKThreadPriority(int32_t priority, int32_t port);
int32_t ZR_PLAY_SetDisplayCallBack(int32_t port, DisplayCallBackProc callback);
int32_t ZR_PLAY_RefreshPlay(int32_t port);
int32_t ZR_PLAY_PlaySound(int32_t port);
int32_t ZR_PLAY_CloseSound(int32_t port);
int32_t ZR_PLAY_ConvertToBMPFile(int32_t port, const uint8_t* picture, uint32_t size, int32_t width,
                                 int32_t height, int32_t format, const char* path);
int32_t ZR_PLAY_SetDisplayRegion(int32_t port, uint32_t region, const int32_t* rect, R26_HWND window, int32_t enable);

/* Multi-window display and wave player: stand-alone objects for callers that
 * decode pictures or receive sound themselves; they share nothing with the
 * ports. Null objects, and sizes that are not positive, odd picture widths
 * or sizes beyond the picture, are refused with 0. The return values below
 * say what happened: a show that drew nothing returns 0, not 1.
 *
 * A display shows one YUY2 picture of the size given to R26_InitDirectDraw
 * in up to 16 windows, each window its own part of it (R26_AddWindow: a
 * window already added moves to the new part; 0 when 16 are taken). When the
 * display cannot be set up the object is still made, holds its windows, and
 * every show returns 0 without effect; null only for a bad size or when memory fails. Pictures are
 * rows of pixelsPerRow YUY2 pixels packed one after another.
 * R26_ShowPicture shows the rows given in the window (which need not be
 * added) and ignores drawing failures; R26_ShowPictureEx shows each added
 * window's part and returns 0 at the first window that cannot be drawn.
 * R26_RestoreSurface: 1 when a lost picture was restored, 0 when it was not
 * lost. */
typedef struct MultiWindowDisplay MultiWindowDisplay;
MultiWindowDisplay* R26_InitDirectDraw(int32_t width, int32_t height);
int32_t R26_AddWindow(MultiWindowDisplay* display, R26_HWND window, int32_t left, int32_t top, int32_t width,
                      int32_t height);
int32_t R26_DelWindow(MultiWindowDisplay* display, R26_HWND window);
int32_t R26_ShowPicture(MultiWindowDisplay* display, R26_HWND window, const uint8_t* rows, int32_t pixelsPerRow,
                        int32_t rowCount);
int32_t R26_ShowPictureEx(MultiWindowDisplay* display, const uint8_t* rows, int32_t pixelsPerRow, int32_t rowCount);
int32_t R26_RestoreSurface(MultiWindowDisplay* display);
int32_t R26_ReleaseDDraw(MultiWindowDisplay* display);

/* A wave player plays A-law bytes (8,000 samples/s, mono) through the wave
 * output; R26_WaveOpen gives null when the output cannot be had.
 * R26_WaveWrite returns once the last piece (of at most 1,024 bytes) is
 * queued; 0 when the output refuses a piece or does not finish the one
 * before within a second. Volume 0..0xFFFF, both channels;
 * R26_WaveSetVolume returns 0 above that rather than set a wrapped volume. R26_WaveGetVolume returns the
 * volume and stores it in *volume (0 for a null pointer). */
typedef struct WavePlayer WavePlayer;
WavePlayer* R26_WaveOpen(void);
int32_t R26_WaveWrite(WavePlayer* player, const uint8_t* data, uint32_t length);
int32_t R26_WaveReset(WavePlayer* player);
int32_t R26_WaveClose(WavePlayer* player);
int32_t R26_WaveSetVolume(WavePlayer* player, uint32_t volume);
uint32_t R26_WaveGetVolume(WavePlayer* player, uint32_t* volume);

#ifdef __cplusplus
}
#endif

#endif /* R26DEC_H */
