#include "globals.h"

#include <QCoreApplication>
#include <QThread>

namespace kestrel {

TStringList ChannelList;
bool UseCreateTime = false;
bool UseEmbed = false;

namespace {
std::function<void()> messagePump;
}

void ProcessMessages() {
    if (messagePump) {
        messagePump();
        return;
    }
    auto* app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) QCoreApplication::processEvents();
}

void SetMessagePump(std::function<void()> pump) { messagePump = std::move(pump); }

void MakeChannelList(int n) {
    ChannelList.clear();
    for (int i = 0; i < n; ++i) ChannelList.push_back(std::to_string(i));
}

}  // namespace kestrel
