#include "platform/top_level_window.h"

#include <QEvent>

#include <mutex>

namespace platform::qt {

class TopLevelWindow::Target final : public window::Target {
public:
    explicit Target(TopLevelWindow* owner) : owner_(owner) {}

    bool post(const window::Message& m) override {
        std::lock_guard lock(mutex_);
        if (!owner_) return false;
        TopLevelWindow* o = owner_;
        QMetaObject::invokeMethod(
            o, [o, m] { emit o->messageReceived(m.message, m.wParam, m.lParam); }, Qt::QueuedConnection);
        return true;
    }

    window::Rect clientRect() const override {
        std::lock_guard lock(mutex_);
        return rect_;
    }

    window::Point screenOrigin() const override {
        std::lock_guard lock(mutex_);
        return origin_;
    }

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

    void setGeometry(window::Rect rect, window::Point origin) {
        std::lock_guard lock(mutex_);
        rect_ = rect;
        origin_ = origin;
    }

    void detach() {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

private:
    mutable std::mutex mutex_;
    TopLevelWindow* owner_;
    window::Rect rect_;
    window::Point origin_;
};

TopLevelWindow::TopLevelWindow(QWidget* widget)
    : QObject(widget), target_(std::make_shared<Target>(this)), widget_(widget) {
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
