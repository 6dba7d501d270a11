/*
 * Embeds a control's widget in a host widget and takes it back out. activate reparents, places and
 * shows the widget, and setRects moves it only while active. deactivate hides and detaches it.
 * activateInPlace asks an object for the in-place interface and activates it over the host at its
 * own extent.
 */
#include "platform/in_place.h"

namespace platform::qt {

namespace {

QRect toRect(const com::InPlaceRect& r) { return QRect(r.x, r.y, r.width, r.height); }

}  // namespace

// Activating again under the same host only moves and shows the widget again; another host is
// refused until deactivate.
com::Result InPlaceEmbedding::activate(QWidget* widget, void* parent, const com::InPlaceRect& bounds) {
    if (!widget || !parent) return com::result::Pointer;
    auto* host = static_cast<QWidget*>(parent);
    if (active() && parent_ != host) return com::result::Unexpected;
    if (widget->parentWidget() != host) widget->setParent(host, Qt::Widget);
    widget->setGeometry(toRect(bounds));
    widget->show();
    parent_ = host;
    active_ = true;
    return com::result::Ok;
}

com::Result InPlaceEmbedding::setRects(QWidget* widget, const com::InPlaceRect& bounds) {
    if (!widget || !active()) return com::result::Unexpected;
    widget->setGeometry(toRect(bounds));
    return com::result::Ok;
}

com::Result InPlaceEmbedding::deactivate(QWidget* widget) {
    // Deactivating twice answers False and leaves the widget untouched.
    if (!active_) return com::result::False;
    active_ = false;
    parent_ = nullptr;
    if (widget) {
        widget->hide();
        widget->setParent(nullptr);
    }
    return com::result::Ok;
}

com::Result activateInPlace(com::Unknown* object, QWidget* parent) {
    if (!object || !parent) return com::result::Pointer;
    com::Ref<com::InPlaceObject> inPlace;
    const com::Result r = object->queryInterface(com::InPlaceObject::iid, inPlace.out());
    if (com::failed(r)) return r;
    std::int32_t width = 0, height = 0;
    // An object without an extent fills the whole host: a 300×200 host gives {0, 0, 300, 200}.
    if (com::failed(inPlace->getExtent(&width, &height))) {
        width = parent->width();
        height = parent->height();
    }
    return inPlace->inPlaceActivate(parent, com::InPlaceRect{0, 0, width, height});
}

}  // namespace platform::qt
