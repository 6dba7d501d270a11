/* In-memory windows for the plain C test program: the platform's window
 * module is C++, so the program reaches it through these few functions. */
#ifndef SESSION_WINDOW_H
#define SESSION_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A registered in-memory window of the given client size; 0 on failure. */
uint32_t session_window_open(int width, int height);
void session_window_close(uint32_t window);
/* Waits (at most timeout_ms of real time) until the window's pixels have
 * changed at least `count` times; 1 when they have. */
int session_window_wait_changes(uint32_t window, unsigned count, int timeout_ms);
/* The pixel shown at (x, y), 0x00RRGGBB. */
uint32_t session_window_pixel(uint32_t window, int x, int y);

#ifdef __cplusplus
}
#endif

#endif
