#include "platform/screen_keyboard.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>

namespace platform::qt {

QStringList ScreenKeyboardCommand() {
    // The named program is split into words and run directly: no shell
    // ever sees the setting.
    const QStringList named = QProcess::splitCommand(qEnvironmentVariable("DVR_SCREEN_KEYBOARD"));
    if (!named.isEmpty() && !QStandardPaths::findExecutable(named.first()).isEmpty()) return named;
    for (const char* candidate : {"onboard", "xvkbd"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate));
        if (!path.isEmpty()) return {path};
    }
    return {};
}

bool StartScreenKeyboard() {
    const QStringList command = ScreenKeyboardCommand();
    if (command.isEmpty()) return false;
    return QProcess::startDetached(command.first(), command.mid(1));
}

namespace {

class KeyboardClick : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonRelease) return QObject::eventFilter(watched, event);
        StartScreenKeyboard();
        return true;
    }
};

}  // namespace

void MakeScreenKeyboardImage(QLabel* label) {
    label->setFixedSize(24, 24);
    label->setFrameShape(QFrame::Box);
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(new KeyboardClick(label));
}

}  // namespace platform::qt
