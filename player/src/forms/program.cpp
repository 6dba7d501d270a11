#include "program.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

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

// A request to end (the session closing, kill) ends the program as the exit
// button does. Every dialog open is closed first, as its own close would
// (the burning dialog stops a running write, which removes its partial
// file), and the main window closes once the handlers that opened them have
// returned: closing it from inside a dialog's loop would free the dialog
// under the handler still running it. A copy or a day search that lets the
// window work is abandoned by the main window's own close.
void EndStep() {
    QList<QPointer<QDialog>> open;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) open << d;
    for (const auto& d : open) {
        if (d && d->isVisible()) d->close();
        // A box that takes no close (one without a Cancel) is answered No.
        if (d && d->isVisible()) d->reject();
    }
    if (!open.isEmpty() || QThread::currentThread()->loopLevel() > 1) {
        QTimer::singleShot(20, qApp, EndStep);
        return;
    }
    if (LocalReplayForm) LocalReplayForm->close();
    else QCoreApplication::quit();
}

}  // namespace

int KestrelMain(int argc, char** argv) {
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

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char c;
            [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
            EndStep();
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
