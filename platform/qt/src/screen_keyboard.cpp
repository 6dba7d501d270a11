#include "platform/screen_keyboard.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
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

// A small keyboard drawn in code: a rounded case, two rows of keys and a
// space bar, in the label's palette so that it reads on any theme.
QPixmap keyboardPicture(const QLabel* label) {
    const qreal ratio = label->devicePixelRatioF();
    QPixmap picture(QSize(24, 24) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& palette = label->palette();
    p.setPen(QPen(palette.color(QPalette::WindowText), 1.0));
    p.setBrush(palette.color(QPalette::Base));
    p.drawRoundedRect(QRectF(1.5, 5.5, 21, 13), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(QPalette::WindowText));
    for (int row = 0; row < 2; ++row)
        for (int key = 0; key < (row ? 5 : 6); ++key) p.drawRect(QRectF(3.5 + key * 3 + (row ? 1.5 : 0), 7.5 + row * 3, 2, 2));
    p.drawRect(QRectF(7, 14, 10, 2));
    return picture;
}

}  // namespace

void MakeScreenKeyboardImage(QLabel* label) {
    label->setFixedSize(24, 24);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(keyboardPicture(label));
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(new KeyboardClick(label));
}

}  // namespace platform::qt
