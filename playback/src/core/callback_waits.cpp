// Calls made from inside the ports' callbacks: which ports each such thread
// holds and which it may wait for, so that a wait that would come back round
// to the waiting thread's own callback is refused instead of hanging.
#include <algorithm>
#include <mutex>
#include <vector>

#include "play_port.h"

namespace r26 {

namespace {

struct CallbackThread {
    // Ports whose callbacks the thread is in, innermost last.
    std::vector<const PlayPort*> callbacks;
    // Other ports whose locks calls from inside those callbacks may wait
    // for (or hold), innermost last: the last is the one the thread may be
    // waiting for now.
    std::vector<const PlayPort*> calls;
};

thread_local CallbackThread tThread;

// The threads inside callbacks. Their two lists change under this lock once
// they are listed; a thread reads its own lists without it.
std::mutex gWaitsMutex;
std::vector<CallbackThread*> gThreads;

bool contains(const std::vector<const PlayPort*>& ports, const PlayPort* port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Whether waiting for `port` would, through the threads that hold it and
// the ports those wait for, come back to a port the calling thread holds.
bool waitComesBack(const PlayPort* port) {
    std::vector<const PlayPort*> reached{port};
    for (std::size_t i = 0; i < reached.size(); ++i) {
        for (const CallbackThread* other : gThreads) {
            if (other == &tThread || other->calls.empty()) continue;
            if (!contains(other->callbacks, reached[i]) && !contains(other->calls, reached[i])) continue;
            const PlayPort* next = other->calls.back();
            if (contains(tThread.callbacks, next) || contains(tThread.calls, next)) return true;
            if (!contains(reached, next)) reached.push_back(next);
        }
    }
    return false;
}

}  // namespace

void refuseWait(const PlayPort* port) {
    // The ports live in the library's table; only their locks see them const.
    const_cast<PlayPort*>(port)->setError(R26_ERR_CALLBACK_WAIT);
    throw CallFromOwnCallback{};
}

bool inOwnCallback(const PlayPort* port) { return contains(tThread.callbacks, port); }

void enterCallback(const PlayPort* port) {
    std::lock_guard lock(gWaitsMutex);
    if (tThread.callbacks.empty()) gThreads.push_back(&tThread);
    tThread.callbacks.push_back(port);
}

void leaveCallback(const PlayPort*) {
    std::lock_guard lock(gWaitsMutex);
    tThread.callbacks.pop_back();
    if (tThread.callbacks.empty()) std::erase(gThreads, &tThread);
}

bool beforeWaitingFor(const PlayPort* port) {
    if (tThread.callbacks.empty()) return false;
    if (inOwnCallback(port)) refuseWait(port);
    if (contains(tThread.calls, port)) return true;
    std::lock_guard lock(gWaitsMutex);
    if (waitComesBack(port)) refuseWait(port);
    tThread.calls.push_back(port);
    return true;
}

ExportCall::ExportCall() : before_(tThread.calls.size()) {}

ExportCall::~ExportCall() {
    if (tThread.calls.size() == before_) return;
    std::lock_guard lock(gWaitsMutex);
    tThread.calls.resize(before_);
}

}  // namespace r26
