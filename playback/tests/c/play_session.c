/* A plain C caller of the playback library: includes its header, links the
 * library and plays a recording end to end through the exported functions.
 * Usage: r26_c_session RECORDING.MPG WORK_FOLDER */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dvr_window.h"
#include "r26dec.h"

static int failures = 0;

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

/* The index thread's callback: who it was called for, and how often. */
static pthread_mutex_t index_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t index_done = PTHREAD_COND_INITIALIZER;
static int index_calls = 0;
static int32_t index_port = 0;

static void on_index(int32_t port, uint32_t user) {
    (void)user;
    pthread_mutex_lock(&index_mutex);
    ++index_calls;
    index_port = port;
    pthread_cond_broadcast(&index_done);
    pthread_mutex_unlock(&index_mutex);
}

/* Whether the port's key-frame index stands; until it does the library
 * refuses seeks. The index is built in the background from the open on, so
 * this waits for its callback (set before the first look, so that an index
 * finished after the look still calls it). The time-out only bounds a
 * library that never calls back. */
static int wait_for_index(int32_t port, int timeout_s) {
    struct timespec until;
    uint32_t bytes = 0;
    int ready;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_s;
    pthread_mutex_lock(&index_mutex);
    while (!(ready = R26_GetIndexInfo(port, NULL, &bytes)) && index_calls == 0)
        if (pthread_cond_timedwait(&index_done, &index_mutex, &until) == ETIMEDOUT) break;
    if (!ready) ready = R26_GetIndexInfo(port, NULL, &bytes);
    pthread_mutex_unlock(&index_mutex);
    return ready;
}

/* Waits until the window has been drawn into; the time-out (about ten
 * seconds) only bounds a library that never draws. */
static int wait_for_drawing(uint32_t window) {
    struct timespec nap = {0, 2 * 1000 * 1000};
    int i;
    for (i = 0; i < 5000 && dvr_window_changes(window) == 0; ++i) nanosleep(&nap, NULL);
    return dvr_window_changes(window) > 0;
}

/* The size of a file, or -1; its first two bytes go to magic. */
static long file_size(const char* path, char magic[2]) {
    FILE* f = fopen(path, "rb");
    long size;
    if (!f) return -1;
    if (fread(magic, 1, 2, f) != 2) magic[0] = magic[1] = 0;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
    return size;
}

int main(int argc, char** argv) {
    static uint32_t pixels[352 * 288];
    int32_t port, width = 0, height = 0;
    uint32_t window, lit = 0;
    char shot[4096], magic[2];
    int x, y;

    if (argc != 3) {
        fprintf(stderr, "usage: %s RECORDING WORK_FOLDER\n", argv[0]);
        return 2;
    }
    snprintf(shot, sizeof shot, "%s/frame25.bmp", argv[2]);
    remove(shot);

    CHECK(R26_GetSdkVersion(0) == R26_SDK_VERSION);
    window = dvr_window_create(352, 288);
    CHECK(window != 0);

    port = R26_OpenFileEx(argv[1]);
    CHECK(port != 0);
    if (!port) return 1;
    CHECK(port < 0 || port > 128);
    CHECK(R26_GetPictureSize(port, &width, &height) == 1);
    CHECK(width == 352 && height == 288);
    CHECK(R26_GetFileTotalFrames(port) > 25);
    CHECK(R26_SetIndexInfoCallBack(port, on_index, 7) == 1);

    /* Play into the window, hold it, and move to the frame at one second
     * once the index stands. */
    CHECK(ZR_PLAY_Play(port, window) == 1);
    CHECK(R26_Pause(port) == 1);
    CHECK(wait_for_index(port, 60) == 1);
    CHECK(R26_SetPlayTime(port, 1000) == 1);
    /* Frame 25 is shown; the current frame number counts it as shown. */
    CHECK(R26_GetCurrFrameNum(port) == 26);
    CHECK(wait_for_drawing(window));
    CHECK(dvr_window_read(window, pixels, 352, 288) == 0);
    for (y = 0; y < 288; y += 16)
        for (x = 0; x < 352; x += 16) lit |= pixels[y * 352 + x];
    CHECK(lit != 0);

    /* The shown picture as a 24-bit BMP: 54-byte head, rows of 352 x 3. */
    CHECK(R26_SnapShot(port, shot) == 1);
    CHECK(file_size(shot, magic) == 54L + 352L * 288L * 3L);
    CHECK(memcmp(magic, "BM", 2) == 0);

    CHECK(R26_Stop(port) == 1);
    CHECK(ZR_PLAY_CloseFile(port) == 1);
    /* The index thread called back at most once (not at all when it was done
     * before the callback was set), naming the port by its handle. */
    pthread_mutex_lock(&index_mutex);
    CHECK(index_calls == 0 || (index_calls == 1 && index_port == port));
    pthread_mutex_unlock(&index_mutex);
    /* The handle of a closed file reaches nothing. */
    CHECK(R26_Play(port, window) == 0);
    CHECK(R26_GetPictureSize(port, &width, &height) == 0);

    CHECK(dvr_window_destroy(window) == 0);
    remove(shot);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
