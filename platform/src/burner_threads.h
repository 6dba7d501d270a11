// The threads a library call leaves running, and the wait for their end: the
// burner waits on them where the library's own status says "done" before its
// thread has let go (see burner.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace platform::burner::threads {

// Runs `call` and gives the ids of the threads of this process that came
// into being while it ran and are still there when it returns (read from
// /proc/self/task; none when that cannot be read).
std::vector<pid_t> startedBy(const std::function<void()>& call);

// Waits until none of `tids` is a thread of this process any more: true once
// they have all ended, false when one is still there after `limit`.
bool waitForEnd(const std::vector<pid_t>& tids, std::chrono::milliseconds limit);

}  // namespace platform::burner::threads
