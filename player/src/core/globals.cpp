#include "globals.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>

namespace kestrel {

TStringList ChannelList;

TSettings& Settings() {
    static TSettings settings;
    return settings;
}

namespace {
std::function<void()> messagePump;
}

void ProcessMessages() {
    if (messagePump) {
        messagePump();
        return;
    }
    auto* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread()) return;
    // Asking the event loop costs a system call even when nothing is
    // pending; a walk over a local disk steps far faster than anyone can
    // notice, so the loop is asked once a millisecond at most. On a slow
    // (network) drive every step takes longer than that, and each one yields.
    using Clock = std::chrono::steady_clock;
    static Clock::time_point last;
    const auto now = Clock::now();
    if (now - last < std::chrono::milliseconds(1)) return;
    QCoreApplication::processEvents();
    last = Clock::now();
}

void SetMessagePump(std::function<void()> pump) { messagePump = std::move(pump); }

void MakeChannelList(int n) {
    ChannelList.clear();
    for (int i = 0; i < n; ++i) ChannelList.push_back(std::to_string(i));
}

}  // namespace kestrel
