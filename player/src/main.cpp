// Kestrel: the recording player. ProgramStart: one instance per user; a
// later start brings the running one forward and ends.
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Globals.h"
#include "HintPause.h"
#include "LocalReplayForm.h"
#include "globals.h"
#include "platform/message_boxes.h"
#include "platform/translations.h"
#include "platform/window.h"
#include "settings.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // 2. The single-instance mutex.
    InstanceMutex = std::make_unique<platform::instance::NamedMutex>("Kestrel");
    if (InstanceMutex->alreadyExisted()) {
        if (auto running = platform::window::findWindowByTitlePart("Kestrel")) {
            platform::window::bringForward(*running);
            return 0;
        }
        // No window of a running instance: start as a second instance.
    }
    // 3.
    kestrel::MakeChannelList(ChannelCountArgument(argc, argv));
    // 1. and 4.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrel"));
    platform::qt::installMessageBoxes();
    platform::qt::installToolkitTranslations();
    SetHintPause(100);

    // A request to end (the session closing, kill) closes the window as the
    // exit button does, so that the owner program is told.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char c;
            [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
            if (LocalReplayForm) LocalReplayForm->close();
        });
        std::signal(SIGTERM, onTerminate);
        std::signal(SIGINT, onTerminate);
    }

    auto* form = new TLocalReplayForm;
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    const int result = QApplication::exec();
    InstanceMutex.reset();
    return result;
}
