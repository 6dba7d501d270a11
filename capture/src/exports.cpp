// The exported capture interface: one short function per export that checks
// its arguments and calls the object that does the work.
#include "r4400.h"

#include "picture.h"

#define R44_EXPORT extern "C" __attribute__((visibility("default")))

R44_EXPORT int R44_LoadYUV444FromBmpFile(const char* fileName, unsigned char* buffer, int bufferLength, int* width,
                                         int* height) {
    return r44::LoadYuv444FromBmpFile(fileName, buffer, bufferLength, width, height);
}

R44_EXPORT int R44_LoadYUVFromBmpFile(const char* fileName, unsigned char* buffer, int bufferLength, int*, int*) {
    return r44::LoadYuv420FromBmpFile(fileName, buffer, bufferLength);
}

R44_EXPORT int R44_SaveYUVToBmpFile(const char* fileName, unsigned char* yuv, int width, int height, int mode) {
    return r44::SaveYuvToBmpFile(fileName, yuv, width, height, mode);
}
