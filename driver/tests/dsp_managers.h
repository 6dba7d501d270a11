// One DSP's object services as the device start builds them: the driver
// loaded with these counts in its "Parameters", one DSP device added, and
// tmmanInit run over the station's board. Unload tears them down.
#pragma once

#include <cstdio>

#include "channel.h"
#include "driver.h"
#include "sgbuffer.h"
#include "sim/tmman_dsp.h"
#include "station.h"
#include "vintr.h"

namespace varnholt::test {

// Registry path of the service key that DriverEntry receives in the constructor.
inline constexpr char kService[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Varnholt";

// Sizes for each object manager, written into the registry as "Parameters" values; a test changes
// a field to build the managers with other counts.
struct DspCounts {
    std::uint32_t names = 32, memories = 16, memorySize = 0x10000;
    std::uint32_t vintrs = 4, channels = 16, mailboxes = 64, events = 8, messages = 8, sgbuffers = 8;
};

// One DWORD value under the "Parameters" key, with the fourth field left empty.
inline k::RegistryValueDesc parameter(const char* name, std::uint32_t value) { return {kParameters, name, value, {}}; }

// The station's registry with the host trace in the ring at every level,
// so that tests read the driver's trace.
inline std::vector<k::RegistryValueDesc> withRingTrace(std::vector<k::RegistryValueDesc> v) {
    // Inserted at the front, so the trace settings come before the counts in the list the station
    // is built with.
    v.insert(v.begin(), {parameter("HostTraceType", kTraceTypeRing), parameter("HostTraceLevelBitmap", 0xFFFFFFFF)});
    return v;
}

inline k::DriverObject driverNamed(const char* name) {
    k::DriverObject d;
    d.name = name;
    return d;
}

struct DspManagers {
    // The steps run in the device start's order: DriverEntry reads the service key, a PDO is
    // created, AddDevice attaches to it, and tmmanInit builds the managers over the station's
    // board. When tmmanInit returns null the constructor stops early and every manager pointer
    // stays null, which the destructor's hal check allows for.
    explicit DspManagers(DspCounts counts = {})
        : n(counts),
          s({}, withRingTrace({parameter("NameSpaceCount", n.names), parameter("MemoryCount", n.memories),
                               parameter("MemorySize", n.memorySize), parameter("VIntrCount", n.vintrs),
                               parameter("ChannelCount", n.channels), parameter("MailboxCount", n.mailboxes),
                               parameter("EventCount", n.events), parameter("MessageCount", n.messages),
                               parameter("SGBufferCount", n.sgbuffers)})) {
        EXPECT_EQ(DriverEntry(&driver, kService), k::kSuccess);
        EXPECT_EQ(k::createDevice(nullptr, 0, "", 0x22, &pdo), k::kSuccess);
        EXPECT_EQ(tmmanPnpAddDevice(&driver, pdo), k::kSuccess);
        device = tmmanInit(0, s.parameters());
        EXPECT_NE(device, nullptr);
        if (!device) return;
        hal = device->hal;
        names = device->nameSpaceShared;
        memoryShared = device->memoryShared;
        block = device->memoryBlock;
        nameManager = device->names;
        memory = device->memory;
        vintr = device->vintrs;
        channels = device->channels;
        events = device->events;
        messages = device->messages;
        sgbuffers = device->sgbuffers;
        vintrMemory = device->vintrMemory;
        channelMemory = device->channelMemory;
        eventMemory = device->eventMemory;
        void* kernel = nullptr;
        // The channel and event memory handles are resolved to kernel addresses so tests can read
        // those shared areas directly; only the kernel address is requested.
        memoryGetAddress(channelMemory, nullptr, &kernel);
        channelShared = static_cast<std::uint8_t*>(kernel);
        memoryGetAddress(eventMemory, nullptr, &kernel);
        eventShared = static_cast<std::uint8_t*>(kernel);
    }
    ~DspManagers() {
        // The program is cleared first, then the core is halted with a control value whose top two
        // bits read 1, as after halStopDSP in the HAL tests; settle lets the machine finish before
        // DriverExit frees what the DSP could still touch.
        s.board.setProgram(nullptr);
        if (hal) {
            k::writeRegister32(hal->mmioKernel + mmio::TM32_CTL, 0x40000000u);
            s.machine.settle();
        }
        DriverExit(&driver);
        k::deleteDevice(pdo);
    }

    // Where the DSP program finds the shared layouts.
    sim::TmmanLayout layout() {
        // Each DSP-side address is narrowed to 32 bits; the counts come from n, so they match what
        // the registry gave the driver.
        sim::TmmanLayout l;
        l.halShared = static_cast<std::uint32_t>(device->halSharedDsp);
        l.nameSpace = static_cast<std::uint32_t>(device->nameSpaceSharedDsp);
        l.nameCount = n.names;
        l.memoryShared = static_cast<std::uint32_t>(device->memorySharedDsp);
        l.memoryBlock = static_cast<std::uint32_t>(device->memoryBlockDsp);
        l.vintrCount = n.vintrs;
        l.eventCount = n.events;
        l.mailboxCount = n.mailboxes;
        return l;
    }
    // Runs the DSP program on the board's core thread.
    void run(sim::DspProgram program) {
        // The program is installed before the control write, which sets the top two bits to 2, the
        // running state the HAL tests check after halStartDSP.
        s.board.setProgram(std::move(program));
        k::writeRegister32(hal->mmioKernel + mmio::TM32_CTL, 0x80000000u);
    }

    // Declared before s because s's initializer reads these counts, and members are initialized in
    // declaration order.
    DspCounts n;
    Station s;
    k::DriverObject driver = driverNamed("Varnholt");
    k::DeviceObject* pdo = nullptr;
    TMManDevice* device = nullptr;
    HalObject* hal = nullptr;
    std::uint8_t* names = nullptr;
    std::uint8_t* memoryShared = nullptr;
    std::uint8_t* block = nullptr;
    std::uint8_t* channelShared = nullptr;
    std::uint8_t* eventShared = nullptr;
    NameSpaceManager* nameManager = nullptr;
    MemoryManager* memory = nullptr;
    VIntrManager* vintr = nullptr;
    ChannelManager* channels = nullptr;
    EventManager* events = nullptr;
    MessageManager* messages = nullptr;
    SGBufferManager* sgbuffers = nullptr;
    // Memory handles, not addresses; the constructor resolves the channel and event ones into
    // channelShared and eventShared.
    std::uint32_t vintrMemory = 0, channelMemory = 0, eventMemory = 0;
};

}  // namespace varnholt::test
