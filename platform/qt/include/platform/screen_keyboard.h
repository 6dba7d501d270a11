// Starting the desktop's on-screen keyboard for the windows' keyboard
// images: the program the setting DVR_SCREEN_KEYBOARD names (a command line
// of words, no shell), else onboard, else xvkbd, whichever is installed.
#pragma once

#include <QString>
#include <QStringList>

class QLabel;

namespace platform::qt {

// The program and its arguments that would start; empty when none is set
// or installed.
QStringList ScreenKeyboardCommand();
// Starts it detached; false when there is none or it could not start.
bool StartScreenKeyboard();
// Makes label a keyboard image: a click on it starts the keyboard.
void MakeScreenKeyboardImage(QLabel* label);

}  // namespace platform::qt
