/* A plain C caller built against the installed library through pkg-config:
 * opens the recording given, prints what the library reports of it. */
#include <stdio.h>

#include <r26dec.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: caller RECORDING\n");
        return 2;
    }
    if (R26_OpenFile(0, argv[1]) != 1) {
        fprintf(stderr, "caller: R26_OpenFile failed, error %u\n", (unsigned)R26_GetLastError(0));
        return 1;
    }
    int32_t width = 0, height = 0;
    R26_GetPictureSize(0, &width, &height);
    printf("sdk %08x picture %dx%d frames %u\n", (unsigned)R26_GetSdkVersion(0), (int)width, (int)height,
           (unsigned)R26_GetFileTotalFrames(0));
    R26_CloseFile(0);
    return 0;
}
