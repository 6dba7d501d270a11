/*
 * Lets a plain C caller keep in-memory windows. Open builds a ScopedMemoryWindow and files it by
 * handle in a map guarded by a mutex, and close erases it, which destroys the window. The wait and
 * pixel calls look up the platform framebuffer by handle and answer 0 when there is none.
 */
#include "session_window.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/window.h"

namespace {

std::mutex windowsMutex;
std::map<uint32_t, std::unique_ptr<platform::window::ScopedMemoryWindow>> windows;

std::shared_ptr<platform::window::Framebuffer> framebufferOf(uint32_t window) {
    return platform::window::framebuffer(window);
}

}  // namespace

extern "C" uint32_t session_window_open(int width, int height) {
    // The window is built before the lock is taken, so only the map insert is serialised; an entry
    // already under the same handle would be replaced and destroyed.
    auto w = std::make_unique<platform::window::ScopedMemoryWindow>(width, height);
    const uint32_t handle = w->handle();
    std::lock_guard lock(windowsMutex);
    windows[handle] = std::move(w);
    return handle;
}

extern "C" void session_window_close(uint32_t window) {
    std::lock_guard lock(windowsMutex);
    windows.erase(window);
}

extern "C" int session_window_wait_changes(uint32_t window, unsigned count, int timeout_ms) {
    const auto fb = framebufferOf(window);
    if (!fb) return 0;
    // Polls every 2 ms until the change count reaches count. A count of 0 returns 1 at once, even
    // if the deadline has already passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fb->changes() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
}

extern "C" uint32_t session_window_pixel(uint32_t window, int x, int y) {
    const auto fb = framebufferOf(window);
    return fb ? fb->pixel(x, y) : 0;
}
