// In-place activation with Qt on both sides: a control's widget becomes a
// child of the widget its host offers, and a host activates a control in
// one of its widgets.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/com.h"

namespace platform::qt {

// The control's side: where its widget stands. One parent at a time.
class InPlaceEmbedding {
public:
    // Makes widget a visible child of parent (a QWidget*) at bounds.
    com::Result activate(QWidget* widget, void* parent, const com::InPlaceRect& bounds);
    com::Result setRects(QWidget* widget, const com::InPlaceRect& bounds);
    // Hides the widget and takes it out of the parent.
    com::Result deactivate(QWidget* widget);
    // The parent, while active (nullptr once the parent is gone).
    QWidget* parent() const { return parent_.data(); }
    bool active() const { return active_ && !parent_.isNull(); }

private:
    QPointer<QWidget> parent_;
    bool active_ = false;
};

// The host's side: activates the object in parent, filling it; Ok, or why not
// (NoInterface for an object that cannot be shown in place).
com::Result activateInPlace(com::Unknown* object, QWidget* parent);

}  // namespace platform::qt
