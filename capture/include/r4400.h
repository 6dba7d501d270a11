// The capture board library's C interface (libR4400.so). Every function
// returns 0 for success and 1 for failure; the reason of a failure is
// written to "R4400log.txt" in the library's folder.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The handle of channel index c (what R44_ChannelOpen returns).
#define R44_HANDLE(c) (0xABCDu + 4u * (unsigned int)(c))

// Frame types R44_ReadStreamData reports (sub-stream frames add
// R44_SUB_STREAM; R44_GetSubChannelStreamType takes it off).
#define R44_FRAME_I 1u
#define R44_FRAME_P 2u
#define R44_FRAME_AUDIO 8u
#define R44_FRAME_MOTION 16u
#define R44_FRAME_SYSTEM_HEADER 128u
#define R44_FRAME_FIRST_I 512u
#define R44_SUB_STREAM 0x100000u

// Buffer sizes: a still picture of any format (704 x 576, 2 bytes a pixel)
// for R44_GetOriginalImage(Ex); an image-stream picture (352 x 576) for
// R44_SetImageStream; a stream item of any kind (no item is larger than a
// D1 channel's stream ring) for R44_ReadStreamData.
#define R44_IMAGE_BUFFER_BYTES (704 * 576 * 2)
#define R44_IMAGE_STREAM_BYTES (352 * 576)
#define R44_ITEM_BUFFER_BYTES 0x190000

// Last errors (R44_GetLastErrorNum).
#define R44_LASTERR_NONE 0
#define R44_LASTERR_BAD_CHANNEL 3
#define R44_LASTERR_OUTSIDE_PICTURE 4
#define R44_LASTERR_DIRECTDRAW 5
#define R44_LASTERR_NO_DSP 6

// What to call for what:
//  - encoded video and sound: R44_StartVideoCapture, then read the items
//    with R44_ReadStreamData (from the R44_RegisterStreamReadCallback
//    callback, or after the R44_RegisterMessageNotifyHandle message);
//  - motion: R44_SetupMotionDetection and R44_StartMotionDetection. The
//    motion data travels in the main stream, so R44_StartMotionDetection
//    starts the main capture, but not the encoder's notification of your
//    reading: register a callback or window first and read the items (a
//    capture nobody reads fills its ring: "StreamBuf is full" in the log);
//  - live video: R44_StartVideoPreview (independent of capturing);
//  - listening: R44_SetAudioPreview;
//  - still pictures: R44_GetOriginalImage(Ex) into R44_IMAGE_BUFFER_BYTES.

// Boards. Channel handles are 0xABCD + 4 x channel index (R44_ChannelOpen).
// Unless stated otherwise every function returns 1 while the boards are
// not started (R44_InitDSPs), and 1 with last error 3 for a handle that
// names no channel.

// Starts every DSP: their count, 0 when the boards cannot start (none, or
// another process runs them). A second call returns the count.
int R44_InitDSPs(void);
// Stops everything: the DSP count it had, 0 when not started.
int R44_DeInitDSPs(void);
int R44_GetTotalDSPs(void);
int R44_GetTotalChannels(void);
// The handle of a channel, -1 when there is no such channel.
int R44_ChannelOpen(int channel);
int R44_ChannelClose(int handle);
// DSP error (always 0) and the library's last error: 3 bad channel, 4
// outside the picture, 5 surface failure, 6 no DSP.
int R44_GetLastErrorNum(int handle, int* dspError, int* libraryError);
// Library version and date, driver version and date, library version and
// date again.
int R44_GetSDKVersion(unsigned int words[6]);
// The board type code and the serial number's 8 decimal digits (0..9).
int R44_GetBoardInfo(unsigned int handle, unsigned int* boardType, unsigned char serial[8]);
int R44_GetBoardNum(void);
// The index of board number `board`'s (from 1) first channel.
int R44_GetBoardChannel(int board);
// Resets the channel's DSP and replays its channels' settings (blocks for a
// whole boot).
int R44_ResetDSP(unsigned int handle);
// Operations 17 and 34 (sent to the DSP), 170 (reads the DSP word at
// `value` into *word) and 187 (writes *word there); others do nothing.
int R44_TestDSP(unsigned int handle, int operation, unsigned int value, unsigned int* word);
// 1 NTSC, anything else PAL; only before R44_InitDSPs (else 1).
int R44_SetVideoStandard(unsigned int handle, int standard);
int R44_SetDefaultVideoStandard(int standard);
// 1 or 2: a built-in picture drawn over a channel without input; other
// values: none. 0 also when a DSP refused the mode (logged; the host then
// draws no video-lost picture; the mode is kept for resets); 1 only when a
// built-in picture is unusable.
int R44_SetVideoLostMode(int mode);
// 0/1 (else 0), sent to every DSP; 0 also when a DSP refused it (logged).
int R44_SetD1VerticalFilterMode(int mode);
// 1 when the channel's video input is lost, else 0 (also 0 without a DSP).
int R44_GetVideoSignal(unsigned int handle);

// Live preview in application windows. Windows are the handles the
// toolkit's windows register (platform window handles); rectangles are in
// the window's client coordinates, right and bottom exclusive. All running
// previews share one video surface as large as the screen: with overlay 1
// it is shown as an overlay where the window shows the colour key (paint
// the key, 0xFF00FF unless set, red in bits 0-7, where the pictures are to
// appear); with overlay 0 each channel's part is copied into its window.
// Windows larger than 352 x lines/2 get full pictures scaled to fit; the
// pictures of all running previews must fit the preview memory together
// (at most one full picture, or several small ones): a start whose picture
// does not fit returns 1 and is logged ("Preview does not fit").
// The simple and Ex forms show every running preview in one window, the one
// given last (each channel in its rectangle of that window's client area);
// for a window of each channel's own use R44_StartVideoPreviewEx1, with the
// windows apart on the screen (pictures are laid out by screen place).
// The simple form shows the picture at once; the Ex forms show after
// R44_UpdateOverlay, which redraws every preview (call it after starting
// all of them and after windows move). R44_StartVideoPreviewEx1 only records
// a channel's own window and rectangle; R44_UpdateOverlay starts it.
// Capturing is independent of previews: neither starts the other.
typedef struct R44Rect {
    int left, top, right, bottom;
} R44Rect;
int R44_StartVideoPreview(unsigned int handle, unsigned int window, const R44Rect* rect, unsigned char overlay,
                          unsigned int format, int rate);
int R44_StartVideoPreviewEx(unsigned int handle, unsigned int window, const R44Rect* rect, unsigned char overlay,
                            unsigned int format, int rate);
int R44_StartVideoPreviewEx1(unsigned int handle, unsigned int window, const R44Rect* rect, unsigned char unused1,
                             unsigned int unused2, int unused3);
int R44_StopVideoPreview(unsigned int handle);
int R44_SetOverlayColorKey(unsigned int colourKey);
int R44_UpdateOverlay(void);
// Release / recreate the video surface; 1 while a preview runs. Before the
// first preview start there is no surface: both succeed and do nothing.
int R44_ReleaseOverlay(void);
int R44_RestoreOverlay(void);

// Video input: brightness, contrast, saturation, hue 0..255 (else 1);
// standard 1 NTSC, 2 PAL. Clip value 0..20 (else 15) and mode 0..3 (else
// 4; R44_ChannelOpen sets 15, 4); sharpness and night filter 0/1 (else 0).
// The values are kept and replayed after a DSP reset.
int R44_SetVideoPara(unsigned int handle, int brightness, int contrast, int saturation, int hue);
int R44_GetVideoPara(unsigned int handle, int* standard, int* brightness, int* contrast, int* saturation, int* hue);
int R44_SetVideoClip(unsigned int handle, int value, int mode);
int R44_SetVideoSharp(unsigned int handle, int on);
int R44_SetVideoNightFilter(unsigned int handle, int on);

// Listening to a channel (one at a time: turning one on turns the others
// off) on the default sound device, about 96 ms behind the input. Volume
// 0..100 (2 or less silent; 50 unless set). The level is 0..100 of the
// newest sample (0 while off; 1 when not started or for a handle that
// names no channel, with last error 3).
int R44_SetAudioPreview(unsigned int handle, int on);
int R44_SetAudioPreviewVolume(unsigned int handle, int volume);
int R44_GetSoundLevel(unsigned int handle);

// Recording disks: power of the disks by number 0..15 or by drive letter
// C..Z (either case); a letter without a volume, or a character outside
// C..Z, fails (no other disk is acted on in its place). States: 0x00 standby, 0x80 idle, 0xFF active or idle,
// 100 unknown.
int R44_InitDisk(int* count);
int R44_DeInitDisk(void);
int R44_TurnOnDisk(int disk);
int R44_TurnOffDisk(int disk);
int R44_GetDiskState(int disk, int* state);
int R44_TurnOnDiskEx(char letter);
int R44_TurnOffDiskEx(char letter);
int R44_GetDiskStateEx(char letter, int* state);

// Picture files. File names are Windows paths ("C:\logo.bmp", through the
// drive map) or native ones.

// A 24-bit BMP into planar 4:4:4 (Y, U, V planes of width x height, BT.601
// video range). The height is rounded down to even, the top row of an odd
// height left out.
int R44_LoadYUV444FromBmpFile(const char* fileName, unsigned char* buffer, int bufferLength, int* width,
                              int* height);
// A 24-bit BMP of even width into planar 4:2:0 (1.5 bytes a pixel). The last
// two words are not used.
int R44_LoadYUVFromBmpFile(const char* fileName, unsigned char* buffer, int bufferLength, int* reserved1,
                           int* reserved2);
// A 4:2:2 picture (mode 1: packed UYVY; any other mode: planar) into a
// 24-bit BMP file; the width must be a multiple of 4.
int R44_SaveYUVToBmpFile(const char* fileName, unsigned char* yuv, int width, int height, int mode);

// Encoded streams. The sub-stream switch (0 main, 1 sub; other values 1)
// makes the capture calls that follow address the sub streams.
int R44_SetupSubChannel(unsigned int handle, int sub);
int R44_StartVideoCapture(unsigned int handle);
int R44_StopVideoCapture(unsigned int handle);
// The next key frame is reported as FRAME_FIRST_I (0x200).
int R44_CaptureIFrame(unsigned int handle);
// Stream notification, for every channel: a posted window message (wParam
// the channel) when more than the channel's notify threshold (3 unless set)
// of frames wait, else the callback once per waiting frame, on the channel's
// stream thread, where R44_ReadStreamData is to be called.
// The three registrations return 0 at any time, before R44_InitDSPs too, and
// are kept until replaced, across R44_DeInitDSPs and a new start.
typedef void (*R44StreamReadCallback)(int channel, void* user);
int R44_RegisterMessageNotifyHandle(unsigned int window, unsigned int message);
int R44_RegisterStreamReadCallback(R44StreamReadCallback proc, void* user);
int R44_SetupNotifyThreshold(unsigned int handle, int frames);
// Image stream: on (1) hands the DSP the rate word and keeps buffer (352 x
// lines bytes); each new picture is copied into it and announced to the
// callback on the DSP's image-stream thread. 0 success, 1 failure.
typedef void (*R44ImageStreamCallback)(int channel, void* user);
int R44_SetImageStream(unsigned int handle, int on, unsigned int rate, int reserved1, int reserved2,
                       unsigned char* buffer);
int R44_RegisterImageStreamCallback(R44ImageStreamCallback proc, void* user);
// One item (SystemHeader, video or sound frame behind its head, motion
// values) into the buffer of *length bytes; *length becomes the item's length
// (0: nothing), *frameType its type. Always 0.
int R44_ReadStreamData(unsigned int handle, void* buffer, unsigned int* length, unsigned int* frameType);
int R44_GetSystemHeader(unsigned int handle, unsigned char** header, int* length);
// frameType - 0x100000 for a sub-stream type (a leading "00de" / "00df"
// becomes "00dc" / "00da"), else 0; 1 when not started.
unsigned int R44_GetSubChannelStreamType(unsigned char* data, unsigned int frameType);
// Video frames, audio frames, 0, 0, bit rate (kbit/s); zeros while not encoding.
int R44_GetFramesStatistics(unsigned int handle, unsigned int statistics[5]);
// Encoder settings. Each is clamped, kept for the main stream or, after
// R44_SetupSubChannel(1), the sub stream, and sent to the DSP; a setting
// reports success even when the DSP's queue refused the command (the value
// is replayed after a reset). Arguments named "unused" are not read.
// Key-frame interval 1..256 (else 64), frame rate 0..25 PAL / 0..30 NTSC
// (else the most; the sub stream of a CIF DSP at most 5).
int R44_SetIBPMode(unsigned int handle, int keyInterval, int unused1, int unused2, int frameRate);
// Quantiser 0..31, else 8.
int R44_SetDefaultQuant(unsigned int handle, int quant, int unused1, int unused2);
int R44_SetBitrateControlMode(unsigned int handle, int mode);
// Bits per second, at most 0x2000000.
int R44_SetupBitrateControl(unsigned int handle, unsigned int bitsPerSecond);
// 0 or 1 (else 1).
int R44_SetEncodeAudioType(unsigned int handle, int type);
int R44_SetStreamType(unsigned int handle, int type);
int R44_GetStreamType(unsigned int handle, unsigned short* type);
// Sends the DSP p6, p7, p1 + (p2 << 8) + (p3 << 16) + (p4 << 24), p5.
int R44_TestEncPara(unsigned int handle, unsigned int p1, unsigned int p2, unsigned int p3, unsigned int p4,
                    unsigned int p5, unsigned int p6, unsigned int p7);
// |raw input level - 7000|.
int R44_GetRawAudioVolume(unsigned int handle, int* level);

// Picture formats (0 CIF, 1 QCIF, 2 half D1, 3 D1, 4, 8, 9, 10 by board).
// A code the channel's DSP does not take becomes its default. The format is
// the DSP's and is set once: later calls succeed without effect.
int R44_SetEncoderPictureFormat(unsigned int handle, int code);
// One code per channel (an array of R44_GetTotalChannels() codes); returns
// 0 after every DSP's format is set.
int R44_SetAllEncoderPictureFormat(const int* codes);
// Switches a running channel's format: the capture stops, the format
// changes, the next frame is a key frame and the capture starts again. 1
// (capture running as before) when the DSP cannot switch.
int R44_SetEncoderFormat(unsigned int handle, int code);

// Motion detection. Rectangles in pixels (at most 99); grade 0..6 (else 2),
// intervals 1..25 (else 5); the analyzer's threshold is clamped to 1..100
// and it writes one 0/1 per rectangle (all 0 when more than 13 of the 16
// zones move). Starting the detection starts the main capture.
typedef struct R44MotionRect {
    int left, top, right, bottom;
} R44MotionRect;
int R44_SetupMotionDetection(unsigned int handle, const R44MotionRect* rects, int count);
int R44_AdjustMotionDetectPrecision(unsigned int handle, int grade, int fastInterval, int slowInterval);
int R44_StartMotionDetection(unsigned int handle);
int R44_StopMotionDetection(unsigned int handle);
int R44_MotionAnalyzer(unsigned int handle, const unsigned char* data, int threshold, int* results);
// The raw entries (4 bytes a block) of the last motion item handed out.
int R44_GetMotionData(unsigned int handle, unsigned char* buffer, int* length);

// Logos, mosaic and OSD. Pictures are planar 4:4:4 (Y, U, V planes of
// width x height, as R44_LoadYUV444FromBmpFile gives). A logo is cut to
// at most 9,216 pixels, x and the width to multiples of 8; 1 with last error
// 4 when it reaches beyond the encoded picture.
int R44_SetLogoDisplayMode(unsigned int handle, unsigned int colourKey, int translucent, int unused);
// Logo 0, shown at once (also on the preview).
int R44_SetLogo(unsigned int handle, int x, int y, int width, int height, unsigned char* picture);
// Logo `index` 0..3, loaded but not shown (R44_EnableLogo shows it).
int R44_SetLogoEx(unsigned int handle, int x, int y, int width, int height, unsigned char* picture, int index);
int R44_EnableLogo(unsigned int handle, int index, int on);
int R44_StopLogo(unsigned int handle);
// A pixelated rectangle of at most 128 x 128 (1 with last error 4 when
// right or bottom lies beyond the picture).
int R44_SetMosaic(unsigned int handle, int on, int left, int top, int right, int bottom);
// Up to 8 OSD lines (more are ignored): each 16-bit x, y (in D1 pixels)
// and up to 42 codes ending with 0: a code of 0x8000 or more is a CP936
// character (high byte first), 1, 3, 5, 7, 9, 11, 13, 16, 19 and 24 stand
// for date and time fields, others are characters of the built-in font. A
// line is cut at the picture's right edge. Character size 0..4 (else 2).
// 1 when one of the first `count` line pointers is null.
int R44_SetOsdDisplayMode(unsigned int handle, int brightness, int size, int mode, int count,
                          unsigned short** lines);
// The time OSD and the OSD lines on the encoded picture and the preview.
int R44_SetOsd(unsigned int handle, int on);

// Still pictures. The buffer takes the picture: packed UYVY with layout 1,
// planar 4:2:2 otherwise. R44_GetOriginalImage gives the encoded picture
// (352 x lines/2, 704 x lines/2 or 704 x lines by the picture format; size
// 0 for other formats) with the time OSD; R44_GetOriginalImageEx the full
// 704 x lines picture with the mosaic, logo and time OSD. One grab per DSP
// at a time: another grab of the same DSP meanwhile fails at once. A DSP
// that does not answer in 100 ms (200 ms) fails the grab.
int R44_GetOriginalImage(unsigned int handle, unsigned char* buffer, int* size, int layout);
int R44_GetOriginalImageEx(unsigned int handle, unsigned char* buffer, int* size, int layout);

#ifdef __cplusplus
}
#endif
