/* A plain C program using libR4400.so through its header, against the
 * simulated board ($DVR_DEVICE_PROVIDER): start, open a channel, preview it
 * in a window made through the platform's C interface, capture and read
 * items, grab a still picture and save it as a BMP, motion detection, shut
 * down. Prints "ok" and exits 0 when every step did what the header says.
 * Usage: r44_c_caller OUT_DIR */
#include "dvr_window.h"
#include "r4400.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static volatile int items;
static volatile int videoItems;

static void on_stream(int channel, void* user) {
    static unsigned char buffer[R44_ITEM_BUFFER_BYTES];
    unsigned int length = sizeof buffer, type = 0;
    (void)user;
    R44_ReadStreamData(R44_HANDLE(channel), buffer, &length, &type);
    if (length > 0) ++items;
    if (length > 0 && (type == R44_FRAME_I || type == R44_FRAME_P || type == R44_FRAME_FIRST_I)) ++videoItems;
}

static void nap(void) {
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, NULL);
}

/* The window shows a picture: at least three quarters of it lit, and not
 * in one colour. */
static int shows_picture(uint32_t window) {
    static uint32_t pixels[352 * 288];
    int lit = 0, varied = 0, i;
    if (dvr_window_changes(window) == 0 || dvr_window_read(window, pixels, 352, 288) != 0) return 0;
    for (i = 0; i < 352 * 288; ++i) {
        lit += pixels[i] != 0;
        varied |= pixels[i] != pixels[0];
    }
    return varied && lit >= 352 * 288 * 3 / 4;
}

/* The two windows show different pictures. */
static int differ(uint32_t a, uint32_t b) {
    static uint32_t pa[352 * 288], pb[352 * 288];
    if (dvr_window_read(a, pa, 352, 288) != 0 || dvr_window_read(b, pb, 352, 288) != 0) return 0;
    return memcmp(pa, pb, sizeof pa) != 0;
}

static int fail(const char* step) {
    fprintf(stderr, "c_caller: %s failed\n", step);
    R44_DeInitDSPs();
    return 1;
}

int main(int argc, char** argv) {
    static unsigned char picture[R44_IMAGE_BUFFER_BYTES];
    char path[4096];
    struct stat st;
    R44MotionRect rect = {0, 0, 352, 288};
    R44Rect view = {0, 0, 352, 288};
    uint32_t window, second;
    int dsps, handle, size = 0, i, library = 0, dspError = 0;
    if (argc < 2) return 2;
    /* Before the start every export does nothing and returns 1. */
    if (R44_SetupSubChannel(0, 1) != 1 || R44_ChannelOpen(0) != -1) return fail("calls before the start");
    dsps = R44_InitDSPs();
    if (dsps < 1) return fail("R44_InitDSPs");
    handle = R44_ChannelOpen(0);
    if (handle != (int)R44_HANDLE(0)) return fail("R44_ChannelOpen");
    if (R44_ChannelOpen(R44_GetTotalChannels()) != -1) return fail("R44_ChannelOpen past the channels");
    R44_GetLastErrorNum(handle, &dspError, &library);
    if (library != 3) return fail("last error 3");
    /* The channel's preview, copied into the window (no overlay). */
    window = dvr_window_create(352, 288);
    if (window == 0) return fail("dvr_window_create");
    if (R44_StartVideoPreview((unsigned)handle, window, &view, 0, 0, 25) != 0) return fail("R44_StartVideoPreview");
    for (i = 0; i < 12000 && !shows_picture(window); ++i) nap();
    if (i == 12000) return fail("the preview in the window");
    if (R44_StopVideoPreview((unsigned)handle) != 0) return fail("R44_StopVideoPreview");
    if (dvr_window_destroy(window) != 0) return fail("dvr_window_destroy");
    /* Two channels, each in a window of its own placed apart on the screen
     * (Ex1): each window shows its own channel's camera. */
    window = dvr_window_create(352, 288);
    second = dvr_window_create(352, 288);
    if (window == 0 || second == 0 || dvr_window_move(second, 400, 0) != 0) return fail("two windows");
    if (R44_StartVideoPreviewEx1((unsigned)handle, window, &view, 0, 0, 0) != 0 ||
        R44_StartVideoPreviewEx1(R44_HANDLE(1), second, &view, 0, 0, 0) != 0 || R44_UpdateOverlay() != 0)
        return fail("R44_StartVideoPreviewEx1 and R44_UpdateOverlay");
    for (i = 0; i < 12000 && !(shows_picture(window) && shows_picture(second) && differ(window, second)); ++i) nap();
    if (i == 12000) return fail("a channel's preview in each window");
    if (R44_StopVideoPreview((unsigned)handle) != 0 || R44_StopVideoPreview(R44_HANDLE(1)) != 0)
        return fail("R44_StopVideoPreview of the Ex1 previews");
    if (dvr_window_destroy(window) != 0 || dvr_window_destroy(second) != 0) return fail("dvr_window_destroy");
    R44_RegisterStreamReadCallback(on_stream, NULL);
    if (R44_StartVideoCapture((unsigned)handle) != 0) return fail("R44_StartVideoCapture");
    /* Waits for what they check, bounded at about two minutes: a busy
     * machine may starve the simulated board's thread for a while. */
    for (i = 0; i < 12000 && videoItems < 10; ++i) nap();
    if (videoItems < 10) return fail("reading items");
    /* The library gives the DSP 100 ms to answer a grab; a board thread the
     * machine kept waiting longer is asked again. */
    for (i = 0; i < 1000 && R44_GetOriginalImage((unsigned)handle, picture, &size, 1) != 0; ++i) nap();
    if (i == 1000 || size != 352 * 288 * 2) return fail("R44_GetOriginalImage");
    snprintf(path, sizeof path, "%s/grab.bmp", argv[1]);
    if (R44_SaveYUVToBmpFile(path, picture, 352, 288, 1) != 0) return fail("R44_SaveYUVToBmpFile");
    if (stat(path, &st) != 0 || st.st_size != 54 + 352 * 288 * 3) return fail("the BMP file");
    if (R44_SetupMotionDetection((unsigned)handle, &rect, 1) != 0 || R44_StartMotionDetection((unsigned)handle) != 0)
        return fail("motion detection");
    for (i = 0; i < 100; ++i) nap();
    if (R44_StopMotionDetection((unsigned)handle) != 0) return fail("R44_StopMotionDetection");
    if (R44_StopVideoCapture((unsigned)handle) != 0) return fail("R44_StopVideoCapture");
    if (R44_DeInitDSPs() != dsps) return fail("R44_DeInitDSPs");
    printf("ok: %d items, %d video frames\n", items, videoItems);
    return 0;
}
