#include "platform/dialog.h"

#include <cstdio>
#include <mutex>

namespace platform::dialog {

namespace {

std::mutex presenterMutex;
Presenter presenter;

void toStandardError(const MessageBox& box) {
    std::fprintf(stderr, "[%s] %s\n", box.caption.c_str(), box.text.c_str());
}

}  // namespace

void show(const MessageBox& box) {
    Presenter p;
    {
        std::lock_guard lock(presenterMutex);
        p = presenter;
    }
    // Called outside the lock: a box stays open while the user reads it.
    if (p) {
        p(box);
    } else {
        toStandardError(box);
    }
}

void setPresenter(Presenter next) {
    std::lock_guard lock(presenterMutex);
    presenter = std::move(next);
}

}  // namespace platform::dialog
