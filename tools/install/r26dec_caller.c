/* A C program built against the installed playback library with
 * pkg-config: opens a recording and reads its picture size and length.
 * Usage: r26dec_caller RECORDING; prints "ok ..." and exits 0. */
#include <r26dec.h>

#include <stdio.h>

int main(int argc, char** argv) {
    int32_t port, width = 0, height = 0;
    uint32_t frames;
    if (argc != 2) return 2;
    port = R26_OpenFileEx(argv[1]);
    if (port == 0) {
        fprintf(stderr, "r26dec_caller: %s does not open (error %u)\n", argv[1], R26_GetLastError(0));
        return 1;
    }
    frames = R26_GetFileTotalFrames(port);
    if (R26_GetPictureSize(port, &width, &height) != 1 || width != 352 || height != 288 || frames == 0) {
        fprintf(stderr, "r26dec_caller: %d x %d, %u frames\n", width, height, frames);
        return 1;
    }
    if (R26_CloseFile(port) != 1) return 1;
    printf("ok: %d x %d, %u frames\n", width, height, frames);
    return 0;
}
