// Window handles, posted messages and client rectangles.
//
// The libraries receive windows as 32-bit handles from their callers and
// only ever post messages to them and ask for their client rectangle. Any
// toolkit window (or a test's in-memory window) registers itself here and
// gets a handle; a library that is handed the handle reaches it through this
// module, whichever toolkit made it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::window {

using Handle = std::uint32_t;

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Message {
    Handle window = 0;
    std::uint32_t message = 0;
    std::uint32_t wParam = 0;
    std::uint32_t lParam = 0;
    friend bool operator==(const Message&, const Message&) = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The pixels of a window's client area as the display module draws them and
// the toolkit paints them: 32-bit words 0x00RRGGBB (bytes B, G, R, X in
// memory), rows packed at the client width.
//
// Besides the drawn pixels it holds an overlay plane, the picture of a
// hardware overlay as it falls on this window, shown wherever the drawn
// pixel matches the overlay's colour key. Every change counts and is
// reported to the change listener (after the lock is released).
class Framebuffer {
public:
    struct Pixels {
        std::uint32_t* data;
        // Overlay plane: 0 where no overlay lies, else 0xFF000000 | 0x00RRGGBB.
        std::uint32_t* overlay;
        std::int32_t width;
        std::int32_t height;
    };

    Framebuffer(std::int32_t width, std::int32_t height);

    std::int32_t width() const;
    std::int32_t height() const;
    // Resizes and clears (drawn pixels black, no overlay).
    void resize(std::int32_t width, std::int32_t height);
    // Number of changes so far.
    std::uint64_t changes() const;

    // Runs f(Pixels&) under the lock, then counts a change.
    template <class F>
    void modify(F&& f) {
        {
            std::lock_guard lock(mutex_);
            Pixels p{pixels_.data(), overlay_.data(), width_, height_};
            f(p);
            ++changes_;
        }
        notify();
    }

    // The overlay key: an overlay pixel shows where (drawn & mask) == value.
    // Without a key the overlay shows wherever it lies.
    void setOverlayKey(std::optional<std::pair<std::uint32_t, std::uint32_t>> maskAndValue);

    // What the screen shows: drawn pixels with the overlay composed in.
    struct Picture {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows packed
    };
    Picture composed() const;
    std::uint32_t pixel(std::int32_t x, std::int32_t y) const;  // composed; 0 outside
    // Composes the part of `area` that lies in the framebuffer and in an
    // image of outWidth x outHeight pixels into that image, where pixel
    // (x, y) is out[y * stride + x], each word ORed with `set` (an opaque
    // alpha byte, say); returns the part composed (empty when none).
    Rect composeInto(std::uint32_t* out, std::ptrdiff_t stride, std::int32_t outWidth, std::int32_t outHeight,
                     const Rect& area, std::uint32_t set = 0) const;

    // Called after each change, on the changing thread.
    void setChangeListener(std::function<void()> listener);

private:
    std::uint32_t composedAt(std::size_t i) const;
    void notify();

    mutable std::mutex mutex_;
    std::int32_t width_;
    std::int32_t height_;
    std::vector<std::uint32_t> pixels_;
    std::vector<std::uint32_t> overlay_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> key_;
    std::uint64_t changes_ = 0;
    std::mutex listenerMutex_;
    std::function<void()> listener_;
};

// What a registered window offers the libraries.
class Target {
public:
    virtual ~Target() = default;
    // Queues a message for the window's own thread; never blocks.
    virtual bool post(const Message& message) = 0;
    virtual Rect clientRect() const = 0;
    // Screen position of the client area's top-left corner.
    virtual Point screenOrigin() const { return {}; }
    // The pixels the display module draws into; none by default.
    virtual std::shared_ptr<Framebuffer> framebuffer() { return nullptr; }
    // Shows the window and makes it the active, foreground window; false
    // when it cannot. Asked from any thread.
    virtual bool bringForward() { return false; }
};

// Registers a window and gives it a handle (never 0) that no other window of
// this user's processes has had since the user's runtime folder was made;
// a handle is never reused within a process.
Handle registerWindow(std::shared_ptr<Target> target);
// Unregisters (and unpublishes) the window.
void unregisterWindow(Handle handle);

// Top-level windows are published with their titles in the user's runtime
// folder, so that the user's other processes find them by title and post
// to them. Requests travel over a per-process socket in that folder that
// only processes of the same user reach; a peer of another user is refused.
// Publishing again changes the title. False when the window is not
// registered here or nothing could be published.
bool publishTopLevel(Handle handle, const std::string& title);
// A published window of any of the user's processes (this one included)
// whose title contains part, the first one published; none when no live
// one does.
std::optional<Handle> findWindowByTitlePart(const std::string& part);
// The title a published window was given; none for a gone window.
std::optional<std::string> publishedTitle(Handle handle);
// Asks the window's process to show the window and bring it forward; false
// when no live window has that handle.
bool bringForward(Handle handle);

// This process's windows only.
bool isWindow(Handle handle);
// Posts a message to a window of this process, or to a published window of
// another process of the user; false when no such window lives.
bool postMessage(Handle handle, std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam);
std::optional<Rect> clientRect(Handle handle);
// The client area in screen coordinates.
std::optional<Rect> clientScreenRect(Handle handle);
std::shared_ptr<Framebuffer> framebuffer(Handle handle);
// Every registered window, in registration order.
std::vector<Handle> windows();

// An in-memory window with a message queue and a framebuffer, for tests and
// tools.
class MemoryWindow final : public Target {
public:
    MemoryWindow(std::int32_t width, std::int32_t height)
        : rect_{0, 0, width, height}, framebuffer_(std::make_shared<Framebuffer>(width, height)) {}

    bool post(const Message& message) override;
    Rect clientRect() const override;
    Point screenOrigin() const override;
    std::shared_ptr<Framebuffer> framebuffer() override { return framebuffer_; }
    // Resizes the client area; the framebuffer follows (cleared).
    void resize(std::int32_t width, std::int32_t height);
    void moveTo(std::int32_t screenX, std::int32_t screenY);

    // Takes every queued message.
    std::vector<Message> takeAll();
    // Waits for the first queued message with the given number and takes it;
    // nullopt when none arrived within timeoutMs of real time.
    std::optional<Message> waitFor(std::uint32_t message, int timeoutMs = 10000);

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Message> queue_;
    Rect rect_;
    Point origin_;
    std::shared_ptr<Framebuffer> framebuffer_;
};

// Owns a registered MemoryWindow for the length of a scope.
class ScopedMemoryWindow {
public:
    ScopedMemoryWindow(std::int32_t width = 352, std::int32_t height = 288);
    ~ScopedMemoryWindow();
    ScopedMemoryWindow(const ScopedMemoryWindow&) = delete;
    ScopedMemoryWindow& operator=(const ScopedMemoryWindow&) = delete;

    Handle handle() const { return handle_; }
    MemoryWindow& window() { return *window_; }

private:
    std::shared_ptr<MemoryWindow> window_;
    Handle handle_;
};

}  // namespace platform::window
