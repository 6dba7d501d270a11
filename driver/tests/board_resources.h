// Boards of a simulated machine and the resources the bus reports for them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver.h"
#include "platform/clock.h"
#include "platform/kernel_io.h"
#include "sim/display_board.h"

namespace varnholt::test {

namespace k = platform::kernel;

// The n-th board of a machine: its own slot, windows and line.
inline sim::BoardDesc boardNumber(int n, sim::BridgeKind bridge = sim::BridgeKind::None) {
    sim::BoardDesc b;
    b.device = 4 + n;
    b.vector = 11 - static_cast<std::uint32_t>(n);
    b.sdramPhysical = 0xC0000000ull + std::uint64_t(n) * 0x01000000;
    b.mmioPhysical = 0xD0000000ull + std::uint64_t(n) * 0x01000000;
    b.bridgeCsrPhysical = 0xE0000000ull + std::uint64_t(n) * 0x01000000;
    b.bridge = bridge;
    return b;
}

// What the bus reports for a board.
inline std::vector<k::CmResource> resourcesOf(const sim::BoardDesc& b) {
    std::vector<k::CmResource> r;
    k::CmResource irq{k::CmResource::Interrupt};
    irq.level = 5;
    irq.vector = b.vector;
    if (b.bridge != sim::BridgeKind::None)
        r.push_back({k::CmResource::Memory, b.bridgeCsrPhysical, 0x1000});
    r.push_back({k::CmResource::Memory, b.sdramPhysical, static_cast<std::uint32_t>(b.sdramBytes)});
    r.push_back({k::CmResource::Memory, b.mmioPhysical, static_cast<std::uint32_t>(b.mmioBytes)});
    if (b.xioBytes) r.push_back({k::CmResource::Memory, b.xioPhysical, static_cast<std::uint32_t>(b.xioBytes)});
    r.push_back(irq);
    return r;
}

// A machine with `count` boards, the driver loaded and every board added and
// started; for programs without a test framework (fuzzing, benchmarks).
// Aborts when the machine does not come up.
struct BootedDriver {
    BootedDriver(int count, std::vector<k::RegistryValueDesc> registry) : machine(desc(std::move(registry))) {
        clock.setAutoAdvance(true);
        platform::clock::install(&clock);
        for (int i = 0; i < count; ++i) boards.push_back(std::make_unique<sim::DisplayBoard>(machine, boardNumber(i)));
        k::Status st;
        driver = k::loadDriver("Varnholt", DriverEntry, &st);
        if (!driver) std::abort();
        for (auto& b : boards) {
            auto r = resourcesOf(b->desc());
            k::DeviceObject* pdo = k::pnp::reportDevice(r, r);
            if (k::pnp::addDevice(driver, pdo) != k::kSuccess || k::pnp::start(pdo) != k::kSuccess) std::abort();
        }
    }
    ~BootedDriver() {
        for (auto& b : boards) b->setProgram(nullptr);
        k::unloadDriver(driver);
        boards.clear();
        platform::clock::install(nullptr);
    }
    static k::MachineDesc desc(std::vector<k::RegistryValueDesc> registry) {
        k::MachineDesc d;
        d.hostRamBytes = 96u << 20;
        d.registry = std::move(registry);
        return d;
    }

    platform::clock::TestClock clock;
    k::Machine machine;
    std::vector<std::unique_ptr<sim::DisplayBoard>> boards;
    k::DriverObject* driver = nullptr;
};

}  // namespace varnholt::test
