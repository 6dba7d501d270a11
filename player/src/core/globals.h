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
// The settings of "Server.ini" the player works by. The main window reads
// them at its start (forms/settings.h has the readers and their write-back
// rules); until then they hold the defaults below.
struct TSettings {
    // [Time] UseCreateTime: a record begins at its file's creation time, not
    // at the time in its name.
    bool UseCreateTime = false;
    // [Embed] UseEmbed: day folders hold one folder per recording server.
    bool UseEmbed = false;
    // [Timerbar] Refresh: the time cursors follow the play.
    bool TimerbarRefresh = true;
    // [CheckPerSecond] Check: time-mode play in lock-step.
    bool CheckPerSecond = false;
    // [WaitTime] value: ms a play window waits for its seek.
    int WaitTime = 200;
};
// The program's one settings object.
TSettings& Settings();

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
