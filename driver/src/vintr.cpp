/*
 * Multiplexes the hardware layer's single interrupt into count numbered virtual interrupts, and
 * builds counted events on virtual interrupt 1. Each shared block holds two arrays of count 8-byte
 * pairs: host-to-DSP pairs first, then DSP-to-host pairs. The host raises an interrupt by
 * incrementing the first word of its pair and generating the hardware interrupt. vintrHandler,
 * installed as the hardware layer's deferred handler, compares each DSP-to-host request word with
 * its service word, copies the request word over and calls the registered handler outside the
 * lock. eventVIntrHandler does the same for events and signals the client's sync object. The
 * started/finished counters let the destroy functions wait for dispatcher runs already in
 * progress.
 */
#include "vintr.h"
#include "manager.h"

#include <cstring>
#include <new>
#include <thread>

namespace varnholt {

namespace {

// A volatile view of the 32-bit word at a byte offset, so that every read and write really reaches
// the memory the DSP also touches.
volatile std::uint32_t* word(std::uint8_t* shared, std::uint32_t offset) {
    return reinterpret_cast<volatile std::uint32_t*>(shared + offset);
}

// Pair i of the first (host-to-DSP) or second (DSP-to-host) array.
std::uint32_t pairOffset(std::uint32_t count, bool fromDsp, std::uint32_t i) {
    // Each pair is 8 bytes, and the DSP-to-host array starts after count pairs. Example: count 16,
    // fromDsp, i 2 gives 128 + 16 = 144.
    return (fromDsp ? 8 * count : 0) + 8 * i;
}

// Takes one snapshot of started, then yields until finished reaches it. Runs that begin after the
// snapshot are not waited for, so a steady stream of interrupts cannot keep this loop spinning.
void waitForDispatchers(VIntrManager* m) {
    const std::uint64_t seen = m->started.load();
    while (m->finished.load() < seen) std::this_thread::yield();
}

}  // namespace

// The counters are placement-constructed in the memory managerAllocate returns. The shared words
// are cleared before the handler is installed, so the first dispatch finds no stale counts.
TMStatus vintrManagerCreate(HalObject* hal, std::uint32_t count, std::uint8_t* shared, VIntrManager** out) {
    VIntrManager* m = nullptr;
    if (TMStatus st = managerAllocate("vintrManagerCreate", kVIntrManagerTag, count, &m); st != statusSuccess) return st;
    new (&m->started) std::atomic<std::uint64_t>(0);
    new (&m->finished) std::atomic<std::uint64_t>(0);
    m->shared = shared;
    m->hal = hal;
    vintrManagerReset(m);
    halInstallHandler(hal, vintrHandler, m);
    *out = m;
    return statusSuccess;
}

TMStatus vintrManagerDestroy(VIntrManager* m) {
    if (!objectValidate(m, kVIntrManagerTag)) return statusInvalidHandle;
    // The handler is removed first so that no new run starts; runs already started then finish
    // before the list and its objects are freed.
    halRemoveHandler(m->hal);
    waitForDispatchers(m);
    managerDestroy<void>(m, objectFree);
    return statusSuccess;
}

TMStatus vintrManagerReset(VIntrManager* m) {
    if (!objectValidate(m, kVIntrManagerTag)) return statusInvalidHandle;
    // Clears 16 bytes per virtual interrupt, the host-to-DSP pair and the DSP-to-host pair. With
    // count 8 that is offsets 0 to 124 in steps of 4.
    for (std::uint32_t at = 0; at < 16 * m->count; at += 4) halSharedWrite(m->hal, word(m->shared, at), 0);
    return statusSuccess;
}

TMStatus vintrCreate(VIntrManager* m, std::uint32_t number, VIntrHandler handler, void* context, VIntrObject** out) {
    if (!objectValidate(m, kVIntrManagerTag)) return statusInvalidHandle;
    // Refused here because vintrHandler calls the handler without a null check once the object is
    // listed.
    if (!handler) {
        VARNHOLT_TRACE(kTraceFail, "tmman:vintrCreate:NULL Handler:FAIL\n");
        return statusInvalidHandle;
    }
    auto* o = static_cast<VIntrObject*>(objectAllocate(sizeof(VIntrObject), kVIntrObjectTag));
    if (!o) {
        VARNHOLT_TRACE(kTraceFail, "tmman:vintrCreate:objectAllcoate:FAIL\n");
        return statusObjectAllocFail;
    }
    o->handler = handler;
    o->context = context;
    o->manager = m;
    o->number = number;
    // If the insert fails, the object was never listed, so it is freed here and *out is left
    // unchanged.
    const bool inserted = listInsert(m, o, number);
    if (!inserted) {
        VARNHOLT_TRACE(kTraceFail, "tmman:vintrCreate:objectlistInsert:FAIL\n");
        objectFree(o);
        return statusObjectInsertFail;
    }
    *out = o;
    return statusSuccess;
}

TMStatus vintrDestroy(VIntrObject* o) {
    if (!objectValidate(o, kVIntrObjectTag)) return statusInvalidHandle;
    VIntrManager* m = o->manager;
    // Dispatcher runs that start after this find null at this number and trace the fact instead of
    // calling the handler.
    listDelete(m, o->number);
    // Its handler runs without the lock: a dispatcher that took it finishes
    // before the object goes.
    waitForDispatchers(m);
    objectFree(o);
    return statusSuccess;
}

TMStatus vintrGenerateInterrupt(VIntrObject* o) {
    if (!objectValidate(o, kVIntrObjectTag)) return statusInvalidHandle;
    VIntrManager* m = o->manager;
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    // The read-modify-write of the host-to-DSP request word happens under the lock, so two
    // concurrent calls on the same number both count.
    auto* request = word(m->shared, pairOffset(m->count, false, o->number));
    halSharedWrite(m->hal, request, halSharedRead(m->hal, request) + 1);
    critsectLeave(m->lock, irql);
    // The hardware interrupt is raised after the lock is left, and its status is what the caller
    // gets.
    return halGenerateInterrupt(m->hal);
}

void vintrWaitForDispatchers(VIntrManager* manager) { waitForDispatchers(manager); }

void vintrHandler(void* context) {
    auto* m = static_cast<VIntrManager*>(context);
    // Counted on entry, so a destroy whose snapshot of started includes this run waits until it
    // ends.
    m->started.fetch_add(1);
    for (std::uint32_t i = 0; i < m->count; ++i) {
        k::Irql irql;
        critsectEnter(m->lock, &irql);
        // Null when no object holds number i, for example after vintrDestroy.
        auto* o = static_cast<VIntrObject*>(objectlistGetObject(m->list, i));
        auto* request = word(m->shared, pairOffset(m->count, true, i));
        auto* service = word(m->shared, pairOffset(m->count, true, i) + 4);
        // The counts come from the DSP: the service count catches up in one
        // step, however far ahead the request count is.
        const std::uint32_t r = halSharedRead(m->hal, request);
        const bool advanced = r != halSharedRead(m->hal, service);
        // Example: request 7 and service 4 make service 7, and the handler runs once, not three
        // times.
        if (advanced) halSharedWrite(m->hal, service, r);
        critsectLeave(m->lock, irql);
        if (!advanced) continue;
        // Called outside the lock, so the object may already be out of the list; this is why
        // vintrDestroy waits for this run before it frees the object.
        if (o) o->handler(o->context);
        else VARNHOLT_TRACE(kTraceFail, "tmman:vintrHandler:NO Handler:FAIL\n");
    }
    // Last step of the run: after it, waitForDispatchers no longer counts this run as pending.
    m->finished.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Events.

TMStatus eventManagerCreate(std::uint32_t count, VIntrManager* vintrManager, HalObject* hal, std::uint8_t* shared,
                            NameSpaceManager* names, EventManager** out) {
    EventManager* m = nullptr;
    if (TMStatus st = managerAllocate("eventManagerCreate", kEventManagerTag, count, &m); st != statusSuccess) return st;
    m->shared = shared;
    m->hal = hal;
    m->vintrManager = vintrManager;
    m->names = names;
    eventManagerReset(m);
    // Events use virtual interrupt 1, with the manager as the handler's context, so every DSP
    // signal for events arrives in eventVIntrHandler.
    TMStatus st = vintrCreate(vintrManager, 1, eventVIntrHandler, m, &m->vintr);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:eventManagerCreate:vintrCreate:FAIL[%x]\n", st);
        // On failure the manager is freed, and the vintr status is replaced by
        // statusEventManagerVIntrFail.
        managerFree(m);
        return statusEventManagerVIntrFail;
    }
    *out = m;
    return statusSuccess;
}

namespace {
void destroyEvent(EventObject* o) {
    EventManager* m = o->manager;
    // Out of the list under the lock: the DPC, which sets events only under
    // that lock, no longer finds it.
    listDelete(m, o->index);
    syncobjSignal(o->sync);  // wakes a client thread that waits on it
    syncobjDestroy(o->sync);
    namespaceDestroy(o->name);
    handleReleaseObject(o);
    objectFree(o);
}
}  // namespace

TMStatus eventManagerDestroy(EventManager* m) {
    if (!objectValidate(m, kEventManagerTag)) return statusInvalidHandle;
    // The vintr object goes first. vintrDestroy waits for running dispatchers, so no
    // eventVIntrHandler run is still active when the events are freed.
    vintrDestroy(m->vintr);
    managerDestroy<EventObject>(m, destroyEvent);
    return statusSuccess;
}

TMStatus eventManagerReset(EventManager* m) {
    if (!objectValidate(m, kEventManagerTag)) return statusInvalidHandle;
    // Same layout and clearing as vintrManagerReset: four words per event, offsets 0 up to 16 *
    // count - 4.
    for (std::uint32_t at = 0; at < 16 * m->count; at += 4) halSharedWrite(m->hal, word(m->shared, at), 0);
    return statusSuccess;
}

TMStatus eventManagerDestroyEventByClient(EventManager* m, Client process) {
    if (!objectValidate(m, kEventManagerTag)) return statusInvalidHandle;
    destroyClientObjects<EventObject>(m, process, destroyEvent);
    return statusSuccess;
}

TMStatus eventCreate(EventManager* m, Client process, const char* name, std::uint32_t syncHandle,
                     std::uint32_t syncKind, std::uint32_t* handle) {
    if (!objectValidate(m, kEventManagerTag)) return statusInvalidHandle;
    // userEventOnly checks syncKind before anything is created; when it refuses, the call returns
    // statusSyncObjectFail.
    if (!userEventOnly("eventCreate", syncKind)) return statusSyncObjectFail;
    EventObject* o = nullptr;
    TMStatus st =
        syncedObjectCreate("eventCreate", m, kEventObjectTag, process, constNameSpaceEvent, name, syncHandle, &o);
    if (st != statusSuccess) return st;
    // objectPublish returns 0 on failure and puts the reason in st; the half-built object is then
    // abandoned and that reason is returned.
    const std::uint32_t h = objectPublish(m, o, kEventObjectTag, nullptr, &st);
    if (!h) {
        syncedObjectAbandon(o);
        return st;
    }
    *handle = h;
    return statusSuccess;
}

TMStatus eventDestroy(std::uint32_t handle, Client process) {
    return destroyByHandle<EventObject>(handle, kEventObjectTag, process, destroyEvent);
}

TMStatus eventSignal(std::uint32_t handle, Client process) {
    HandleUse<EventObject> o(handle, kEventObjectTag, process);
    // HandleUse converts to false when the handle lookup for this tag and process fails.
    if (!o) return statusInvalidHandle;
    EventManager* m = o->manager;
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    // Increments the event's host-to-DSP signal word under the event lock, then raises virtual
    // interrupt 1 so the DSP side looks at it.
    auto* signal = word(m->shared, pairOffset(m->count, false, o->index));
    halSharedWrite(m->hal, signal, halSharedRead(m->hal, signal) + 1);
    critsectLeave(m->lock, irql);
    return vintrGenerateInterrupt(m->vintr);
}

void eventVIntrHandler(void* context) {
    auto* m = static_cast<EventManager*>(context);
    for (std::uint32_t i = 0; i < m->count; ++i) {
        k::Irql irql;
        critsectEnter(m->lock, &irql);
        auto* o = static_cast<EventObject*>(objectlistGetObject(m->list, i));
        auto* signal = word(m->shared, pairOffset(m->count, true, i));
        auto* ack = word(m->shared, pairOffset(m->count, true, i) + 4);
        // Acknowledged in one step, however far ahead the DSP's count is.
        const std::uint32_t s = halSharedRead(m->hal, signal);
        // Example: signal 5 and ack 3 make ack 5, and the sync object is signalled once. The
        // signal happens under the lock, which also guards destroyEvent's removal from the list.
        if (s != halSharedRead(m->hal, ack)) {
            halSharedWrite(m->hal, ack, s);
            if (o) syncobjSignal(o->sync);
        }
        critsectLeave(m->lock, irql);
    }
}

}  // namespace varnholt
