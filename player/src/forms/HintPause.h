// The pause before a control's hint shows, for the whole program.
#pragma once

// Hints then show after ms milliseconds of rest over a control. Call once
// the application exists.
void SetHintPause(int ms);
