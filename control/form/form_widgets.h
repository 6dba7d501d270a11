// Small makers shared by the control's dialogs: controls created under their
// designer names (tests and style sheets find them by those), and the texts
// of the records, which hold GB2312/GBK bytes.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <string>

#include "platform/screen_keyboard.h"
#include "platform/text.h"

namespace control {

inline QString RecordText(const std::string& cp936) {
    return QString::fromStdString(platform::text::fromCp936(cp936));
}
inline std::string ToRecordText(const QString& text) { return platform::text::toCp936(text.toStdString()); }

inline QLabel* NamedLabel(const char* name, const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

inline QPushButton* NamedButton(const char* name, const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

// A line edit; a password edit shows each character as "*".
inline QLineEdit* NamedEdit(const char* name, QWidget* parent, bool password = false) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    if (password) {
        e->setEchoMode(QLineEdit::Password);
        e->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    }
    return e;
}

// The keyboard image `im_Keyboor` ("屏幕键盘"): a click starts the on-screen
// keyboard.
inline QLabel* KeyboardImage(QWidget* parent) {
    auto* image = NamedLabel("im_Keyboor", QString(), parent);
    image->setToolTip(QStringLiteral("屏幕键盘"));
    platform::qt::MakeScreenKeyboardImage(image);
    return image;
}

}  // namespace control
