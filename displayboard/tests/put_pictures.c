/* A plain C caller of the display board library: starts the card set, opens
 * the channels named and puts the frames of raw picture files on them, each
 * frame tried again while its slot is busy. After a file's frames it puts
 * its last frame three times more, so that each of the file's frames has
 * left its slot (been shown) before the cards are released.
 * Usage: put_pictures CHANNEL WIDTH HEIGHT TYPE FILE [CHANNEL WIDTH HEIGHT TYPE FILE]... */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "boardlink.h"

static void pause_briefly(void) {
    struct timespec t = {0, 1000000};
    nanosleep(&t, NULL);
}

static int put(int channel, const unsigned char* frame, int width, int height, int type) {
    int tries;
    for (tries = 0; tries < 20000; ++tries) {
        if (ZR26_InputData(channel, frame, width, height, type) == 1) return 1;
        pause_briefly();
    }
    return 0;
}

int main(int argc, char** argv) {
    int a, failed = 0;
    if (argc < 6 || (argc - 1) % 5 != 0) {
        fprintf(stderr, "usage: put_pictures CHANNEL WIDTH HEIGHT TYPE FILE...\n");
        return 2;
    }
    if (ZR26_InitCards() != 1) {
        fprintf(stderr, "put_pictures: the display boards did not start\n");
        return 1;
    }
    printf("%d DSPs, %d channels\n", ZR26_GetDSPs(), ZR26_GetChannels());
    for (a = 1; a + 4 < argc; a += 5) {
        const int channel = atoi(argv[a]), width = atoi(argv[a + 1]), height = atoi(argv[a + 2]);
        const int type = atoi(argv[a + 3]);
        const size_t size = (type == INPUT_YUYV || type == INPUT_UYVY) ? (size_t)width * height * 2
                                                                       : (size_t)width * height * 3 / 2;
        unsigned char* frame = malloc(size);
        FILE* f = fopen(argv[a + 4], "rb");
        int frames = 0, extra;
        if (!frame || !f || ZR26_OpenChannel(channel) != 1) {
            fprintf(stderr, "put_pictures: channel %d or %s cannot be used\n", channel, argv[a + 4]);
            failed = 1;
        } else {
            while (fread(frame, 1, size, f) == size) {
                if (!put(channel, frame, width, height, type)) failed = 1;
                ++frames;
            }
            for (extra = 0; extra < 3 && frames > 0; ++extra)
                if (!put(channel, frame, width, height, type)) failed = 1;
            printf("channel %d: %d frames of %s\n", channel, frames, argv[a + 4]);
        }
        if (f) fclose(f);
        free(frame);
    }
    ZR26_ReleaseCards();
    return failed;
}
