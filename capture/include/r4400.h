// The capture board library's C interface (libR4400.so). Every function
// returns 0 for success and 1 for failure; the reason of a failure is
// written to "R4400log.txt" in the library's folder.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif
