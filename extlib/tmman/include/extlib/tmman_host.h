// The host process as the simulated kernel sees it, for the libraries bound
// to the TriMedia Manager stand-in: its user-mode events (the Win32 events
// handed to the manager), the station it boots or is given, and the
// process's device handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class Station;
struct StationDesc;
}  // namespace sim

namespace platform::kernel {
class Process;
}

namespace tmmanhost {

// The simulated process of this process (made on first use).
platform::kernel::Process& process();

// User-mode events of the process. Waits run on the platform clock.
std::uint32_t createEvent(bool manualReset, bool initial);
bool setEvent(std::uint32_t handle);
bool resetEvent(std::uint32_t handle);
bool closeEvent(std::uint32_t handle);
inline constexpr std::uint32_t kWaitTimeout = 258;
// 0 when signalled, kWaitTimeout on time-out, 0xFFFFFFFF on a bad handle.
std::uint32_t waitEvent(std::uint32_t handle, std::uint32_t timeoutMs);
std::uint32_t waitAll(const std::vector<std::uint32_t>& handles, std::uint32_t timeoutMs);
// Waits for any of the events; `which` receives the index of the one that
// ended the wait.
std::uint32_t waitAny(const std::vector<std::uint32_t>& handles, std::uint32_t timeoutMs, std::size_t* which);

// A station booted for the manager: the machine with its boards (each runs
// the display program when its core starts a stand-in image), the driver
// loaded and every board started. While it lives the manager uses it; its
// end closes the process's device and unloads the driver.
class BootedStation {
public:
    virtual ~BootedStation() = default;
    virtual sim::Station& station() = 0;
};
// Throws std::runtime_error when the machine does not come up.
std::unique_ptr<BootedStation> bootStation(const sim::StationDesc& desc);
// Closes the process's device handle (the next call opens it again) and, for
// a station the library booted itself from the environment, shuts it down.
void closeDevice();
// The device handle of the process, 0 when none is open.
std::uint32_t deviceHandle();
// CRT servers alive.
int crtServerCount();

// Tests: the `nth` (1-based) later call of the manager operation `call` (its
// exported name) for the object `name` (empty: any; the windows of
// tmmanTranslateAdapterAddress are "Vd", "P" and "Vp") fails without reaching
// the driver, as a refused request would.
void failCall(const std::string& call, const std::string& name = {}, int nth = 1);
void clearFailedCalls();

}  // namespace tmmanhost
