#include "platform/window.h"

#include <chrono>
#include <unordered_map>

namespace platform::window {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<Handle, std::shared_ptr<Target>> windows;
    // Handles look like those of the original platform: even, above 0x10000,
    // never reused within a process.
    Handle next = 0x00010010;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::shared_ptr<Target> find(Handle handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(handle);
    return it == r.windows.end() ? nullptr : it->second;
}

}  // namespace

Handle registerWindow(std::shared_ptr<Target> target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    Handle h = r.next;
    r.next += 2;
    r.windows.emplace(h, std::move(target));
    return h;
}

void unregisterWindow(Handle handle) {
    std::shared_ptr<Target> old;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        auto it = r.windows.find(handle);
        if (it == r.windows.end()) return;
        old = std::move(it->second);
        r.windows.erase(it);
    }
    // `old` is released outside the lock: a target's destructor may call back.
}

bool isWindow(Handle handle) { return handle != 0 && find(handle) != nullptr; }

bool postMessage(Handle handle, std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam) {
    auto target = find(handle);
    return target && target->post({handle, message, wParam, lParam});
}

std::optional<Rect> clientRect(Handle handle) {
    auto target = find(handle);
    if (!target) return std::nullopt;
    return target->clientRect();
}

bool MemoryWindow::post(const Message& message) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(message);
    }
    arrived_.notify_all();
    return true;
}

Rect MemoryWindow::clientRect() const {
    std::lock_guard lock(mutex_);
    return rect_;
}

void MemoryWindow::resize(std::int32_t width, std::int32_t height) {
    std::lock_guard lock(mutex_);
    rect_ = {0, 0, width, height};
}

std::vector<Message> MemoryWindow::takeAll() {
    std::lock_guard lock(mutex_);
    std::vector<Message> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
}

std::optional<Message> MemoryWindow::waitFor(std::uint32_t message, int timeoutMs) {
    std::unique_lock lock(mutex_);
    std::optional<Message> found;
    arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->message == message) {
                found = *it;
                queue_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

ScopedMemoryWindow::ScopedMemoryWindow(std::int32_t width, std::int32_t height)
    : window_(std::make_shared<MemoryWindow>(width, height)), handle_(registerWindow(window_)) {}

ScopedMemoryWindow::~ScopedMemoryWindow() { unregisterWindow(handle_); }

}  // namespace platform::window
