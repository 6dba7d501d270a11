// Window handles, posted messages and client rectangles.
//
// The libraries receive windows as 32-bit handles from their callers and
// only ever post messages to them and ask for their client rectangle. Any
// toolkit window (or a test's in-memory window) registers itself here and
// gets a handle; a library that is handed the handle reaches it through this
// module, whichever toolkit made it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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

// What a registered window offers the libraries.
class Target {
public:
    virtual ~Target() = default;
    // Queues a message for the window's own thread; never blocks.
    virtual bool post(const Message& message) = 0;
    virtual Rect clientRect() const = 0;
};

// Registers a window and gives it a handle, unique for the life of the
// process (never 0).
Handle registerWindow(std::shared_ptr<Target> target);
void unregisterWindow(Handle handle);

bool isWindow(Handle handle);
// Posts a message; false when no window has that handle.
bool postMessage(Handle handle, std::uint32_t message, std::uint32_t wParam, std::uint32_t lParam);
std::optional<Rect> clientRect(Handle handle);

// An in-memory window with a message queue, for tests and tools.
class MemoryWindow final : public Target {
public:
    MemoryWindow(std::int32_t width, std::int32_t height) : rect_{0, 0, width, height} {}

    bool post(const Message& message) override;
    Rect clientRect() const override;
    void resize(std::int32_t width, std::int32_t height);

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
