// Registers a top-level Qt window (a form) with platform::window and
// publishes it with its title, so that the libraries and the user's other
// programs post to it and find it by title. Posted messages arrive on the
// GUI thread as a signal; a bring-forward request shows and activates the
// window there.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "platform/window.h"

namespace platform::qt {

class TopLevelWindow : public QObject {
    Q_OBJECT

public:
    // Registers at once and publishes the current title; follows title
    // changes; unregisters when destroyed or when the widget is.
    explicit TopLevelWindow(QWidget* widget);
    ~TopLevelWindow() override;

    window::Handle handle() const { return handle_; }

signals:
    // On the GUI thread, in the order the messages were posted.
    void messageReceived(quint32 message, quint32 wParam, quint32 lParam);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Target;
    std::shared_ptr<Target> target_;
    QPointer<QWidget> widget_;
    window::Handle handle_ = 0;
};

}  // namespace platform::qt
