// What both Qt-backed window targets share: the owner pointer that the
// owner's destructor clears (a library may hold the target longer), the
// client rectangle and screen origin that the owner keeps up to date, and
// posts delivered as the owner's messageReceived signal on its thread.
#pragma once

#include "platform/window.h"

#include <QMetaObject>

#include <mutex>

namespace platform::qt {

template <class Owner>
class QtTarget : public window::Target {
public:
    explicit QtTarget(Owner* owner) : owner_(owner) {}

    bool post(const window::Message& m) override {
        std::lock_guard lock(mutex_);
        if (!owner_) return false;
        Owner* o = owner_;
        // Runs on the owner's thread; dropped by Qt if the owner is gone.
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

    void setGeometry(window::Rect rect, window::Point origin) {
        std::lock_guard lock(mutex_);
        rect_ = rect;
        origin_ = origin;
    }

    void detach() {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

protected:
    mutable std::mutex mutex_;
    Owner* owner_;

private:
    window::Rect rect_;
    window::Point origin_;
};

}  // namespace platform::qt
