// Kestrel's program-wide objects of the window side: the main window and
// the lock that keeps the program to one instance per user (the settings
// are the core's Settings()).
#pragma once

#include <memory>

#include "Volume.h"
#include "platform/instance.h"

class TLocalReplayForm;

extern TLocalReplayForm* LocalReplayForm;
extern std::unique_ptr<platform::instance::NamedMutex> InstanceMutex;
