/* Boardlink, the display board library: the card set, the start of every
 * DSP of the display boards, and the output channels that show pictures.
 * Each DSP drives two output channels; channel n is sub-channel n % 2 of
 * DSP n / 2. */
#ifndef BOARDLINK_H
#define BOARDLINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Input types of ZR26_InputData: packed 4:2:2 pictures, converted to planar
 * 4:2:0 (width a positive multiple of 8, height a positive even number).
 * Every other type is a planar 4:2:0 picture (Y, then Cb and Cr of half
 * width and half height) copied unchanged. */
#define INPUT_YUYV 2 /* bytes Y0 Cb Y1 Cr */
#define INPUT_UYVY 3 /* bytes Cb Y0 Cr Y1 */

/* Results: 1 success, 0 failure, unless said otherwise. */
#define ZR26_OK 1
#define ZR26_FAILED 0

/* 1 when every DSP started and the card set is initialised (also when it
 * already was), else 0. */
int ZR26_InitCards(void);
/* Always 1. */
int ZR26_ReleaseCards(void);
/* Number of DSPs, and of output channels (2 x DSPs); 0 without card set. */
int ZR26_GetDSPs(void);
int ZR26_GetChannels(void);
/* DSP index: its board code and board id; 1 or 0. */
int ZR26_GetBoardInfo(int index, unsigned int* boardCode, unsigned int* boardId);
/* 1 or 2 for the two board kinds, 0 otherwise. */
int ZR26_GetPCIType(int channel);
/* Opens an output channel (1 also when already open); starts the doorbell
 * thread of its group of four channels. */
int ZR26_OpenChannel(int channel);
/* Closes an output channel; 1 whenever the DSP exists. */
int ZR26_CloseChannel(int channel);
/* Places a picture in the channel's next frame slot; 0 when the channel is
 * not open, the size does not fit a slot (width x height x 3 / 2 at most
 * 622,088 bytes, width and height at most 65,535) or the slot is still busy (the picture is dropped). Never
 * waits. */
int ZR26_InputData(int channel, const void* picture, int width, int height, int type);
/* Passed to the display program unchanged; 0 when it could not be sent.
 * DSPs with an open channel keep their standard. */
int ZR26_SetVideoStandard(int standard);
int ZR26_SetDeInterlaceMode(int channel, int mode);

#ifdef __cplusplus
}
#endif

#endif
