#include "platform/window_widget.h"

#include "qt_target.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QPaintEvent>
#include <QImage>
#include <QPainter>

#include <atomic>
#include <mutex>

#include "platform/display.h"

namespace platform::qt {

// The registered side of the widget. It outlives the widget while a library
// holds it, so every call checks that the widget is still there.
class WindowWidget::Target final : public QtTarget<WindowWidget> {
public:
    explicit Target(WindowWidget* widget)
        : QtTarget(widget), framebuffer_(std::make_shared<window::Framebuffer>(widget->width(), widget->height())) {}

    std::shared_ptr<window::Framebuffer> framebuffer() override { return framebuffer_; }

    // From any thread: one repaint is queued until the widget has painted.
    void requestRepaint() {
        std::lock_guard lock(mutex_);
        if (!owner_ || repaintQueued_.exchange(true)) return;
        WindowWidget* w = owner_;
        QMetaObject::invokeMethod(
            w, [w] { w->update(); }, Qt::QueuedConnection);
    }

    void painted() { repaintQueued_ = false; }

private:
    std::atomic<bool> repaintQueued_{false};
    std::shared_ptr<window::Framebuffer> framebuffer_;
};

WindowWidget::WindowWidget(QWidget* parent) : QWidget(parent), target_(std::make_shared<Target>(this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    target_->framebuffer()->setChangeListener([weak = std::weak_ptr<Target>(target_)] {
        if (auto t = weak.lock()) t->requestRepaint();
    });
    trackGeometry();
    handle_ = window::registerWindow(target_);
}

WindowWidget::~WindowWidget() {
    target_->detach();
    window::unregisterWindow(handle_);
    target_->framebuffer()->setChangeListener(nullptr);
}

std::shared_ptr<window::Framebuffer> WindowWidget::framebuffer() const { return target_->framebuffer(); }

void WindowWidget::paintEvent(QPaintEvent* event) {
    target_->painted();
    if (image_.size() != size()) image_ = QImage(size(), QImage::Format_RGB32);
    // Only the area asked for is composed and drawn. The framebuffer's words
    // are 0x00RRGGBB; a 32-bit RGB image must carry 0xFF in the top byte, or
    // the copy Qt makes of it into the backing store is transparent wherever
    // the widget is grabbed or composed.
    const QRect area = event->rect();
    const window::Rect composed = target_->framebuffer()->composeInto(
        reinterpret_cast<std::uint32_t*>(image_.bits()), image_.bytesPerLine() / 4, image_.width(), image_.height(),
        {area.left(), area.top(), area.left() + area.width(), area.top() + area.height()}, 0xFF000000u);
    const QRect drawn(composed.left, composed.top, composed.width(), composed.height());
    QPainter painter(this);
    // Where the framebuffer lags a resize, the rest is black.
    if (drawn != area) painter.fillRect(area, Qt::black);
    if (!drawn.isEmpty()) painter.drawImage(drawn.topLeft(), image_, drawn);
}

void WindowWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    target_->framebuffer()->resize(width(), height());
    trackGeometry();
}

void WindowWidget::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    trackGeometry();
}

void WindowWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Surfaces cover the real screen the window is shown on; the offscreen
    // platform has none, and there the display's own setting holds.
    if (QGuiApplication::platformName() != QStringLiteral("offscreen"))
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect g = screen->geometry();
            display::setRealScreenSize(g.width(), g.height());
        }
    // Moves of the top-level window move this client area on the screen too.
    QWidget* top = window();
    if (top != this && top != watchedTop_) {
        if (watchedTop_) watchedTop_->removeEventFilter(this);
        watchedTop_ = top;
        top->installEventFilter(this);
    }
    trackGeometry();
}

bool WindowWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedTop_ && event->type() == QEvent::Move) trackGeometry();
    return QWidget::eventFilter(watched, event);
}

void WindowWidget::trackGeometry() {
    const QPoint origin = mapToGlobal(QPoint(0, 0));
    target_->setGeometry({0, 0, width(), height()}, {origin.x(), origin.y()});
}

}  // namespace platform::qt
