/* Windows for C programs. The dvrstation libraries draw into and post to
 * windows named by 32-bit handles; a toolkit's window gets one by
 * registering itself with the platform. This interface makes such a window
 * for a plain C program: it holds the pixels the libraries draw (what a
 * screen would show, previews' overlays composed in) and the messages they
 * post, which the program copies into its own window or file.
 * The functions are in libdvrplatform.so (pkg-config dvrwindow). */
#ifndef DVR_WINDOW_H
#define DVR_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a window whose client area is width x height pixels (each 1 to
 * 8192) and returns its handle, never 0; 0 when the size is refused. */
uint32_t dvr_window_create(int32_t width, int32_t height);
/* Ends a window made here; the libraries' posts and drawings to it fail
 * from then on. 0 on success, -1 when the handle is not such a window. */
int dvr_window_destroy(uint32_t window);
/* Gives the window a new client size (as a user's resize does: the pixels
 * are cleared). 0 on success, -1 for a bad handle or size. */
int dvr_window_resize(uint32_t window, int32_t width, int32_t height);
/* Places the window's client area with its top-left corner at (x, y) on
 * the screen (each -65535 to 65535), as a user's move does; windows start
 * at (0, 0). Previews lay the windows out by their places on the screen:
 * windows shown at once must not overlap there, as on a real screen. 0 on
 * success, -1 for a bad handle or place. */
int dvr_window_move(uint32_t window, int32_t x, int32_t y);
/* The number of drawings into the window so far, to wait for the next. */
uint64_t dvr_window_changes(uint32_t window);
/* Copies what the window shows into out: width x height words 0x00RRGGBB,
 * rows packed, where width and height are the window's (as given to
 * create or resize). 0 on success, -1 for a bad handle, a null buffer or
 * another size. */
int dvr_window_read(uint32_t window, uint32_t* out, int32_t width, int32_t height);
/* Takes the oldest message posted to the window: 1 when one was taken, 0
 * when none waits, -1 for a bad handle. A window holds at most 1024 untaken
 * messages: a post to a full window fails, as it does to a full queue. */
int dvr_window_take_message(uint32_t window, uint32_t* message, uint32_t* wParam, uint32_t* lParam);

#ifdef __cplusplus
}
#endif

#endif
