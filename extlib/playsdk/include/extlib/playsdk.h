// PlaySDK: the player of remote recordings, over the playback library.
//
// A player shows one recording that arrives block by block over the network
// in one window. Player n (n = the play window's index, 0 to 15) is the
// playback port 64 + n, which lies away from the ports of the live view (0
// to 48); the player handle is that port number. Every call returns 0 for
// success.
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace playsdk {

constexpr int kFirstPort = 64;
constexpr int kPlayers = 16;

// Opens the player of window *player on a recording whose first block is
// data (the 64-byte file head, then the first packs) and starts it in the
// window. On success *player holds the player handle. reserved1, reserved2
// and mode are accepted as the callers pass them (0, 0, 1).
int OpenStream(int* player, const void* data, int length, platform::window::Handle window, int left, int top, int right,
               int bottom, int reserved1, int reserved2, int mode);
// Offers the next bytes: 0 accepted; 1 the player's buffer is full (offer
// them again later); -1 there is no such open player (it was stopped).
int StreamWriteToBuf(int handle, const void* data, int length);
// 1 play at normal speed; 2 pause; 3 resume; 4 stop and free the player;
// 5 faster (parameter 1 to 4: 2, 4, 8, 16 times); 6 slower (parameter -1
// to -4: 1/2 to 1/16); 7 one frame forward.
int PlayControl(int handle, platform::window::Handle window, int code, int parameter);
// Mode 3 reads: played time in ms (first), the play position in thousandths
// (second), frames played (third).
int GetSetPosTimeFrame(int handle, int mode, std::uint32_t* time, std::uint32_t* position, std::uint32_t* frames);
// Sound on (with a volume of 0 to 65535) or off.
int OpenCloseAudio(int handle, int on, std::uint16_t volume);
// A BMP file of the picture shown.
int CaptureBMP(int handle, const char* path);
// Stops and frees the player; *handle becomes -1.
int CloseStream(int* handle);

}  // namespace playsdk
