/* A C program built against the installed display board library with
 * pkg-config: starts the station DVR_DISPLAY_STATION names (with the
 * program image "r2600de.img" of the current folder) and puts a grey
 * picture on every output. Prints "ok ..." and exits 0. */
#include <boardlink.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

static unsigned char picture[352 * 288 * 3 / 2];

static void nap(void) {
    struct timespec t = {0, 1000 * 1000};
    nanosleep(&t, NULL);
}

int main(void) {
    int channels, ch, tries, shown;
    memset(picture, 128, sizeof picture);
    if (ZR26_InitCards() != ZR26_OK) {
        fprintf(stderr, "boardlink_caller: the display boards did not start\n");
        return 1;
    }
    channels = ZR26_GetChannels();
    if (channels < 2 || channels != 2 * ZR26_GetDSPs()) {
        fprintf(stderr, "boardlink_caller: %d outputs of %d DSPs\n", channels, ZR26_GetDSPs());
        return 1;
    }
    for (ch = 0; ch < channels; ++ch) {
        if (ZR26_OpenChannel(ch) != ZR26_OK) return 1;
        /* A slot still busy drops the picture: offered again, bounded. Four
         * placed: the first has then left its slot, shown. */
        for (shown = 0; shown < 4; ++shown) {
            for (tries = 0; tries < 20000 && ZR26_InputData(ch, picture, 352, 288, 0) != ZR26_OK; ++tries) nap();
            if (tries == 20000) {
                fprintf(stderr, "boardlink_caller: output %d took no picture\n", ch);
                return 1;
            }
        }
    }
    ZR26_ReleaseCards();
    printf("ok: %d outputs\n", channels);
    return 0;
}
