// Kestrel's program-wide variables of the window side (those of the
// recording index live in the core's globals).
#pragma once

#include <memory>

#include "Volume.h"
#include "platform/instance.h"

class TLocalReplayForm;

extern TLocalReplayForm* LocalReplayForm;
extern std::unique_ptr<platform::instance::NamedMutex> InstanceMutex;
extern bool TimerbarRefresh;
extern int WaitTime;
extern bool CheckPerSecond;
