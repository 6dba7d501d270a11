// Kestrel's settings file "Server.ini" in the program's folder, with the
// readers' write-back rules, and U_IniFun's ReadIniString.
#pragma once

#include <QString>

#include <filesystem>

// The program's folder: where Server.ini and the logo pictures lie. The
// environment variable DVR_KESTREL_DIR names another one (tests, demo).
QString ProgramFolder();
std::filesystem::path ServerIniPath();

// value := the key's text when the file and the key exist (True); else the
// value stays and the result is False. Never creates the file.
bool ReadIniString(const std::filesystem::path& file, const QString& section, const QString& key, QString& value);

bool ReadTimerbarRefresh();   // [Timerbar] Refresh, default 1
bool ReadUseCreateTime();     // [Time] UseCreateTime, default 0
bool ReadUseEmbed();          // [Embed] UseEmbed, default 0
bool ReadCheckPerSecond();    // [CheckPerSecond] Check, default 0
bool ReadDefaultOpenSound();  // [Playback] Default Open Sound, default 1
// [WaitTime] value in ms; 200 whenever it cannot be read. Never writes.
int ReadWaitTimeValue();
// The channel count of the command line: its first argument when that is a
// positive integer, else 32.
int ChannelCountArgument(int argc, const char* const* argv);

// [system] MainHandle as a window handle; 0 when missing, empty or not a
// decimal handle.
unsigned ReadMainHandle();
