/*
 * Keeps the process's table of window targets by handle and routes calls to them. A handle found
 * in the table is served by its local Target, while bringForward and postMessage hand any other
 * handle to remote, which reaches the process that published it. Handles come in blocks from the
 * user's shared counter, and publishTopLevel makes a window findable by title. Framebuffer keeps a
 * drawn plane and an overlay plane under one mutex and composes them on read; MemoryWindow adds a
 * message queue that callers can wait on.
 */
#include "platform/window.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "window_remote.h"

namespace platform::window {
namespace {

struct Registry {
    std::mutex mutex;
    // Ordered by handle, which is registration order.
    std::map<Handle, std::shared_ptr<Target>> windows;
    // Handles look like those of the original platform: even, above 0x10000,
    // never reused within a process. They come in blocks from the user's
    // shared counter, so that no two of the user's processes hand out the
    // same handle; without a runtime folder the process counts on its own.
    Handle next = 0x00010010;
    // Unused handles left in the current shared block.
    std::uint32_t leftInBlock = 0;
    bool shared = true;
};

constexpr std::uint32_t kHandleBlock = 256;

Registry& registry() {
    static Registry r;
    return r;
}

// Returns a copy of the shared_ptr, so the target stays usable after the lock is dropped; nullptr
// for an unknown handle.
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
    // A block is fetched only when the last one is used up: a block starting at 0x10010 yields
    // 0x10010, 0x10012 and so on for 256 calls. After one failed reservation, shared stays false
    // and counting goes on by 2 in this process alone.
    if (r.leftInBlock == 0 && r.shared) {
        if (auto first = remote::reserveHandles(kHandleBlock)) {
            r.next = *first;
            r.leftInBlock = kHandleBlock;
        } else {
            r.shared = false;
        }
    }
    Handle h = r.next;
    r.next += 2;
    if (r.leftInBlock > 0) --r.leftInBlock;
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
        // Moved out so the target outlives the erase and is destroyed after the lock is released.
        old = std::move(it->second);
        r.windows.erase(it);
    }
    remote::unpublish(handle);
    // `old` is released outside the lock: a target's destructor may call back.
}

bool publishTopLevel(Handle handle, const std::string& title) {
    if (!isWindow(handle)) return false;
    return remote::publish(handle, title);
}

std::optional<Handle> findWindowByTitlePart(const std::string& part) { return remote::find(part); }

std::optional<std::string> publishedTitle(Handle handle) { return remote::title(handle); }

// remote::send refuses this process's own handles, so an unknown local handle is not sent back to
// this process.
bool bringForward(Handle handle) {
    if (auto target = find(handle)) return target->bringForward();
    return remote::send(handle, remote::Request::bringForward);
}

namespace local {

// These never fall back to remote, so a request served for another process is not forwarded again.
bool post(const Message& message) {
    auto target = find(message.window);
    return target && target->post(message);
}

bool bringForward(Handle handle) {
    auto target = find(handle);
    return target && target->bringForward();
}

bool exists(Handle handle) { return find(handle) != nullptr; }

}  // namespace local

// Only the local table counts: a window published by another process is not a window here.
bool isWindow(Handle handle) { return handle != 0 && find(handle) != nullptr; }

bool postMessage(Handle handle, std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam) {
    if (handle == 0) return false;
    if (auto target = find(handle)) return target->post({handle, message, wParam, lParam});
    return remote::send(handle, remote::Request::post, message, wParam, lParam);
}

std::optional<Rect> clientRect(Handle handle) {
    auto target = find(handle);
    if (!target) return std::nullopt;
    return target->clientRect();
}

// Example: client {0, 0, 640, 480} at screen origin (100, 50) gives {100, 50, 740, 530}.
std::optional<Rect> clientScreenRect(Handle handle) {
    auto target = find(handle);
    if (!target) return std::nullopt;
    Rect r = target->clientRect();
    Point o = target->screenOrigin();
    return Rect{o.x, o.y, o.x + r.width(), o.y + r.height()};
}

std::shared_ptr<Framebuffer> framebuffer(Handle handle) {
    auto target = find(handle);
    return target ? target->framebuffer() : nullptr;
}

std::vector<Handle> windows() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<Handle> out;
    out.reserve(r.windows.size());
    for (const auto& [h, target] : r.windows) out.push_back(h);
    return out;
}

Framebuffer::Framebuffer(std::int32_t width, std::int32_t height) { resize(width, height); }

std::int32_t Framebuffer::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

std::int32_t Framebuffer::height() const {
    std::lock_guard lock(mutex_);
    return height_;
}

// Discards the content, since both planes are refilled with 0. notify runs after the lock is
// released, so a listener may read the framebuffer without deadlocking on mutex_.
void Framebuffer::resize(std::int32_t width, std::int32_t height) {
    {
        std::lock_guard lock(mutex_);
        width_ = std::max(width, 0);
        height_ = std::max(height, 0);
        const auto n = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        pixels_.assign(n, 0);
        overlay_.assign(n, 0);
        ++changes_;
    }
    notify();
}

// Bumped by each resize and by each key change that takes effect; readers compare it with an
// earlier value to spot changes.
std::uint64_t Framebuffer::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void Framebuffer::setOverlayKey(std::optional<std::pair<std::uint32_t, std::uint32_t>> maskAndValue) {
    {
        std::lock_guard lock(mutex_);
        if (key_ == maskAndValue) return;
        key_ = maskAndValue;
        ++changes_;
    }
    notify();
}

// The caller holds mutex_. An overlay value of 0 is transparent, and any other overlay value wins
// unless a key is set and the drawn pixel masked by first differs from second. Example: key
// (0xFFFFFF, 0xFF00FF) shows the overlay only over drawn 0xFF00FF. Top bytes are dropped, so
// overlay 0xFF000000 shows as black.
std::uint32_t Framebuffer::composedAt(std::size_t i) const {
    const std::uint32_t drawn = pixels_[i] & 0x00FFFFFF;
    const std::uint32_t over = overlay_[i];
    if (over == 0) return drawn;
    if (key_ && (drawn & key_->first) != key_->second) return drawn;
    return over & 0x00FFFFFF;
}

namespace {

// composedAt over a row, the key's test chosen once: a loop the compiler
// turns into vector selects.
template <bool keyed>
void composeRow(const std::uint32_t* drawn, const std::uint32_t* over, std::uint32_t* out, std::size_t n,
                std::uint32_t mask, std::uint32_t value, std::uint32_t set) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t d = drawn[i] & 0x00FFFFFF;
        const std::uint32_t o = over[i];
        const bool shown = o != 0 && (!keyed || (d & mask) == value);
        // set is ORed in last, e.g. 0xFF000000 fills the top byte that both planes had cleared.
        out[i] = (shown ? o & 0x00FFFFFF : d) | set;
    }
}

}  // namespace

Framebuffer::Picture Framebuffer::composed() const {
    std::lock_guard lock(mutex_);
    Picture out{width_, height_, std::vector<std::uint32_t>(pixels_.size())};
    const std::size_t n = pixels_.size();
    if (key_) composeRow<true>(pixels_.data(), overlay_.data(), out.pixels.data(), n, key_->first, key_->second, 0);
    else composeRow<false>(pixels_.data(), overlay_.data(), out.pixels.data(), n, 0, 0, 0);
    return out;
}

// out uses framebuffer coordinates: pixel (x, y) lands at out[y * stride + x], with stride counted
// in pixels. Pixels outside the returned rectangle are left untouched.
Rect Framebuffer::composeInto(std::uint32_t* out, std::ptrdiff_t stride, std::int32_t outWidth,
                              std::int32_t outHeight, const Rect& area, std::uint32_t set) const {
    std::lock_guard lock(mutex_);
    // Example: area {-10, 5, 100, 20} on a 64 by 48 framebuffer into an 80 by 40 output clips to
    // {0, 5, 64, 20}, which is 64 pixels in each of rows 5 to 19.
    const Rect r{std::max(area.left, 0), std::max(area.top, 0), std::min({area.right, width_, outWidth}),
                 std::min({area.bottom, height_, outHeight})};
    if (r.left >= r.right || r.top >= r.bottom) return {};
    const auto n = static_cast<std::size_t>(r.right - r.left);
    for (std::int32_t y = r.top; y < r.bottom; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(r.left);
        std::uint32_t* row = out + static_cast<std::ptrdiff_t>(y) * stride + r.left;
        if (key_) composeRow<true>(pixels_.data() + at, overlay_.data() + at, row, n, key_->first, key_->second, set);
        else composeRow<false>(pixels_.data() + at, overlay_.data() + at, row, n, 0, 0, set);
    }
    return r;
}

std::uint32_t Framebuffer::pixel(std::int32_t x, std::int32_t y) const {
    std::lock_guard lock(mutex_);
    // Outside the image the answer is 0, the same as a black pixel.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return composedAt(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x));
}

void Framebuffer::setChangeListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

// The listener runs under listenerMutex_, so it must not call setChangeListener.
void Framebuffer::notify() {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_();
}

// The queue is unbounded; notify_all wakes every waitFor so each one looks for its own message.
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

Point MemoryWindow::screenOrigin() const {
    std::lock_guard lock(mutex_);
    return origin_;
}

void MemoryWindow::resize(std::int32_t width, std::int32_t height) {
    {
        std::lock_guard lock(mutex_);
        rect_ = {0, 0, width, height};
    }
    framebuffer_->resize(width, height);
}

void MemoryWindow::moveTo(std::int32_t screenX, std::int32_t screenY) {
    std::lock_guard lock(mutex_);
    origin_ = {screenX, screenY};
}

std::vector<Message> MemoryWindow::takeAll() {
    std::lock_guard lock(mutex_);
    std::vector<Message> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
}

// The predicate runs before any wait, so a message already queued returns at once. Only the first
// match is removed; the result is nullopt on timeout.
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

// The destructor unregisters the handle, dropping the registry's reference.
ScopedMemoryWindow::ScopedMemoryWindow(std::int32_t width, std::int32_t height)
    : window_(std::make_shared<MemoryWindow>(width, height)), handle_(registerWindow(window_)) {}

ScopedMemoryWindow::~ScopedMemoryWindow() { unregisterWindow(handle_); }

}  // namespace platform::window
