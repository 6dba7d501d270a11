// The steps every object manager shares: its allocation with the slot list
// and the lock (each failure traced under the manager's own function name
// and undone), and the clean-up of a closing client's objects.
#pragma once

#include <cstdint>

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
