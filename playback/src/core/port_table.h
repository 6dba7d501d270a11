// The library's 128 playback ports, the utility port and the handles that
// R26_OpenFileEx gives out.
#pragma once

#include <cstdint>

#include "play_port.h"

namespace r26 {

constexpr int kPortCount = 128;

// A port argument that names no port.
constexpr int kNoPort = -1;

PlayPort& port(int index);
PlayPort& utilityPort();

// Maps a port argument to a port index 0..127, or kNoPort: a number 0..127
// names that port unless the port was opened by handle (it then answers only
// to its handle); any other value must be the handle of an open port.
int ResolvePort(std::int32_t value);

// A fresh handle for the port, for an open about to be tried.
std::uint32_t newHandle(int index);
// Records a successful open on the port: its entry is taken with the handle.
void markOpened(int index, std::uint32_t handle, bool byHandle);
// Frees the port's entry (close).
void markClosed(int index);
bool entryFree(int index);

}  // namespace r26
