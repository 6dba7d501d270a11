// The C interface of windows: in-memory windows for plain C programs,
// registered with `window` like any toolkit's.
#include "dvr_window.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/window.h"

namespace {

namespace w = platform::window;

// Largest width or height that create and resize accept.
constexpr std::int32_t kMaxSide = 8192;
// Screen origins that move accepts lie within plus or minus this value.
constexpr std::int32_t kMaxScreen = 65535;
// Messages a window holds before post starts returning false.
constexpr std::size_t kMaxMessages = 1024;

bool validSize(std::int32_t width, std::int32_t height) {
    return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide;
}

// A window whose queue is bounded: nobody may be reading it.
class CWindow final : public w::Target {
public:
    CWindow(std::int32_t width, std::int32_t height)
        : rect_{0, 0, width, height}, framebuffer_(std::make_shared<w::Framebuffer>(width, height)) {}

    // Returns false once 1024 messages are waiting; nothing already queued is dropped.
    bool post(const w::Message& message) override {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxMessages) return false;
        queue_.push_back(message);
        return true;
    }
    w::Rect clientRect() const override {
        std::lock_guard lock(mutex_);
        return rect_;
    }
    w::Point screenOrigin() const override {
        std::lock_guard lock(mutex_);
        return origin_;
    }
    std::shared_ptr<w::Framebuffer> framebuffer() override { return framebuffer_; }

    void resize(std::int32_t width, std::int32_t height) {
        {
            std::lock_guard lock(mutex_);
            rect_ = {0, 0, width, height};
        }
        framebuffer_->resize(width, height);
    }
    void moveTo(std::int32_t x, std::int32_t y) {
        std::lock_guard lock(mutex_);
        origin_ = {x, y};
    }
    // Hands out the oldest message first; returns false when none is waiting.
    bool take(w::Message* out) {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        *out = queue_.front();
        queue_.pop_front();
        return true;
    }

private:
    mutable std::mutex mutex_;
    w::Rect rect_;
    w::Point origin_;
    std::deque<w::Message> queue_;
    std::shared_ptr<w::Framebuffer> framebuffer_;
};

// The windows made here, by handle.
std::mutex tableMutex;
// Holds the windows made through this interface. find looks only here, so every dvr_window_ call
// rejects handles of other windows.
std::map<std::uint32_t, std::shared_ptr<CWindow>>& table() {
    static std::map<std::uint32_t, std::shared_ptr<CWindow>> windows;
    return windows;
}

std::shared_ptr<CWindow> find(std::uint32_t handle) {
    std::lock_guard lock(tableMutex);
    const auto it = table().find(handle);
    return it == table().end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

// Returns 0 for any side outside 1 to 8192, and otherwise the registered handle.
std::uint32_t dvr_window_create(std::int32_t width, std::int32_t height) {
    if (!validSize(width, height)) return 0;
    auto window = std::make_shared<CWindow>(width, height);
    const w::Handle handle = w::registerWindow(window);
    std::lock_guard lock(tableMutex);
    table()[handle] = std::move(window);
    return handle;
}

// Returns -1 for a handle not made here. The table entry goes first, so other dvr_window_ calls
// fail before the window leaves the registry.
int dvr_window_destroy(std::uint32_t window) {
    {
        std::lock_guard lock(tableMutex);
        if (table().erase(window) == 0) return -1;
    }
    w::unregisterWindow(window);
    return 0;
}

// Returns -1 and changes nothing when the handle or the size is invalid; a resize clears the
// picture.
int dvr_window_resize(std::uint32_t window, std::int32_t width, std::int32_t height) {
    const auto target = find(window);
    if (!target || !validSize(width, height)) return -1;
    target->resize(width, height);
    return 0;
}

// Positions out of range are refused, not clamped.
int dvr_window_move(std::uint32_t window, std::int32_t x, std::int32_t y) {
    const auto target = find(window);
    if (!target || x < -kMaxScreen || y < -kMaxScreen || x > kMaxScreen || y > kMaxScreen) return -1;
    target->moveTo(x, y);
    return 0;
}

// 0 for an unknown window.
std::uint64_t dvr_window_changes(std::uint32_t window) {
    const auto target = find(window);
    return target ? target->framebuffer()->changes() : 0;
}

// The sizes must match the window's current size exactly, so out is only ever filled with width
// times height pixels; after a resize the caller must read again with the new size. Each pixel has
// a zero top byte.
int dvr_window_read(std::uint32_t window, std::uint32_t* out, std::int32_t width, std::int32_t height) {
    const auto target = find(window);
    if (!target || !out) return -1;
    const w::Framebuffer::Picture picture = target->framebuffer()->composed();
    if (picture.width != width || picture.height != height) return -1;
    std::memcpy(out, picture.pixels.data(), picture.pixels.size() * sizeof(std::uint32_t));
    return 0;
}

// Returns 1 with a message, 0 when the queue is empty and -1 for an unknown window; a null
// out-pointer discards that field.
int dvr_window_take_message(std::uint32_t window, std::uint32_t* message, std::uint32_t* wParam,
                            std::uint32_t* lParam) {
    const auto target = find(window);
    if (!target) return -1;
    w::Message m;
    if (!target->take(&m)) return 0;
    if (message) *message = m.message;
    if (wParam) *wParam = m.wParam;
    if (lParam) *lParam = m.lParam;
    return 1;
}

}  // extern "C"
