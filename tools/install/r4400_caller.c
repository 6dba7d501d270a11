/* A C program built against the installed capture library and window
 * interface with pkg-config: with no board named, the library finds the
 * simulated board installed with it (and its DSPs their program images),
 * and a channel's preview shows in a window made through dvr_window.h.
 * Prints "ok ..." and exits 0. */
#include <dvr_window.h>
#include <r4400.h>

#include <stdio.h>
#include <time.h>

static void nap(void) {
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, NULL);
}

static int lit_pixels(uint32_t window) {
    static uint32_t pixels[352 * 288];
    int lit = 0, i;
    if (dvr_window_read(window, pixels, 352, 288) != 0) return 0;
    for (i = 0; i < 352 * 288; ++i) lit += pixels[i] != 0;
    return lit;
}

static int fail(const char* step) {
    fprintf(stderr, "r4400_caller: %s failed\n", step);
    R44_DeInitDSPs();
    return 1;
}

int main(void) {
    R44Rect view = {0, 0, 352, 288};
    uint32_t window;
    int dsps, handle, i;
    dsps = R44_InitDSPs();
    if (dsps < 1) return fail("R44_InitDSPs (the installed simulated board)");
    handle = R44_ChannelOpen(0);
    if (handle != (int)R44_HANDLE(0)) return fail("R44_ChannelOpen");
    window = dvr_window_create(352, 288);
    if (window == 0) return fail("dvr_window_create");
    if (R44_StartVideoPreview((unsigned)handle, window, &view, 0, 0, 25) != 0) return fail("R44_StartVideoPreview");
    /* Bounded at about two minutes, for a busy machine. */
    for (i = 0; i < 12000 && lit_pixels(window) < 352 * 288 * 3 / 4; ++i) nap();
    if (i == 12000) return fail("the preview in the window");
    if (R44_StopVideoPreview((unsigned)handle) != 0) return fail("R44_StopVideoPreview");
    if (dvr_window_destroy(window) != 0) return fail("dvr_window_destroy");
    if (R44_DeInitDSPs() != dsps) return fail("R44_DeInitDSPs");
    printf("ok: %d DSPs, the preview shown\n", dsps);
    return 0;
}
