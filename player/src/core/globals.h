// What the whole player shares: the channel list and the settings that the
// main window reads at start-up, and the call that lets the user interface
// work through its pending events in the middle of long work.
#pragma once

#include <functional>

#include "datetime.h"

namespace kestrel {

// Channel numbers as decimal texts, 0 .. N - 1 (N = 32 unless the command
// line says otherwise); the order of the hour-grid rows and channel lists.
extern TStringList ChannelList;
// 1: a record begins at its file's creation time, not at the time in its name.
extern bool UseCreateTime;
// 1: day folders hold one folder per recording server.
extern bool UseEmbed;

// Lets the user interface process what is pending (Qt's events, when an
// application runs on this thread). Long work on the user-interface thread
// calls it after every step.
void ProcessMessages();
// Replaces what ProcessMessages does (an empty function restores Qt's);
// tests use it to act in the middle of a walk or a copy.
void SetMessagePump(std::function<void()> pump);

// ChannelList := "0" .. "n-1".
void MakeChannelList(int n);

}  // namespace kestrel
