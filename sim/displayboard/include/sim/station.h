// A whole simulated display station booted from one description: the
// machine (host RAM, PCI buses, registry values), its display boards (each a
// PNX1500 DSP, directly on a bus or behind a bridge) and the fault knobs armed
// before anything runs. Tests build it in code; the user library and the demo
// read the same description as text:
//
//   # comment
//   machine ram=32M buses=2 wdm=1.16 map-registers=0x800 echo-debugger
//   board bus=0 device=4 vector=11 sdram=0xC0000000:4M mmio=0xC8000000:2M
//   board bus=1 device=6 vector=12 bridge=dec access=0x10000 sdram=0xC1000000:4M mmio=0xC8200000:2M
//   registry key=\Registry\Machine\...\Parameters name=ZRDecDspCount dword=2
//   registry key=\Registry\Machine\...\Parameters name=HostTraceName text="a ring"
//   fault service=poolAllocate nth=3 always
//
// Numbers are decimal or 0x hexadecimal with an optional K or M; a board
// takes BoardDesc's defaults for what its line leaves out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "sim/display_board.h"

namespace sim {

struct FaultDesc {
    std::string service;
    std::uint32_t nth = 1;
    bool always = false;
};

struct StationDesc {
    platform::kernel::MachineDesc machine;
    std::vector<BoardDesc> boards;
    std::vector<FaultDesc> faults;
};

// The text form; on a bad line, nothing and `error` names the line and why.
std::optional<StationDesc> parseStationDesc(std::string_view text, std::string* error);
std::optional<StationDesc> loadStationDesc(const std::string& path, std::string* error);

class Station {
public:
    // Boots the machine and attaches the boards; throws std::invalid_argument
    // when boards collide (same slot, overlapping windows, a bus the machine
    // lacks). The faults are armed last, so the boot itself never trips them.
    explicit Station(const StationDesc& desc);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    platform::kernel::Machine& machine() { return *machine_; }
    std::size_t boardCount() const { return boards_.size(); }
    DisplayBoard& board(std::size_t i) { return *boards_.at(i); }
    const StationDesc& desc() const { return desc_; }

private:
    StationDesc desc_;
    std::unique_ptr<platform::kernel::Machine> machine_;
    std::vector<std::unique_ptr<DisplayBoard>> boards_;
};

}  // namespace sim
