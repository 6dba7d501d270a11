/* Boardlink, the display board library: the card set and the start of every
 * DSP of the display boards. */
#ifndef BOARDLINK_H
#define BOARDLINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when every DSP started and the card set is initialised (also when it
 * already was), else 0. */
int ZR26_InitCards(void);
/* Always 1. */
int ZR26_ReleaseCards(void);

#ifdef __cplusplus
}
#endif

#endif
