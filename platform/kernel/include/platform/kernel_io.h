// The simulated kernel's I/O manager and plug-and-play/power harness.
//
// Drivers register a dispatch table; devices are named, linked and stacked;
// requests (IRPs) travel down a stack with a location per device and come
// back up through completion routines, exactly once; a pending request can be
// cancelled through the routine its driver set, under the one cancel lock. A simulated process opens a device
// by its link, sends control requests whose transfer method comes from the
// code's low two bits, and closes it; the close reaches the driver only
// after every pending request of the handle ended. The harness plays the
// PnP manager and a bus driver that reports boards with their raw and
// translated resources.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace platform::kernel {

struct DeviceObject;
struct DriverObject;
struct Irp;
struct FileObject;

// Major functions.
enum Major : std::uint8_t {
    kMjCreate = 0x00,
    kMjClose = 0x02,
    kMjDeviceControl = 0x0E,
    kMjCleanup = 0x12,
    kMjPower = 0x16,
    kMjSystemControl = 0x17,
    kMjPnp = 0x1B,
    kMjCount = 0x1C,
};

// PnP minor functions.
enum PnpMinor : std::uint8_t {
    kMnStartDevice = 0x00,
    kMnQueryRemoveDevice = 0x01,
    kMnRemoveDevice = 0x02,
    kMnCancelRemoveDevice = 0x03,
    kMnStopDevice = 0x04,
    kMnQueryStopDevice = 0x05,
    kMnCancelStopDevice = 0x06,
    kMnSurpriseRemoval = 0x17,
};
// Power minor functions.
enum PowerMinor : std::uint8_t { kMnWaitWake = 0, kMnPowerSequence = 1, kMnSetPower = 2, kMnQueryPower = 3 };
enum class PowerType { System, Device };

inline constexpr Status kMoreProcessingRequired = 0xC0000016;
inline constexpr Status kNotSupported = 0xC00000BB;
inline constexpr Status kInvalidDeviceRequest = 0xC0000010;
inline constexpr Status kObjectNameCollision = 0xC0000035;
inline constexpr Status kInvalidUserBuffer = 0xC00000E8;
inline constexpr Status kCancelled = 0xC0000120;

// Transfer methods: the low two bits of a control code.
enum Method : std::uint32_t { kMethodBuffered = 0, kMethodInDirect = 1, kMethodOutDirect = 2, kMethodNeither = 3 };

struct CmResource {
    enum Type : std::uint8_t { Port = 1, Interrupt = 2, Memory = 3, Dma = 4, BusNumber = 6 } type;
    std::uint64_t start = 0;    // port, memory, first bus
    std::uint32_t length = 0;
    std::uint32_t level = 0, vector = 0;
    std::uint64_t affinity = 1;
    bool latched = false;
};

using DispatchRoutine = Status (*)(DeviceObject* device, Irp* irp);
using AddDeviceRoutine = Status (*)(DriverObject* driver, DeviceObject* physicalDevice);
using UnloadRoutine = void (*)(DriverObject* driver);
using CompletionRoutine = Status (*)(DeviceObject* device, Irp* irp, void* context);
using DriverEntryRoutine = Status (*)(DriverObject* driver, const std::string& registryPath);
// Runs with the cancel lock held; it must release it (releaseCancelSpinLock
// with the IRP's cancelIrql) and then complete the request.
using CancelRoutine = void (*)(DeviceObject* device, Irp* irp);

struct DriverObject {
    std::string name;
    std::array<DispatchRoutine, kMjCount> dispatch{};
    AddDeviceRoutine addDevice = nullptr;
    UnloadRoutine unload = nullptr;
    std::vector<DeviceObject*> devices;
};

inline constexpr std::uint32_t kDoBufferedIo = 0x4;
inline constexpr std::uint32_t kDoDirectIo = 0x10;
inline constexpr std::uint32_t kDoPowerPagable = 0x2000;
inline constexpr std::uint32_t kDoDeviceInitializing = 0x80;

struct DeviceObject {
    DriverObject* driver = nullptr;
    std::string name;                   // empty: unnamed
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> extensionStorage;
    void* extension() { return extensionStorage.empty() ? nullptr : extensionStorage.data(); }
    DeviceObject* attachedDevice = nullptr;  // the device above in its stack
    DeviceObject* lower = nullptr;            // the device below
    std::uint8_t stackSize = 1;
    std::vector<CmResource> rawResources, translatedResources;  // of a reported board
};

struct StackLocation {
    std::uint8_t major = 0, minor = 0;
    DeviceObject* device = nullptr;
    FileObject* file = nullptr;
    CompletionRoutine completion = nullptr;
    void* completionContext = nullptr;
    bool invokeOnSuccess = false, invokeOnError = false;
    // DeviceControl
    std::uint32_t ioControlCode = 0, inputLength = 0, outputLength = 0;
    void* type3InputBuffer = nullptr;
    // StartDevice
    const std::vector<CmResource>* allocatedResources = nullptr;
    const std::vector<CmResource>* allocatedResourcesTranslated = nullptr;
    // Power
    PowerType powerType = PowerType::System;
    std::uint32_t powerState = 0;
};

struct Irp {
    std::vector<StackLocation> stack;   // index 0 is the lowest driver's
    int current = 0;                    // index of the current location
    Status status = kNotSupported;
    std::size_t information = 0;
    AccessMode requestorMode = AccessMode::Kernel;
    Process* process = nullptr;
    void* systemBuffer = nullptr;       // buffered methods
    Mdl* mdl = nullptr;                 // direct methods
    void* userBuffer = nullptr;         // method neither: the output buffer
    bool pendingReturned = false;
    // Cancel: the flag is set (under the cancel lock) when the request is
    // cancelled; a driver that holds the request pending sets a routine.
    std::atomic<bool> cancel{false};
    std::atomic<CancelRoutine> cancelRoutine{nullptr};
    Irql cancelIrql = kPassiveLevel;
    // Completion as the I/O manager sees it.
    Event done{EventKind::Notification};
    std::atomic<bool> completed{false};

    StackLocation& currentLocation() { return stack[static_cast<std::size_t>(current)]; }
    StackLocation& nextLocation() { return stack[static_cast<std::size_t>(current - 1)]; }
};

// Driver-side services.
Status createDevice(DriverObject* driver, std::size_t extensionSize, std::string_view name, std::uint32_t type,
                    DeviceObject** out);
void deleteDevice(DeviceObject* device);
Status createSymbolicLink(std::string_view link, std::string_view target);
Status deleteSymbolicLink(std::string_view link);
// Attaches `source` on top of the stack that `target` is in; the old top.
DeviceObject* attachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
void detachDevice(DeviceObject* lower);
Status callDriver(DeviceObject* device, Irp* irp);
void completeRequest(Irp* irp);
void copyCurrentStackLocationToNext(Irp* irp);
void skipCurrentStackLocation(Irp* irp);
void setCompletionRoutine(Irp* irp, CompletionRoutine routine, void* context, bool onSuccess, bool onError,
                          bool onCancel);
void markIrpPending(Irp* irp);
// The one cancel lock of the I/O manager (raises to dispatch level).
void acquireCancelSpinLock(Irql* previous);
void releaseCancelSpinLock(Irql previous);
// Sets the routine and returns the one it replaced (null: none, or the
// cancel already took it and will complete the request).
CancelRoutine setCancelRoutine(Irp* irp, CancelRoutine routine);
// Marks the request cancelled and runs its cancel routine, if one is set;
// true when a routine ran.
bool cancelIrp(Irp* irp);
void startNextPowerIrp(Irp* irp);
Status callPowerDriver(DeviceObject* device, Irp* irp);

// Loads a driver: runs its entry with the registry path of its service.
DriverObject* loadDriver(std::string_view name, DriverEntryRoutine entry, Status* status);
// Calls the driver's unload and frees the driver object.
void unloadDriver(DriverObject* driver);

// Client side, in the calling thread's process.
Status openDevice(std::string_view linkName, std::uint32_t* handle);
Status closeDevice(std::uint32_t handle);
// A control request; `returned` gets the IRP's information.
Status deviceIoControl(std::uint32_t handle, std::uint32_t code, void* input, std::uint32_t inputLength,
                       void* output, std::uint32_t outputLength, std::uint32_t* returned);
// Cancels every pending request of the handle (those whose driver set a
// cancel routine complete, with kCancelled); does not wait for them.
Status cancelIo(std::uint32_t handle);
// The process ends: every handle it still holds is closed.
void closeProcessHandles(Process* process);

// PnP harness: the bus driver and the PnP manager.
namespace pnp {
// A board the bus driver reports; returns its physical device object.
DeviceObject* reportDevice(std::vector<CmResource> raw, std::vector<CmResource> translated);
// Runs the driver's AddDevice for the physical device.
Status addDevice(DriverObject* driver, DeviceObject* physicalDevice);
// Sends a PnP request to the top of the physical device's stack and waits.
Status send(DeviceObject* physicalDevice, PnpMinor minor);
Status start(DeviceObject* physicalDevice);
Status setSystemPower(DeviceObject* physicalDevice, std::uint32_t state);
// What the bus driver saw of the requests that reached it.
std::vector<std::pair<std::uint8_t, std::uint8_t>> busLog(DeviceObject* physicalDevice);
}  // namespace pnp

}  // namespace platform::kernel
