// The exported interface: one short function per export.
#include "boardlink.h"

#include "card_set.h"

extern "C" {
int ZR26_InitCards(void) { return boardlink::ZR26InitCards(); }
int ZR26_ReleaseCards(void) { return boardlink::ZR26ReleaseCards(); }
}
