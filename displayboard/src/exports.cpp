// The exported interface: one short function per export.
#include "boardlink.h"

#include "card_set.h"

extern "C" {
// Each export forwards to the boardlink function of the same name without the underscore, which
// gives it C linkage; that function handles the case of no card set.
int ZR26_InitCards(void) { return boardlink::ZR26InitCards(); }
int ZR26_ReleaseCards(void) { return boardlink::ZR26ReleaseCards(); }
int ZR26_GetDSPs(void) { return boardlink::ZR26GetDSPs(); }
int ZR26_GetChannels(void) { return boardlink::ZR26GetChannels(); }
int ZR26_GetBoardInfo(int index, unsigned int* boardCode, unsigned int* boardId) {
    return boardlink::ZR26GetBoardInfo(index, boardCode, boardId);
}
int ZR26_GetPCIType(int channel) { return boardlink::ZR26GetPCIType(channel); }
int ZR26_OpenChannel(int channel) { return boardlink::ZR26OpenChannel(channel); }
int ZR26_CloseChannel(int channel) { return boardlink::ZR26CloseChannel(channel); }
// The picture arrives untyped and is treated as bytes from here on.
int ZR26_InputData(int channel, const void* picture, int width, int height, int type) {
    return boardlink::ZR26InputData(channel, picture, width, height, type);
}
// The standard is not tied to a channel: the card set sends it to every started DSP.
int ZR26_SetVideoStandard(int standard) { return boardlink::ZR26SetVideoStandard(standard); }
int ZR26_SetDeInterlaceMode(int channel, int mode) { return boardlink::ZR26SetDeInterlaceMode(channel, mode); }
}
