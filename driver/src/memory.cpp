/*
 * Hands out pieces of a DSP's MemoryBlock as named shared memories, using a first-fit allocator
 * whose piece list lives in driver memory. memoryCreate rounds the length up to 4 bytes and
 * reserves the slot that its name-space entry gives. It then takes the first free piece that fits,
 * splitting off the rest when that is large enough, and publishes the data offset and length into
 * that slot of MemoryShared. memoryOpen finds the slot again by name and reads those words back.
 * destroyObject, used by memoryDestroy and by the per-client clean-up, returns a piece and merges
 * it with free neighbours. The manager's lock guards the piece list, the available count and the
 * slot list together, and every piece costs 16 header bytes besides its data.
 */
#include "memory.h"
#include "manager.h"

#include <cstring>

namespace varnholt {

namespace {

// Publishes one slot of MemoryShared: 8 bytes per slot, with word 0 the data offset in MemoryBlock
// and word 1 the length, each written through halSharedWrite. Slot 3, for example, starts at
// shared + 24. The pair 0, 0 is what a slot holds when it has no memory.
void writeShared(MemoryManager* m, std::uint32_t index, std::uint32_t offset, std::uint32_t length) {
    auto* w = reinterpret_cast<volatile std::uint32_t*>(m->shared + 8 * index);
    halSharedWrite(m->hal, &w[0], offset);
    halSharedWrite(m->hal, &w[1], length);
}

// Sets only header and length on the new driver-side record; allocated and the links are left to
// the caller.
MemoryPiece* newPiece(std::uint32_t header, std::uint32_t length) {
    auto* p = static_cast<MemoryPiece*>(memAllocate(sizeof(MemoryPiece)));
    if (!p) return nullptr;
    p->header = header;
    p->length = length;
    return p;
}

// Traces under bit 8 the neighbours' header offsets (0 where there is no neighbour), the piece's
// own header, its length and its allocated flag; m plays no part.
void traceBlock(const char* what, MemoryManager* m, MemoryPiece* p) {
    VARNHOLT_TRACE(1u << 8, "tmman:%s:P[%x]:B[%x]:N[%x]:L[%x]:A[%x]\n", what, p->previous ? p->previous->header : 0,
                   p->header, p->next ? p->next->header : 0, p->length, p->allocated ? 1u : 0u);
    (void)m;
}

// Gives the piece back and merges it with free neighbours; under the lock.
void releasePiece(MemoryManager* m, MemoryPiece* p) {
    // available is the sum of the data lengths of the free pieces, so a release adds this piece's
    // length, and each merge below also frees one 16-byte header gap.
    p->allocated = false;
    m->available += p->length;
    // Merging into the previous piece first and then moving p onto it lets the next check join all
    // three pieces. Example: free 0x20, released 0x10 and free 0x30 become one piece of 0x20 +
    // 0x10 + 0x10 + 0x30 + 0x10 = 0x80 bytes.
    if (p->previous && !p->previous->allocated) {
        MemoryPiece* prev = p->previous;
        prev->length += p->length + 16;
        m->available += 16;
        prev->next = p->next;
        if (p->next) p->next->previous = prev;
        memFree(p);
        p = prev;
    }
    if (p->next && !p->next->allocated) {
        MemoryPiece* next = p->next;
        p->length += next->length + 16;
        m->available += 16;
        p->next = next->next;
        if (next->next) next->next->previous = p;
        memFree(next);
    }
}

// Callers destroy the name and release the piece beforehand; this ends only the object itself.
void freeObject(MemoryObject* o) {
    handleReleaseObject(o);
    objectFree(o);
}

}  // namespace

// Repeats managerAllocate's steps by hand because the first free piece has to be made between the
// slot list and the lock. A failure of either is traced as the lock's, and everything made so far
// is undone. The whole block starts as one free piece at header offset 0: a memorySize of 0x1000
// gives a data length of 0xFF0, all of it available.
TMStatus memoryManagerCreate(std::uint32_t count, std::uint32_t memorySize, std::uint8_t* block,
                             std::uint8_t* shared, HalObject* hal, NameSpaceManager* names, MemoryManager** out) {
    auto* m = static_cast<MemoryManager*>(objectAllocate(sizeof(MemoryManager), kMemoryManagerTag));
    if (!m) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryManagerCreate:objectAllocate:FAIL\n");
        return statusObjectAllocFail;
    }
    m->list = objectlistCreate(count);
    if (!m->list) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryManagerCreate:objectlistCreate:FAIL\n");
        objectFree(m);
        return statusObjectListAllocFail;
    }
    m->head = newPiece(0, memorySize - 16);
    if (!m->head || !critsectCreate(&m->lock)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryManagerCreate:critsectCreate:FAIL\n");
        memFree(m->head);
        objectlistDestroy(m->list);
        objectFree(m);
        return statusCriticalSectionCreateFail;
    }
    m->count = count;
    m->memorySize = memorySize;
    m->block = block;
    m->shared = shared;
    m->hal = hal;
    m->names = names;
    m->available = memorySize - 16;
    // Clears every slot, so the DSP sees no memories until memoryCreate publishes one.
    for (std::uint32_t i = 0; i < count; ++i) writeShared(m, i, 0, 0);
    *out = m;
    return statusSuccess;
}

// Runs with no clients left and takes no lock. Objects are freed with their names, but their
// pieces are not released one by one, because the whole piece list is freed afterwards.
TMStatus memoryManagerDestroy(MemoryManager* m) {
    if (!objectValidate(m, kMemoryManagerTag)) return statusInvalidHandle;
    for (std::uint32_t i = 0; i < m->count; ++i)
        if (auto* o = static_cast<MemoryObject*>(objectlistGetObject(m->list, i))) {
            namespaceDestroy(o->name);
            freeObject(o);
        }
    for (MemoryPiece* p = m->head; p;) {
        MemoryPiece* next = p->next;
        memFree(p);
        p = next;
    }
    managerFree(m);
    return statusSuccess;
}

// Rebuilds MemoryShared from the driver's own records: every slot is cleared first, then each live
// object's offset and length is written back. Holding the lock across both passes keeps creates
// and destroys from changing the list in between.
TMStatus memoryManagerReset(MemoryManager* m) {
    if (!objectValidate(m, kMemoryManagerTag)) return statusInvalidHandle;
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    for (std::uint32_t i = 0; i < m->count; ++i) writeShared(m, i, 0, 0);
    for (std::uint32_t i = 0; i < m->count; ++i)
        if (auto* o = static_cast<MemoryObject*>(objectlistGetObject(m->list, i)))
            writeShared(m, i, o->offset, o->length);
    critsectLeave(m->lock, irql);
    return statusSuccess;
}

TMStatus memoryCreate(MemoryManager* m, Client process, const char* name, std::uint32_t length,
                      void** kernelAddress, std::uint32_t* handle) {
    if (!objectValidate(m, kMemoryManagerTag)) return statusInvalidHandle;
    // Refused before rounding: rounding a length near 2^32 up would wrap it.
    if (length > m->memorySize) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryCreate:Length[%x] OUT OF MEMORY:FAIL\n", length);
        return statusOutOfMemory;
    }
    // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8 and 0 stays 0.
    const std::uint32_t size = (length + 3) & ~3u;
    // The count changes under the lock, with other clients' creates and destroys.
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    // This is only a snapshot for an early refusal; the count can change once the lock is dropped,
    // so the search below has the final say.
    const std::uint32_t available = m->available;
    critsectLeave(m->lock, irql);
    VARNHOLT_TRACE(1u << 8, "tmman:memoryCreate:ReqLen[%x]:AlignedSize[%x]:AvailLen[%x]\n", length, size,
                   available);
    // Asks for room for a header gap as well. Because available sums all free pieces, this can
    // pass while no single piece fits, a case the search handles.
    if (available < size + 16) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryCreate:Length[%x] OUT OF MEMORY:FAIL\n", length);
        return statusOutOfMemory;
    }
    auto* o = static_cast<MemoryObject*>(objectAllocate(sizeof(MemoryObject), kMemoryObjectTag));
    if (!o) return statusObjectAllocFail;
    std::uint32_t index;
    // The name-space entry fixes the index, which serves as both the slot-list slot and the
    // MemoryShared slot.
    TMStatus st = namespaceCreate(m->names, constNameSpaceMemory, name, &index, &o->name);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryCreate:namespaceCreate:FAIL[%x]\n", st);
        objectFree(o);
        return st;
    }
    // Reserving the slot before the search means a taken slot fails without touching any piece.
    if (!listInsert(m, o, index)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryCreate:objectlistInsert:FAIL\n");
        namespaceDestroy(o->name);
        objectFree(o);
        return statusObjectInsertFail;
    }
    // A split needs a second piece record; taken before the lock.
    MemoryPiece* spare = newPiece(0, 0);
    MemoryPiece* taken = nullptr;
    critsectEnter(m->lock, &irql);
    // First fit: the first free piece whose length is at least size.
    for (MemoryPiece* p = m->head; p; p = p->next) {
        if (p->allocated || p->length < size) continue;
        // Splits only when the rest would keep more than 16 data bytes after its own header.
        // Otherwise, or when the spare record could not be allocated, the whole piece is handed
        // out. Example: for a free piece at header 0 of length 0xFF0 and a size of 0xC, the rest
        // gets header 0x1C and length 0xFF0 - 0xC - 0x10 = 0xFD4, and available drops by 0x1C.
        if (p->length > size + 32 && spare) {
            MemoryPiece* rest = spare;
            spare = nullptr;
            rest->header = p->data() + size;
            rest->length = p->length - size - 16;
            rest->allocated = false;
            rest->previous = p;
            rest->next = p->next;
            if (p->next) p->next->previous = rest;
            p->next = rest;
            p->length = size;
            m->available -= size + 16;
        } else {
            // Unsplit, the whole length leaves available, which matches what releasePiece gives
            // back later.
            m->available -= p->length;
        }
        p->allocated = true;
        taken = p;
        break;
    }
    // The published and recorded length is size, even when the piece taken is longer.
    if (taken) {
        o->manager = m;
        o->index = index;
        o->process = process;
        o->piece = taken;
        o->offset = taken->data();
        o->length = size;
        o->kernel = m->block + taken->data();
        // Published to MemoryShared while still under the lock, before any handle exists.
        writeShared(m, index, o->offset, size);
        traceBlock("memoryCreate:Block", m, taken);
    } else {
        // No piece fit: the slot reserved earlier is given back under this same hold of the lock.
        objectlistDelete(m->list, index);
    }
    critsectLeave(m->lock, irql);
    // Frees the spare record when no split used it.
    memFree(spare);
    if (!taken) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryCreate:Length[%x] OUT OF MEMORY:FAIL\n", length);
        namespaceDestroy(o->name);
        objectFree(o);
        return statusOutOfMemory;
    }
    const std::uint32_t h = handleCreate(o, kMemoryObjectTag, process, HandleRights::Full);
    // Undoes the piece and the slot in one hold of the lock, so no other create or destroy sees
    // one without the other.
    if (!h) {
        k::Irql again;
        critsectEnter(m->lock, &again);
        releasePiece(m, taken);
        objectlistDelete(m->list, index);
        critsectLeave(m->lock, again);
        namespaceDestroy(o->name);
        objectFree(o);
        return statusObjectAllocFail;
    }
    *kernelAddress = o->kernel;
    *handle = h;
    return statusSuccess;
}

namespace {
// Checks under the lock that the object's piece still starts at its recorded offset and is still
// allocated. The piece is released and the slot freed in one hold of the lock, and the name and
// object are freed outside it.
TMStatus destroyObject(MemoryObject* o) {
    MemoryManager* m = o->manager;
    MemoryPiece* p = o->piece;
    // The pieces and their neighbours are read under the lock: another
    // client's release merges them.
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    if (!p || p->data() != o->offset) {
        critsectLeave(m->lock, irql);
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryDestroy:Block[%x] INVALID BLOCK:FAIL\n", o->offset);
        return statusInvalidHandle;
    }
    if (!p->allocated) {
        critsectLeave(m->lock, irql);
        VARNHOLT_TRACE(kTraceFail, "tmman:memroyDestroy:Block[%x] NOT ALLOCATED:FAIL\n", o->offset);
        return statusInvalidHandle;
    }
    traceBlock("memoryDestroy", m, p);
    releasePiece(m, p);
    objectlistDelete(m->list, o->index);
    critsectLeave(m->lock, irql);
    namespaceDestroy(o->name);
    freeObject(o);
    return statusSuccess;
}
}  // namespace

// destroyByHandle takes the handle, together with every handle that names the object, and returns
// destroyObject's status.
TMStatus memoryDestroy(std::uint32_t handle, Client process) {
    return destroyByHandle<MemoryObject>(handle, kMemoryObjectTag, process, destroyObject);
}

// First destroys the memories this client created, then drops the client's handles to this
// manager's memories that other clients created.
TMStatus memoryManagerDestroyMemoryByClient(MemoryManager* m, Client process) {
    if (!objectValidate(m, kMemoryManagerTag)) return statusInvalidHandle;
    destroyClientObjects<MemoryObject>(m, process, destroyObject);
    // The client's opens of memories that stay.
    handleReleaseByClient(
        process,
        [](void* object, void* manager) {
            auto* o = static_cast<MemoryObject*>(object);
            // The tag is checked first, so manager is read only from memory objects.
            return o->header.fourCC == kMemoryObjectTag && o->manager == manager;
        },
        m);
    return statusSuccess;
}

TMStatus memoryOpen(MemoryManager* m, Client process, const char* name, std::uint32_t* length,
                    std::uint32_t* offset, std::uint32_t* handle) {
    if (!objectValidate(m, kMemoryManagerTag)) return statusInvalidHandle;
    VARNHOLT_TRACE(kTraceInfo, "tmman:memoryOpenOnHost: ++> \n");
    std::uint32_t index;
    NameSpaceObject* nameObject;
    // m->count bounds the index that the name space may return.
    TMStatus st = namespaceOpen(m->names, constNameSpaceMemory, name, m->count, &index, &nameObject);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryCreate:namespaceOpen:FAIL[%x]\n", st);
        return st;
    }
    // The name can exist while its slot is empty: memoryCreate makes the name before inserting the
    // object and, on failure, frees the slot before the name.
    auto* o = static_cast<MemoryObject*>(objectlistGetObject(m->list, index));
    if (!o) {
        VARNHOLT_TRACE(kTraceFail, "tmman:memoryOpenOnHost:namespaceOpen\n");
        return statusInvalidHandle;
    }
    // As stored, in the DSP's byte order.
    const auto* w = reinterpret_cast<const std::uint32_t*>(m->shared + 8 * index);
    *offset = std::atomic_ref(*const_cast<std::uint32_t*>(&w[0])).load();
    *length = std::atomic_ref(*const_cast<std::uint32_t*>(&w[1])).load();
    // memoryCreate gives its creator a full-rights handle; opens get read-only ones.
    const std::uint32_t h = handleCreate(o, kMemoryObjectTag, process, HandleRights::ReadOnly);
    if (!h) return statusObjectAllocFail;
    *handle = h;
    VARNHOLT_TRACE(kTraceInfo, "tmman:memoryOpenOnHost: <-- \n");
    return statusSuccess;
}

// Returns what memoryCreate stored: MemoryBlock's kernel base plus the piece's data offset.
TMStatus memoryGetAddress(std::uint32_t handle, Client process, void** kernelAddress) {
    HandleUse<MemoryObject> o(handle, kMemoryObjectTag, process);
    if (!o) return statusInvalidHandle;
    *kernelAddress = o->kernel;
    return statusSuccess;
}

// Gives the HAL of the manager that owns the memory.
TMStatus memoryGetHal(std::uint32_t handle, Client process, HalObject** hal) {
    HandleUse<MemoryObject> o(handle, kMemoryObjectTag, process);
    if (!o) return statusInvalidHandle;
    *hal = o->manager->hal;
    return statusSuccess;
}

}  // namespace varnholt
