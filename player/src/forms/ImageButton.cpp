/*
 * A picture-only button. It shows its down picture while pressed and its up picture otherwise,
 * resizing itself to the picture shown. It reports presses and releases as signals, and in menu
 * style a release also pops up its menu.
 */
#include "ImageButton.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

TImgBtn::TImgBtn(QWidget* parent) : QWidget(parent) {}

void TImgBtn::SetPicture_Up(const QPixmap& p) {
    up_ = p;
    showPicture(&up_);
}

void TImgBtn::showPicture(const QPixmap* p) {
    shown_ = p;
    // Automatic size: the button takes the size of its picture.
    if (!p->isNull()) resize(p->deviceIndependentSize().toSize());
    update();
}

void TImgBtn::paintEvent(QPaintEvent*) {
    if (shown_->isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, *shown_);
}

void TImgBtn::mousePressEvent(QMouseEvent* event) {
    showPicture(&down_);
    pressed_ = event->button() == Qt::LeftButton;
    emit MouseDown(event->button(), event->position().toPoint());
}

void TImgBtn::mouseReleaseEvent(QMouseEvent* event) {
    if (style_ == IBSMenu && menu_) menu_->popup(mapToGlobal(QPoint(4, 4)));
    showPicture(&up_);
    // A click needs a left-button press followed by a left-button release inside the button, so
    // releasing outside cancels it.
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    emit MouseUp(event->button(), event->position().toPoint());
    if (click) emit Click();
}
