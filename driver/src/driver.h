// The driver's entry and unload, its settings in the service's "Parameters"
// key, and the adding of one functional device per DSP.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel.h"
#include "hal.h"
#include "os.h"
#include "sgbuffer.h"
#include "vintr.h"
#include "platform/kernel_io.h"
#include "varnholt/driver_entry.h"
#include "varnholt/requests.h"

namespace varnholt {

inline constexpr std::uint32_t kDeviceType = 0x22;
inline constexpr std::uint32_t kDspSlotCount = 32;
inline constexpr std::uint32_t kClientSlotCount = 20;
inline constexpr std::uint32_t kDriverVersion = 341;

// The settings, in the order they are read; a missing value keeps its default.
struct Settings {
    std::uint32_t hostTraceBufferSize = 0x8000;
    std::uint32_t hostTraceLevelBitmap = 1;
    std::uint32_t hostTraceType = 2;
    std::uint32_t targetTraceBufferSize = 0x4000;
    std::uint32_t targetTraceLevelBitmap = 1;
    std::uint32_t targetTraceType = 1;
    std::uint32_t memorySize = 0x40000;
    std::uint32_t mailboxCount = 64;
    std::uint32_t channelCount = 16;
    std::uint32_t vintrCount = 4;
    std::uint32_t messageCount = 16;
    std::uint32_t eventCount = 16;
    std::uint32_t streamCount = 16;
    std::uint32_t nameSpaceCount = 64;
    std::uint32_t memoryCount = 64;
    std::uint32_t sgbufferCount = 32;
    std::uint32_t pciInterruptNumber = 0;
    std::uint32_t mmioInterruptNumber = 28;
    std::uint32_t mapSDRAM = 1;
};

// Reads the 19 values from an open key. A value that would crash or
// overflow later (a mailbox count of 0 is a modulus, a memory size below its
// first 16-byte header and gap, a SharedData size past 32 bits, a mailbox,
// virtual interrupt or event table larger than the memory block, an MMIO
// interrupt number past bit 31, more channels, messages or SG buffers than
// the handle table holds) keeps its default; those are returned,
// {name, value}, for the trace.
std::vector<std::pair<const char*, std::uint32_t>> readSettings(k::RegistryKey key, Settings* settings);
// Bytes of one DSP's SharedData for these settings.
std::uint64_t sharedDataSize(const Settings& settings);

enum PnpState : std::uint32_t {
    DEVICE_STATE_NEVERSTARTED = 0,
    DEVICE_STATE_STARTED = 1,
    DEVICE_STATE_REMOVEPENDING = 2,
    DEVICE_STATE_REMOVED = 3,
    DEVICE_STATE_STOPPENDING = 4,
    DEVICE_STATE_STOPPED = 5,
    DEVICE_STATE_SURPRISEREMOVED = 6,
};

// The extension of each DSP's functional device.
struct TMManDevice {
    std::uint32_t internalInfo[2] = {0, 0};        // kept for the client library only
    std::uint32_t dspState = 1;                    // 1 stopped, 2 running
    std::uint32_t dspNumber = 0;
    std::uint8_t* sharedData = nullptr;
    std::uint32_t sharedDataSize = 0;
    HalObject* hal = nullptr;
    ChannelManager* channels = nullptr;
    VIntrManager* vintrs = nullptr;
    EventManager* events = nullptr;
    MessageManager* messages = nullptr;
    MemoryManager* memory = nullptr;
    SGBufferManager* sgbuffers = nullptr;
    NameSpaceManager* names = nullptr;
    std::uint8_t* halShared = nullptr;
    std::uint8_t* memoryShared = nullptr;
    std::uint8_t* nameSpaceShared = nullptr;
    std::uint32_t channelMemory = 0, vintrMemory = 0, eventMemory = 0;
    std::uint8_t* memoryBlock = nullptr;
    std::uint32_t memoryBlockSize = 0;
    // DSP-side addresses.
    std::uint64_t halSharedDsp = 0, eventSharedDsp = 0, channelSharedDsp = 0, vintrSharedDsp = 0,
                  debugSharedDsp = 0, memorySharedDsp = 0, memoryBlockDsp = 0, nameSpaceSharedDsp = 0,
                  sgbufferSharedDsp = 0, sharedAddress = 0;
    // Both signalled while no client holds the DSP open.
    k::Event noClient{k::EventKind::Notification, true};
    k::Event noClientForRemove{k::EventKind::Notification, true};
    std::atomic<std::uint32_t> stopFlag{0}, removeFlag{0}, openCount{0};
    std::uint32_t pnpState = DEVICE_STATE_NEVERSTARTED;
    std::uint32_t systemPowerState = 1;            // PowerSystemWorking
    k::DeviceObject* functionalDevice = nullptr;
    k::DeviceObject* physicalDevice = nullptr;
    k::DeviceObject* lowerDevice = nullptr;
    // Whether the TriMedia Manager core (tmmanInit) exists.
    bool coreHeld = false;
    // What the start read: the hardware layer's parameters.
    HalParameters startParameters;
    // Orders the open count with the stop and remove flags and the two
    // no-client events.
    std::mutex openLock;
    // The frame-memory windows of this DSP (none for a DSP started beyond
    // the configured count).
    bool hasWindows = false;
    std::uint8_t* windowAKernel = nullptr;
    std::uint64_t windowABus = 0;
    std::uint8_t* windowBKernel = nullptr;
    std::uint64_t windowBBus = 0;
    std::uint32_t configuredCount = 0;
};

struct TMManClient;

// The extension of the control device; one per driver.
struct TMManGlobal {
    std::uint32_t dspSlotCount = 0;
    std::atomic<std::uint32_t> dspCount{0};
    std::array<std::atomic<TMManDevice*>, kDspSlotCount> dsps{};
    std::uint32_t clientSlotCount = 0;
    std::array<std::atomic<TMManClient*>, kClientSlotCount> clients{};
    // The key and owner of each slot's record, so that a look-up never
    // reads a record another thread is freeing.
    std::array<std::atomic<k::FileObject*>, kClientSlotCount> clientFiles{};
    std::array<std::atomic<k::Process*>, kClientSlotCount> clientProcesses{};
    std::string parametersPath;
    k::DeviceObject* controlDevice = nullptr;
    k::DriverObject* driver = nullptr;
    bool wdm110 = false;
    std::uint64_t physicalBuffer = 0;
    Settings settings;
    // Held shared by every client request and exclusively while a DSP's
    // core is built or torn down and its slot freed, so that no request
    // runs over a core that goes.
    std::shared_mutex coreLock;
    // The frame-memory reservation: made at the first successful start,
    // kept for the driver's life.
    std::mutex reservationLock;
    std::uint8_t* reservation = nullptr;
    std::uint64_t reservationBus = 0;
    std::size_t reservationBytes = 0;
    std::uint32_t configuredCount = 0;
    std::uint32_t startedCount = 0;
    // The buffer of constIOCTLtmmanSetPhysicalBuffer, locked while recorded.
    std::mutex physicalLock;
    k::Mdl* physicalMdl = nullptr;
    TMManClient* physicalOwner = nullptr;
};

// The driver's one global extension while it is loaded, else null.
TMManGlobal* tmmanGlobal();

// Whether the kernel offers WDM 1.10; the simulated kernel does.
void setWdm110Available(bool available);

void DriverExit(k::DriverObject* driver);
// Builds DSP n's shared data, hardware layer and object managers (the
// device in slot n, the driver's settings); each failure is traced and the
// earlier steps undone in reverse. The device, or null.
TMManDevice* tmmanInit(std::uint32_t dspNumber, HalParameters parameters);
// Tears down what tmmanInit built, in reverse.
void tmmanExit(std::uint32_t dspNumber);
k::Status tmmanPnpAddDevice(k::DriverObject* driver, k::DeviceObject* physicalDevice);

// Plug and play, power and system control of a DSP's functional device.
k::Status tmmanPnp(k::DeviceObject* device, k::Irp* irp);
k::Status tmmanPower(k::DeviceObject* device, k::Irp* irp);
k::Status tmmanSystemControl(k::DeviceObject* device, k::Irp* irp);
// Finds the board, reads its resources and settings, builds the core and
// places the frame-memory windows.
k::Status tmmanPnpStartDevice(TMManDevice* device, const std::vector<k::CmResource>& translated);

// Bytes of the frame-memory reservation for `configured` DSPs: every DSP's
// Vd and P windows lie inside it.
std::uint64_t reservationSize(std::uint32_t configured);

// The client requests on the control device.
k::Status tmmanOpen(k::DeviceObject* device, k::Irp* irp);
k::Status tmmanClose(k::DeviceObject* device, k::Irp* irp);
k::Status tmmanDeviceControl(k::DeviceObject* device, k::Irp* irp);
// Undoes every client's views of DSP n's core, before the core goes: the
// views would otherwise outlive the memory they show. Called under the
// driver-wide lock held exclusively.
void clientsReleaseCoreViews(std::uint32_t n);
// Drops every client record left (at unload).
void clientsDropAll();

}  // namespace varnholt
