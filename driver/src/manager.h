// The steps every object manager shares: its allocation with the slot list
// and the lock (each failure traced under the manager's own function name
// and undone), and the clean-up of a closing client's objects.
#pragma once

#include <cstdint>
#include <type_traits>

#include "namespace.h"
#include "objects.h"
#include "varnholt/status.h"

namespace varnholt {

// Allocates a manager of type M with `count` slots and its lock; sets
// M::list, M::lock and M::count. `who` names the create function in the
// trace lines.
template <class M>
TMStatus managerAllocate(const char* who, std::uint32_t tag, std::uint32_t count, M** made) {
    auto* m = static_cast<M*>(objectAllocate(sizeof(M), tag));
    if (!m) {
        VARNHOLT_TRACE(kTraceFail, "tmman:%s:objectAllocate:FAIL\n", who);
        return statusObjectAllocFail;
    }
    m->list = objectlistCreate(count);
    if (!m->list) {
        VARNHOLT_TRACE(kTraceFail, "tmman:%s:objectlistCreate:FAIL\n", who);
        objectFree(m);
        return statusObjectListAllocFail;
    }
    if (!critsectCreate(&m->lock)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:%s:critsectCreate:FAIL\n", who);
        objectlistDestroy(m->list);
        objectFree(m);
        return statusCriticalSectionCreateFail;
    }
    m->count = count;
    *made = m;
    return statusSuccess;
}

// Frees a manager that managerAllocate made: its lock, its slot list and
// itself. Its objects must be gone (managerDestroy frees them first).
template <class M>
void managerFree(M* m) {
    critsectDestroy(m->lock);
    objectlistDestroy(m->list);
    objectFree(m);
}

// Frees every object still in the manager's list through `destroy`, then the
// manager (its unload or its core's tear-down: no client is left).
template <class Object, class M, class Destroy>
void managerDestroy(M* m, Destroy destroy) {
    for (std::uint32_t i = 0; i < m->count; ++i)
        if (auto* o = static_cast<Object*>(objectlistGetObject(m->list, i))) destroy(o);
    managerFree(m);
}

// Puts an object into (or takes it out of) slot `slot` of the manager's
// list under the manager's lock. Insert fails on a taken or missing slot.
template <class M>
bool listInsert(M* m, void* object, std::uint32_t slot) {
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    const bool inserted = objectlistInsert(m->list, object, slot) != 0;
    critsectLeave(m->lock, irql);
    return inserted;
}
template <class M>
void listDelete(M* m, std::uint32_t slot) {
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    objectlistDelete(m->list, slot);
    critsectLeave(m->lock, irql);
}

// Whether a client object's synchronisation is a user-mode event, the only
// kind a client may name (another would have the DPC set an event at an
// address the client chose); traced under `who` when not.
inline bool userEventOnly(const char* who, std::uint32_t syncKind) {
    if (syncKind == kSyncUserEvent) return true;
    VARNHOLT_TRACE(kTraceFail, "tmman:%s:syncobjCreate:FAIL\n", who);
    return false;
}

// The first steps of a client object's create: the object, with its manager
// and creator, and its name-space entry, which gives its slot. A failure is
// traced under `who` and leaves nothing behind.
template <class O, class M>
TMStatus namedObjectCreate(const char* who, M* m, std::uint32_t tag, Client process, std::uint32_t space,
                           const char* name, O** made) {
    auto* o = static_cast<O*>(objectAllocate(sizeof(O), tag));
    if (!o) return statusObjectAllocFail;
    o->manager = m;
    o->process = process;
    const TMStatus st = namespaceCreate(m->names, space, name, &o->index, &o->name);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:%s:namespaceCreate:FAIL[%x]\n", who, st);
        objectFree(o);
        return st;
    }
    *made = o;
    return statusSuccess;
}

// The first steps of an object a client waits on (an event, a message):
// namedObjectCreate, then its user-mode event. A failure is traced under
// `who` and leaves nothing behind; syncedObjectAbandon undoes a success.
template <class O, class M>
TMStatus syncedObjectCreate(const char* who, M* m, std::uint32_t tag, Client process, std::uint32_t space,
                            const char* name, std::uint32_t syncHandle, O** made) {
    O* o = nullptr;
    const TMStatus st = namedObjectCreate(who, m, tag, process, space, name, &o);
    if (st != statusSuccess) return st;
    if (!syncobjCreate(kSyncUserEvent, syncHandle, nullptr, &o->sync)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:%s:syncobjCreate:FAIL\n", who);
        namespaceDestroy(o->name);
        objectFree(o);
        return statusSyncObjectFail;
    }
    *made = o;
    return statusSuccess;
}
template <class O>
void syncedObjectAbandon(O* o) {
    syncobjDestroy(o->sync);
    namespaceDestroy(o->name);
    objectFree(o);
}

// The last steps: the object into its slot and a handle for its creator.
// The handle, or 0 with *failure set (the slot given back; the caller undoes
// the rest). A failed insert is traced as `insertFailTrace` when given.
template <class O, class M>
std::uint32_t objectPublish(M* m, O* o, std::uint32_t tag, const char* insertFailTrace, TMStatus* failure) {
    const bool inserted = listInsert(m, o, o->index);
    const std::uint32_t h = inserted ? handleCreate(o, tag, o->process, HandleRights::Full) : 0;
    if (!h) {
        if (inserted) listDelete(m, o->index);
        else if (insertFailTrace) VARNHOLT_TRACE(kTraceFail, "%s", insertFailTrace);
        *failure = inserted ? statusObjectAllocFail : statusObjectInsertFail;
    }
    return h;
}

// A client's destroy through its handle: the object, taken with every handle
// that names it, goes through `destroy`, whose status (when it gives one) is
// the call's.
template <class O, class Destroy>
TMStatus destroyByHandle(std::uint32_t handle, std::uint32_t tag, Client process, Destroy destroy) {
    auto* o = static_cast<O*>(handleTake(handle, tag, process));
    if (!o) return statusInvalidHandle;
    if constexpr (std::is_void_v<decltype(destroy(o))>) {
        destroy(o);
        return statusSuccess;
    } else {
        return destroy(o);
    }
}

// Destroys every object of the manager that `process` created. Each is
// taken under the lock, unless a destroy of the client's took it first, and
// destroyed outside it once a lookup of the client's own still under way
// has ended.
template <class Object, class M, class Destroy>
void destroyClientObjects(M* m, Client process, Destroy destroy) {
    for (std::uint32_t i = 0; i < m->count; ++i) {
        k::Irql irql;
        critsectEnter(m->lock, &irql);
        auto* o = static_cast<Object*>(objectlistGetObject(m->list, i));
        const bool mine = o && o->process == process && handleClaim(o);
        critsectLeave(m->lock, irql);
        if (mine) {
            handleRundown(o);
            destroy(o);
        }
    }
}

}  // namespace varnholt
