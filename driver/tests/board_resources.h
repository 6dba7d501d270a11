// Boards of a simulated machine and the resources the bus reports for them.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace varnholt::test
