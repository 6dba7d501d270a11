// A simulated station with one display board (sim::Station builds it), and
// the hardware layer's start parameters read from it the way the driver's
// start does.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "hal.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "sim/station.h"

namespace varnholt::test {

// This is passed as parametersPath in the start parameters.
inline constexpr char kParameters[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Varnholt\\Parameters";

struct Station {
    explicit Station(sim::BoardDesc boardDesc = {}, std::vector<k::RegistryValueDesc> registry = {},
                     int buses = 1)
        : Station(makeDesc(boardDesc, std::move(registry), buses)) {}
    // The members are initialised in declaration order: the clock, then the station, then
    // references into it, so machine and board refer to the station's own objects. The constructor
    // allocates one contiguous page for SharedData and sets up a 0x8000 ring trace. The destructor
    // frees that page and uninstalls the clock.
    explicit Station(const sim::StationDesc& desc)
        : station(desc), machine(station.machine()), board(station.board(0)) {
        clock.setAutoAdvance(true);
        platform::clock::install(&clock);
        sharedData = static_cast<std::uint8_t*>(k::allocateContiguous(0x1000, 0x0EFFFFFF));
        traceInit(0x8000, 0xFFFFFFFF, kTraceTypeRing);
    }
    ~Station() {
        k::freeContiguous(sharedData);
        platform::clock::install(nullptr);
    }

    static sim::StationDesc makeDesc(const sim::BoardDesc& board, std::vector<k::RegistryValueDesc> registry,
                                     int buses) {
        sim::StationDesc d;
        // The machine gets 32 MiB of host RAM, the chosen number of PCI buses and the registry
        // values, and it always holds exactly one board.
        d.machine.hostRamBytes = 32u << 20;
        d.machine.pciBuses = buses;
        d.machine.registry = std::move(registry);
        d.boards.push_back(board);
        return d;
    }

    // The start parameters as the driver entry gathers them.
    HalParameters parameters() {
        const sim::BoardDesc& b = board.desc();
        HalParameters p;
        p.behindBridge = b.bridge != sim::BridgeKind::None;
        p.busNumber = b.bus;
        p.slotNumber = static_cast<std::uint32_t>(b.device);
        // The first 64 bytes of the board's PCI configuration space are read. Its first 4 bytes,
        // the vendor and device IDs, become id.
        k::getBusData(b.bus, p.slotNumber, p.pciConfig, 0, 64);
        std::uint32_t id;
        std::memcpy(&id, p.pciConfig, 4);
        p.mmioPhysical = b.mmioPhysical;
        p.mmioLength = static_cast<std::uint32_t>(b.mmioBytes);
        p.sdramPhysical = b.sdramPhysical;
        p.sdramLength = static_cast<std::uint32_t>(b.sdramBytes);
        p.xioPhysical = b.xioPhysical;
        p.xioLength = static_cast<std::uint32_t>(b.xioBytes);
        p.interruptVector = b.vector;
        p.interruptLine = b.vector;
        p.tm32DramLen = p.sdramLength;
        // sdramLength must be at least 0x10000, otherwise this unsigned subtraction wraps. For
        // example, 8 MiB of SDRAM gives 0x7F0000.
        p.tm32DramCLimitOffset = p.sdramLength - 0x10000;
        // The hardware layer's shared area starts 220 bytes into SharedData.
        p.halShared = sharedData + 220;
        p.parametersPath = kParameters;
        if (p.behindBridge) {
            p.bridgeDeviceVendorId = id;
            p.systemBaseAddress = systemBase;
            BridgeFound found;
            // If ConfigureBridge fails, the fields that depend on the bridge keep their default
            // values.
            if (ConfigureBridge(b.bus, p.slotNumber, systemBase, b.vector, kPciTable, std::size(kPciTable), &found)) {
                p.tmMmioBehind = found.mmio;
                p.tmSdramBehind = found.sdram;
                p.bridgeAccessAddress = found.accessAddress;
                p.tmClassRevisionId = found.classRevision;
                p.tmSubsystemId = found.subsystem;
                p.tmDeviceVendorId = 0x54051131;
            }
        } else {
            p.tmDeviceVendorId = id;
        }
        return p;
    }

    std::uint64_t sharedPhysical() { return k::physicalAddressOf(sharedData); }
    // This is the low 32 bits of the physical address, plus systemBase when the board sits behind
    // a bridge. For example, 0x00123000 behind a bridge gives 0x80123000.
    std::uint32_t sharedDsp() { return static_cast<std::uint32_t>(sharedPhysical()) + (board.desc().bridge != sim::BridgeKind::None ? systemBase : 0); }
    std::uint32_t mmio(std::uint32_t offset) { return board.mmioWord(offset); }
    std::vector<std::string> traceLines() {
        const char *older, *start;
        std::uint32_t olderLength, position;
        debugGetHostBuffer(&older, &olderLength, &start, &position);
        // The older part may be null. Joining it with the current part up to position gives the
        // whole trace in order.
        std::string all = std::string(older ? older : "", olderLength) + std::string(start, position);
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < all.size()) {
            std::size_t nl = all.find('\n', at);
            if (nl == std::string::npos) nl = all.size();
            // Each line keeps its newline, and the final piece without a newline is kept whole.
            // For example, "a\nb" gives "a\n" and "b". When nl is the size, substr simply stops at
            // the end.
            lines.push_back(all.substr(at, nl - at + 1));
            at = nl + 1;
        }
        return lines;
    }
    bool traced(const std::string& line) {
        // Only whole lines match, so a complete line must be given with its trailing newline.
        for (const auto& l : traceLines())
            if (l == line) return true;
        return false;
    }

    platform::clock::TestClock clock;
    sim::Station station;
    k::Machine& machine;
    sim::DisplayBoard& board;
    std::uint8_t* sharedData = nullptr;
    // This value is added to DSP-side addresses only for boards that sit behind a bridge.
    std::uint32_t systemBase = 0x80000000;
};

}  // namespace varnholt::test
