/*
 * Binds a top-level widget to a registered window target. The constructor records size and
 * position, registers the target and publishes the title. The event filter republishes title
 * changes and refreshes the geometry on moves and resizes. The object is the widget's child, so
 * its destructor runs with the widget's and detaches the target before unregistering.
 */
#include "platform/top_level_window.h"

#include "qt_target.h"

#include <QEvent>

namespace platform::qt {

class TopLevelWindow::Target final : public QtTarget<TopLevelWindow> {
public:
    using QtTarget::QtTarget;

    // Showing and activating run later on the owner's thread, where the QPointer is empty if the
    // widget went meanwhile.
    bool bringForward() override {
        std::lock_guard lock(mutex_);
        if (!owner_) return false;
        TopLevelWindow* o = owner_;
        QMetaObject::invokeMethod(
            o,
            [o] {
                if (QWidget* w = o->widget_) {
                    if (w->isMinimized()) w->showNormal();
                    w->show();
                    w->raise();
                    w->activateWindow();
                }
            },
            Qt::QueuedConnection);
        return true;
    }
};

TopLevelWindow::TopLevelWindow(QWidget* widget)
    : QObject(widget), target_(std::make_shared<Target>(this)), widget_(widget) {
    // Geometry is set before registering, so the first query through the handle already sees the
    // widget's size.
    target_->setGeometry({0, 0, widget->width(), widget->height()}, {widget->x(), widget->y()});
    handle_ = window::registerWindow(target_);
    window::publishTopLevel(handle_, widget->windowTitle().toStdString());
    widget->installEventFilter(this);
}

TopLevelWindow::~TopLevelWindow() {
    target_->detach();
    window::unregisterWindow(handle_);
}

bool TopLevelWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
        case QEvent::WindowTitleChange:
            window::publishTopLevel(handle_, widget_->windowTitle().toStdString());
            break;
        case QEvent::Move:
        case QEvent::Resize: {
            const QPoint origin = widget_->mapToGlobal(QPoint(0, 0));
            target_->setGeometry({0, 0, widget_->width(), widget_->height()}, {origin.x(), origin.y()});
            break;
        }
        default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace platform::qt
