// A Qt widget that is a window for the libraries: it registers itself with
// platform::window, paints the framebuffer the display module draws into,
// and hands messages posted to its handle to the GUI thread as a signal.
#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "platform/window.h"

namespace platform::qt {

class WindowWidget : public QWidget {
    Q_OBJECT

public:
    explicit WindowWidget(QWidget* parent = nullptr);
    ~WindowWidget() override;

    window::Handle handle() const { return handle_; }
    std::shared_ptr<window::Framebuffer> framebuffer() const;

signals:
    // On the GUI thread, in the order the messages were posted.
    void messageReceived(quint32 message, quint32 wParam, quint32 lParam);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Target;
    void trackGeometry();

    std::shared_ptr<Target> target_;
    // What paints show: the framebuffer's pixels composed straight into the
    // format the painter copies without conversion, kept between paints.
    QImage image_;
    window::Handle handle_ = 0;
    QWidget* watchedTop_ = nullptr;
};

}  // namespace platform::qt
