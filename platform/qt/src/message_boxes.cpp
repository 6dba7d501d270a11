/*
 * Routes the dialog module's message boxes to modal QMessageBoxes on the GUI thread, whichever
 * thread asks for one.
 */
#include "platform/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <cstdio>

#include "platform/dialog.h"

namespace platform::qt {

namespace {

QMessageBox::Icon iconOf(dialog::Icon icon) {
    switch (icon) {
    case dialog::Icon::information: return QMessageBox::Information;
    case dialog::Icon::warning: return QMessageBox::Warning;
    case dialog::Icon::error: return QMessageBox::Critical;
    case dialog::Icon::question: return QMessageBox::Question;
    case dialog::Icon::none: break;
    }
    return QMessageBox::NoIcon;
}

void present(const dialog::MessageBox& box) {
    auto run = [&box] {
        QMessageBox m(iconOf(box.icon), QString::fromStdString(box.caption), QString::fromStdString(box.text),
                      QMessageBox::Ok);
        m.exec();
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {  // the application has gone: the box is not lost
        std::fprintf(stderr, "[%s] %s\n", box.caption.c_str(), box.text.c_str());
        return;
    }
    // A blocking queued call made from the GUI thread would wait on its own event loop forever, so
    // that thread runs the box directly.
    if (QThread::currentThread() == app->thread()) {
        run();
    } else {
        // The calling thread waits until the box is closed, which keeps the captured box alive
        // while the lambda uses it.
        QMetaObject::invokeMethod(app, run, Qt::BlockingQueuedConnection);
    }
}

}  // namespace

void installMessageBoxes() { dialog::setPresenter(present); }

}  // namespace platform::qt
