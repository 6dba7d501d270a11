// The part of `window` that reaches the user's other processes: the shared
// handle counter, the published top-level windows and the per-process
// request socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/window.h"

namespace platform::window {

namespace local {
// Implemented by the window table, called by the request socket's thread.
bool post(const Message& message);
bool bringForward(Handle handle);
bool exists(Handle handle);
}  // namespace local

namespace remote {

enum class Request : std::uint32_t { ping = 0, post = 1, bringForward = 2 };

// The first of `count` handles (step 2) reserved for this process from the
// user's shared counter; nullopt when there is no runtime folder.
std::optional<Handle> reserveHandles(std::uint32_t count);

bool publish(Handle handle, const std::string& title);
void unpublish(Handle handle);
std::optional<Handle> find(const std::string& part);
std::optional<std::string> title(Handle handle);
// Hands the request to the process that published the handle and returns
// its answer; false when no live process has published it.
bool send(Handle handle, Request request, std::uint32_t message = 0, std::uint32_t wParam = 0,
          std::uint32_t lParam = 0);

}  // namespace remote
}  // namespace platform::window
