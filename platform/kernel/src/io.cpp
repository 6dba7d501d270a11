// I/O manager and PnP/power harness.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "machine_impl.h"
#include "platform/kernel_io.h"

namespace platform::kernel {

struct FileObject {
    DeviceObject* device = nullptr;
    Process* process = nullptr;
    std::uint32_t handle = 0;
    int outstanding = 0;
    bool closing = false;
    // Holds shared ownership, so the copies that closeFile and cancelIo take keep each request
    // alive while cancelIrp runs on it, even if deviceIoControl's finish has already erased it
    // here.
    std::vector<std::shared_ptr<Irp>> inFlight;  // control requests under way
};

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Set when the GCC macro or Clang's __has_feature reports the address sanitizer; deviceIoControl
// reads it to put every system buffer on the heap.
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// The one mutex guards the name maps, the handle records, each FileObject's counters and the stack
// links that topOf walks. `changed` is notified whenever a control request finishes, which is what
// closeFile waits on.
struct IoState {
    std::mutex mutex;
    std::condition_variable changed;
    // Only named devices are entered, so lookups here are case-insensitive and an unnamed device
    // can never be opened by name.
    std::map<std::string, DeviceObject*> devices;   // lower-cased name
    std::map<std::string, std::string> links;       // lower-cased link -> device name
    // Keyed by process and handle, so the same handle number in two processes names two different
    // records.
    std::map<std::pair<Process*, std::uint32_t>, std::unique_ptr<FileObject>> files;
    std::vector<std::unique_ptr<DeviceObject>> physicalDevices;
    std::unique_ptr<DriverObject> busDriver;
    // What the bus driver keeps per physical device.
    struct BusExtension {
        std::mutex mutex;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> log;
    };
    // Looked up with at() in busExtension, so only devices made by reportDevice have an entry.
    std::map<DeviceObject*, std::unique_ptr<BusExtension>> busExtensions;
};

IoState& io() {
    static IoState state;
    return state;
}

// Follows attachedDevice upward to the highest device; callers hold io().mutex, under which attach
// and detach change these links.
DeviceObject* topOf(DeviceObject* d) {
    while (d->attachedDevice) d = d->attachedDevice;
    return d;
}

// current starts one past the highest location, so the caller fills nextLocation() and the first
// callDriver steps down onto it. With a bus device (stackSize 1) and two drivers attached (sizes 2
// and 3), current is 3, the caller fills index 2, and passes down reach 1 and then 0.
std::shared_ptr<Irp> newIrp(DeviceObject* top) {
    auto irp = std::make_shared<Irp>();
    irp->stack.resize(top->stackSize);
    irp->current = top->stackSize;
    return irp;
}

// Sends the request down and waits until it is completed all the way up.
Status sendAndWait(DeviceObject* top, Irp* irp) {
    // The status callDriver returns is ignored; irp->status is read only after done is set, which
    // completeRequest does once the request has climbed past every location.
    callDriver(top, irp);
    irp->done.wait();
    return irp->status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Devices, links, stacks.

Status createDevice(DriverObject* driver, std::size_t extensionSize, std::string_view name, std::uint32_t type,
                    DeviceObject** out) {
    // The fault is checked before the lock is taken or anything is changed, so a refused call
    // leaves no trace.
    if (machine().injectFault("createDevice")) return kInsufficientResources;
    auto& s = io();
    std::lock_guard lock(s.mutex);
    std::string key = lowerCase(name);
    // Only named devices can collide, and the check ignores case; any number of unnamed devices
    // may exist.
    if (!name.empty() && s.devices.count(key)) return kObjectNameCollision;
    auto* d = new DeviceObject;
    d->driver = driver;
    d->name = name;
    d->type = type;
    d->flags = kDoDeviceInitializing;
    d->extensionStorage.assign(extensionSize, 0);
    if (!name.empty()) s.devices[key] = d;
    if (driver) driver->devices.push_back(d);
    *out = d;
    return kSuccess;
}

// Removes the name and the driver's record under the lock, then frees the object. unloadDriver
// bug-checks while a driver still lists devices, so each one must be deleted before the unload.
void deleteDevice(DeviceObject* device) {
    auto& s = io();
    {
        std::lock_guard lock(s.mutex);
        if (!device->name.empty()) s.devices.erase(lowerCase(device->name));
        if (device->driver) {
            auto& v = device->driver->devices;
            v.erase(std::remove(v.begin(), v.end(), device), v.end());
        }
    }
    delete device;
}

// The target need not exist yet; openDevice resolves the link when the device is opened.
Status createSymbolicLink(std::string_view link, std::string_view target) {
    if (machine().injectFault("createSymbolicLink")) return kInsufficientResources;
    auto& s = io();
    std::lock_guard lock(s.mutex);
    std::string key = lowerCase(link);
    if (s.links.count(key)) return kObjectNameCollision;
    s.links[key] = lowerCase(target);
    return kSuccess;
}

Status deleteSymbolicLink(std::string_view link) {
    if (machine().injectFault("deleteSymbolicLink")) return kUnsuccessful;
    auto& s = io();
    std::lock_guard lock(s.mutex);
    return s.links.erase(lowerCase(link)) ? kSuccess : kObjectNameNotFound;
}

// The new device goes on top of the current top of target's stack, not on target itself. Its
// stackSize is one more than that top's, so a request built for it has a location for every device
// below.
DeviceObject* attachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
    if (machine().injectFault("attachDeviceToDeviceStack")) return nullptr;
    std::lock_guard lock(io().mutex);
    DeviceObject* top = topOf(target);
    top->attachedDevice = source;
    source->lower = top;
    source->stackSize = static_cast<std::uint8_t>(top->stackSize + 1);
    return top;
}

// Cuts the link between `lower` and the device above it, on both sides.
void detachDevice(DeviceObject* lower) {
    std::lock_guard lock(io().mutex);
    if (lower->attachedDevice) lower->attachedDevice->lower = nullptr;
    lower->attachedDevice = nullptr;
}

// ---------------------------------------------------------------------------
// Requests.

Status callDriver(DeviceObject* device, Irp* irp) {
    // With current at 0 every location is used; one more pass down would index below the stack.
    if (irp->current <= 0) bugCheck("no stack location left for the request");
    --irp->current;
    StackLocation& loc = irp->currentLocation();
    loc.device = device;
    // The major indexes the kMjCount-entry table. A device with no driver or no routine completes
    // the request at once, and the caller sees kInvalidDeviceRequest both returned and in status.
    DispatchRoutine routine = device->driver ? device->driver->dispatch[loc.major] : nullptr;
    if (!routine) {
        irp->status = kInvalidDeviceRequest;
        completeRequest(irp);
        return kInvalidDeviceRequest;
    }
    return routine(device, irp);
}

// Walks up from the current location. A routine stored in a location was set by the driver one
// location above (setCompletionRoutine writes nextLocation), so current is raised first and that
// driver's device is passed as owner. Each routine is cleared before it runs, so a driver that
// returned kMoreProcessingRequired and later calls completeRequest again resumes the walk without
// running it twice. Example: two locations, completed at 0, so the routine at 0 runs with the
// device at 1.
void completeRequest(Irp* irp) {
    if (irp->completed.load()) bugCheck("request completed twice");
    if (irp->cancelRoutine.load()) bugCheck("request completed with its cancel routine still set");
    const int top = static_cast<int>(irp->stack.size());
    while (irp->current < top) {
        StackLocation& loc = irp->currentLocation();
        CompletionRoutine routine = loc.completion;
        void* context = loc.completionContext;
        const bool run = routine && ((succeeded(irp->status) && loc.invokeOnSuccess) ||
                                     (!succeeded(irp->status) && loc.invokeOnError));
        loc.completion = nullptr;
        ++irp->current;
        if (run) {
            // A routine in the top location was set by whoever sent the request, so it gets no
            // device.
            DeviceObject* owner = irp->current < top ? irp->currentLocation().device : nullptr;
            if (routine(owner, irp, context) == kMoreProcessingRequired) return;
        }
    }
    if (irp->completed.exchange(true)) bugCheck("request completed twice");
    irp->done.set();
}

// Completion fields and device are dropped, so the lower driver starts with no routine of the
// driver above.
void copyCurrentStackLocationToNext(Irp* irp) {
    StackLocation& next = irp->nextLocation();
    next = irp->currentLocation();
    next.completion = nullptr;
    next.completionContext = nullptr;
    next.device = nullptr;
}

// The following callDriver decrements back onto this same location, so the lower driver sees the
// current parameters unchanged.
void skipCurrentStackLocation(Irp* irp) { ++irp->current; }

// onCancel is accepted but ignored; a cancelled request reaches completion routines by its status,
// through onError.
void setCompletionRoutine(Irp* irp, CompletionRoutine routine, void* context, bool onSuccess, bool onError,
                          bool /*onCancel*/) {
    StackLocation& next = irp->nextLocation();
    next.completion = routine;
    next.completionContext = context;
    next.invokeOnSuccess = onSuccess;
    next.invokeOnError = onError;
}

void markIrpPending(Irp* irp) { irp->pendingReturned = true; }

namespace {
// A single lock shared by every request, created on first use.
SpinLock& cancelLock() {
    static SpinLock lock;
    return lock;
}
}  // namespace

void acquireCancelSpinLock(Irql* previous) { *previous = cancelLock().acquire(); }
void releaseCancelSpinLock(Irql previous) { cancelLock().release(previous); }

// The atomic exchange lets a driver clearing its routine and cancelIrp agree on which one of them
// got the routine: only one sees it non-null.
CancelRoutine setCancelRoutine(Irp* irp, CancelRoutine routine) { return irp->cancelRoutine.exchange(routine); }

// Under the cancel lock it sets the flag and takes the routine by exchange. With no routine it
// unlocks and returns false. Otherwise it returns with the lock still held: the routine receives
// the saved IRQL in cancelIrql and must release the lock itself.
bool cancelIrp(Irp* irp) {
    Irql irql;
    acquireCancelSpinLock(&irql);
    irp->cancel = true;
    CancelRoutine routine = irp->cancelRoutine.exchange(nullptr);
    if (!routine) {
        releaseCancelSpinLock(irql);
        return false;
    }
    irp->cancelIrql = irql;
    // Before the request is sent current equals the stack size, so it is clamped to the top
    // location. With two locations, current 2 gives 1 and current 0 gives 0. An empty stack gives
    // -1, and then no device is passed.
    const int at = std::min(irp->current, static_cast<int>(irp->stack.size()) - 1);
    routine(at >= 0 ? irp->stack[static_cast<std::size_t>(at)].device : nullptr, irp);
    return true;
}
// Power requests need no sequencing here: starting the next one does nothing, and sending one is a
// plain callDriver.
void startNextPowerIrp(Irp*) {}
Status callPowerDriver(DeviceObject* device, Irp* irp) { return callDriver(device, irp); }

// The entry receives the service's registry path built from the driver name; on failure the driver
// object is freed and null returned.
DriverObject* loadDriver(std::string_view name, DriverEntryRoutine entry, Status* status) {
    auto* d = new DriverObject;
    d->name = name;
    *status = entry(d, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::string(name));
    if (!succeeded(*status)) {
        delete d;
        return nullptr;
    }
    return d;
}

void unloadDriver(DriverObject* driver) {
    if (driver->unload) driver->unload(driver);
    if (!driver->devices.empty()) bugCheck("driver unloaded with devices left");
    delete driver;
}

// ---------------------------------------------------------------------------
// Client side.

Status openDevice(std::string_view linkName, std::uint32_t* handle) {
    Process* p = currentProcess();
    if (!p) return kInvalidParameter;
    auto& s = io();
    DeviceObject* device = nullptr;
    {
        std::lock_guard lock(s.mutex);
        auto link = s.links.find(lowerCase(linkName));
        // A name that is not a link is tried as a device name directly.
        std::string target = link != s.links.end() ? link->second : lowerCase(linkName);
        auto d = s.devices.find(target);
        if (d == s.devices.end()) return kObjectNameNotFound;
        // Opens the top of the stack, so every request on the handle passes through each attached
        // device.
        device = topOf(d->second);
    }
    // The record is held only locally until the create succeeds; on failure it is freed and no
    // handle is taken.
    auto file = std::make_unique<FileObject>();
    file->device = device;
    file->process = p;
    auto irp = newIrp(device);
    irp->requestorMode = AccessMode::User;
    irp->process = p;
    irp->nextLocation().major = kMjCreate;
    irp->nextLocation().file = file.get();
    Status st = sendAndWait(device, irp.get());
    if (!succeeded(st)) return st;
    std::lock_guard lock(s.mutex);
    // The handle is allocated only after the driver accepted the create.
    file->handle = p->newHandle();
    *handle = file->handle;
    s.files[{p, file->handle}] = std::move(file);
    return kSuccess;
}

namespace {
// Setting closing under the lock makes deviceIoControl refuse new requests and a second close
// return kInvalidHandle. The handle's pending requests are cancelled, then it waits for
// outstanding to reach zero; that count also covers requests still setting up buffers and requests
// whose driver set no cancel routine, which must finish on their own. Cleanup, then Close, go down
// with their statuses ignored, and only then is the record erased.
Status closeFile(Process* p, std::uint32_t handle) {
    auto& s = io();
    FileObject* file;
    std::vector<std::shared_ptr<Irp>> inFlight;
    {
        std::unique_lock lock(s.mutex);
        auto it = s.files.find({p, handle});
        if (it == s.files.end() || it->second->closing) return kInvalidHandle;
        file = it->second.get();
        file->closing = true;
        inFlight = file->inFlight;
    }
    // Requests the driver holds cancellable end now; the close reaches the
    // driver only after every pending request of the handle ended.
    for (auto& irp : inFlight) cancelIrp(irp.get());
    inFlight.clear();
    {
        std::unique_lock lock(s.mutex);
        // file stays valid while waiting: only the closer that set closing erases the record.
        s.changed.wait(lock, [&] { return file->outstanding == 0; });
    }
    for (Major major : {kMjCleanup, kMjClose}) {
        auto irp = newIrp(file->device);
        irp->requestorMode = AccessMode::User;
        irp->process = p;
        irp->nextLocation().major = major;
        irp->nextLocation().file = file;
        sendAndWait(file->device, irp.get());
    }
    std::lock_guard lock(s.mutex);
    s.files.erase({p, handle});
    return kSuccess;
}
}  // namespace

// Does not wait; requests whose driver set no cancel routine are left running.
Status cancelIo(std::uint32_t handle) {
    Process* p = currentProcess();
    if (!p) return kInvalidHandle;
    std::vector<std::shared_ptr<Irp>> inFlight;
    {
        std::lock_guard lock(io().mutex);
        auto it = io().files.find({p, handle});
        if (it == io().files.end()) return kInvalidHandle;
        inFlight = it->second->inFlight;
    }
    for (auto& irp : inFlight) cancelIrp(irp.get());
    return kSuccess;
}

Status closeDevice(std::uint32_t handle) {
    Process* p = currentProcess();
    if (!p) return kInvalidHandle;
    return closeFile(p, handle);
}

// Handles are gathered under the lock and closed after it is released, since closeFile takes the
// lock itself and waits for requests.
void closeProcessHandles(Process* process) {
    std::vector<std::uint32_t> handles;
    {
        std::lock_guard lock(io().mutex);
        for (auto& [key, file] : io().files)
            if (key.first == process) handles.push_back(key.second);
    }
    ProcessScope scope(process);
    for (std::uint32_t h : handles) closeFile(process, h);
}

Status deviceIoControl(std::uint32_t handle, std::uint32_t code, void* input, std::uint32_t inputLength,
                       void* output, std::uint32_t outputLength, std::uint32_t* returned) {
    Process* p = currentProcess();
    if (!p) return kInvalidHandle;
    auto& s = io();
    FileObject* file;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.files.find({p, handle});
        if (it == s.files.end() || it->second->closing) return kInvalidHandle;
        file = it->second.get();
        // Counted before any buffer work, so a close that starts now waits for this request too.
        ++file->outstanding;
    }
    auto irp = newIrp(file->device);
    // Used on every exit after the count was raised; erasing a request not yet in inFlight does
    // nothing.
    auto finish = [&](Status st) {
        std::lock_guard lock(s.mutex);
        std::erase(file->inFlight, irp);
        --file->outstanding;
        s.changed.notify_all();
        return st;
    };
    irp->requestorMode = AccessMode::User;
    irp->process = p;
    StackLocation& loc = irp->nextLocation();
    loc.major = kMjDeviceControl;
    loc.file = file;
    loc.ioControlCode = code;
    loc.inputLength = inputLength;
    loc.outputLength = outputLength;
    // Only the low two bits pick the method: code 0x22200A gives 0xA & 3 = 2, out-direct; a code
    // ending in 3 is neither.
    const auto method = static_cast<Method>(code & 3);
    // The system buffer: most requests are a few words, which need no
    // allocation of their own. Under the address sanitizer every one is on
    // the heap, where a driver writing past it is caught.
    alignas(16) std::uint8_t small[kSanitizedBuild ? 1 : 256];
    std::vector<std::uint8_t> large;
    std::uint8_t* system = nullptr;
    // The user's buffers must lie in the process's memory before anything is
    // copied from or to them.
    auto userRange = [&](void* b, std::uint32_t len) {
        // A zero length passes even with a null pointer.
        return len == 0 || (b && p->mapped(reinterpret_cast<std::uintptr_t>(b), len));
    };
    // One buffer for both ways (as callers mostly pass): one look covers both.
    const bool oneBuffer = method == kMethodBuffered && input == output;
    if (method != kMethodNeither) {
        // Both buffers, for their full lengths, before anything is allocated
        // or copied: a refused request costs no memory, however long the
        // lengths it names.
        if (!userRange(input, oneBuffer ? std::max(inputLength, outputLength) : inputLength) ||
            (!oneBuffer && !userRange(output, outputLength)))
            return finish(kAccessViolation);
        // Buffered requests carry both ways in one buffer, so it takes the larger length: input 8
        // and output 300 exceed the 256-byte array and go on the heap, while input 8 and output 16
        // use the array with 16 bytes zeroed. Direct methods carry only input here.
        std::uint32_t systemLength = method == kMethodBuffered ? std::max(inputLength, outputLength) : inputLength;
        if (kSanitizedBuild || systemLength > sizeof small) {
            large.assign(systemLength, 0);
            system = large.data();
        } else if (systemLength) {
            std::memset(small, 0, systemLength);
            system = small;
        }
        // Looked at again as it is copied: another thread of the caller may
        // have freed it since.
        if (!p->copyIn(system, input, inputLength)) return finish(kAccessViolation);
        irp->systemBuffer = system;
    } else {
        // Method neither hands the driver the caller's raw pointers; nothing here checks or copies
        // them.
        loc.type3InputBuffer = input;
        irp->userBuffer = output;
    }
    // The output of the direct methods is described by an MDL and its pages locked for the
    // request; the last argument is true only for out-direct.
    if ((method == kMethodInDirect || method == kMethodOutDirect) && outputLength) {
        irp->mdl = allocateMdl(output, outputLength);
        if (!irp->mdl) return finish(kInsufficientResources);
        Status st = probeAndLockPages(irp->mdl, AccessMode::User, method == kMethodOutDirect);
        if (st != kSuccess) {
            freeMdl(irp->mdl);
            return finish(st);
        }
    }
    {
        std::lock_guard lock(s.mutex);
        // Entered only now, when buffers are ready, so a cancel can reach the request only once it
        // is about to go down.
        file->inFlight.push_back(irp);
    }
    // Blocks until the request is completed all the way up: a request the driver holds pending
    // keeps this thread waiting until it completes or is cancelled.
    Status st = sendAndWait(file->device, irp.get());
    std::size_t information = irp->information;
    // The reply goes back only into what is still the caller's: the range
    // was checked before the request went down, but the caller may have
    // freed it while the driver worked, and its addresses may be another
    // client's by now. Then the request fails instead, as a copy to a user
    // buffer that faults does.
    if (method == kMethodBuffered && output && information &&
        !p->copyOut(output, system, std::min<std::size_t>(information, outputLength))) {
        st = kAccessViolation;
        information = 0;
    }
    if (irp->mdl) {
        unlockPages(irp->mdl);
        freeMdl(irp->mdl);
    }
    // The caller gets the driver's information, or zero when copying the reply back failed.
    if (returned) *returned = static_cast<std::uint32_t>(information);
    return finish(st);
}

// ---------------------------------------------------------------------------
// PnP harness.

namespace pnp {
namespace {

using BusExtension = IoState::BusExtension;

BusExtension* busExtension(DeviceObject* device) {
    std::lock_guard lock(io().mutex);
    return io().busExtensions.at(device).get();
}

// The bottom of every reported stack: it logs the major and minor, succeeds PnP and power, answers
// anything else with kNotSupported, and completes at once.
Status busDispatch(DeviceObject* device, Irp* irp) {
    auto* ext = busExtension(device);
    StackLocation& loc = irp->currentLocation();
    {
        std::lock_guard lock(ext->mutex);
        ext->log.emplace_back(loc.major, loc.minor);
    }
    irp->status = loc.major == kMjPnp || loc.major == kMjPower ? kSuccess : kNotSupported;
    completeRequest(irp);
    return irp->status;
}

// Created once, on first use, under the lock.
DriverObject* busDriver() {
    auto& s = io();
    std::lock_guard lock(s.mutex);
    if (!s.busDriver) {
        s.busDriver = std::make_unique<DriverObject>();
        s.busDriver->name = "PCI";
        s.busDriver->dispatch[kMjPnp] = busDispatch;
        s.busDriver->dispatch[kMjPower] = busDispatch;
        s.busDriver->dispatch[kMjSystemControl] = busDispatch;
    }
    return s.busDriver.get();
}

}  // namespace

// The device keeps the default stackSize of 1 and no name, so it is reached only through the
// pointer returned here.
DeviceObject* reportDevice(std::vector<CmResource> raw, std::vector<CmResource> translated) {
    DriverObject* bus = busDriver();
    auto d = std::make_unique<DeviceObject>();
    d->driver = bus;
    d->rawResources = std::move(raw);
    d->translatedResources = std::move(translated);
    DeviceObject* out = d.get();
    std::lock_guard lock(io().mutex);
    io().busExtensions[out] = std::make_unique<BusExtension>();
    io().physicalDevices.push_back(std::move(d));
    return out;
}

Status addDevice(DriverObject* driver, DeviceObject* physicalDevice) {
    if (!driver->addDevice) return kNotSupported;
    return driver->addDevice(driver, physicalDevice);
}

// The top is found under the lock, since attach and detach change the links. For a start, the
// request points at the device's own resource lists rather than copies.
Status send(DeviceObject* physicalDevice, PnpMinor minor) {
    DeviceObject* top;
    {
        std::lock_guard lock(io().mutex);
        top = topOf(physicalDevice);
    }
    auto irp = newIrp(top);
    StackLocation& loc = irp->nextLocation();
    loc.major = kMjPnp;
    loc.minor = minor;
    if (minor == kMnStartDevice) {
        loc.allocatedResources = &physicalDevice->rawResources;
        loc.allocatedResourcesTranslated = &physicalDevice->translatedResources;
    }
    return sendAndWait(top, irp.get());
}

Status start(DeviceObject* physicalDevice) { return send(physicalDevice, kMnStartDevice); }

Status setSystemPower(DeviceObject* physicalDevice, std::uint32_t state) {
    DeviceObject* top;
    {
        std::lock_guard lock(io().mutex);
        top = topOf(physicalDevice);
    }
    auto irp = newIrp(top);
    StackLocation& loc = irp->nextLocation();
    loc.major = kMjPower;
    loc.minor = kMnSetPower;
    loc.powerType = PowerType::System;
    loc.powerState = state;
    return sendAndWait(top, irp.get());
}

// Returns a copy taken under the extension's lock, so the bus driver may keep logging meanwhile.
std::vector<std::pair<std::uint8_t, std::uint8_t>> busLog(DeviceObject* physicalDevice) {
    auto* ext = busExtension(physicalDevice);
    std::lock_guard lock(ext->mutex);
    return ext->log;
}

}  // namespace pnp

}  // namespace platform::kernel
