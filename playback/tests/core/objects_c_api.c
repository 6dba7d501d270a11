/* The stand-alone objects used from C: this file is compiled as C99, so it
 * also shows that the header is C. */
#include "r26dec.h"

/* Adds the windows 1..count, each showing a 2 x 2 part of the picture one
 * step further right, and stores each call's result. */
void AddWindowsFromC(MultiWindowDisplay* display, int32_t count, int32_t* results) {
    int32_t i;
    for (i = 0; i < count; ++i) {
        results[i] = R26_AddWindow(display, (R26_HWND)(i + 1), 2 * i, 0, 2, 2);
    }
}
