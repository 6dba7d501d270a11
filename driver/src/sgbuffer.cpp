#include "sgbuffer.h"
#include "manager.h"

#include <cstdio>
#include <cstring>

namespace varnholt {

namespace {

void writeTable(SGBufferObject* o) {
    HalObject* hal = o->manager->hal;
    auto* w = reinterpret_cast<volatile std::uint32_t*>(o->sharedTable);
    halSharedWrite(hal, &w[0], o->entryCount);
    halSharedWrite(hal, &w[1], o->size);
    VARNHOLT_TRACE(kTraceFail, "tmman:sgbufferCreate:EntryCount[%x]:BufferSize[%x]\n", o->entryCount, o->size);
    for (std::uint32_t i = 0; i < o->entryCount; ++i) {
        halSharedWrite(hal, &w[2 + 2 * i], o->table[i].physical);
        halSharedWrite(hal, &w[3 + 2 * i], o->table[i].length);
        VARNHOLT_TRACE(kTraceFail, "tmman:sgbufferCreate:Entry[%x]:PhysicalAddress[%x]:RunLength[%x]\n", i,
                       o->table[i].physical, o->table[i].length);
    }
}

// Undoes a buffer; each part only when made. It leaves the list first, so
// that a reset writing the tables no longer finds it.
void undo(SGBufferObject* o) {
    SGBufferManager* m = o->manager;
    if (o->name) {
        listDelete(m, o->index);
    }
    if (o->memoryHandle) memoryDestroy(o->memoryHandle, nullptr);
    if (o->record) pagetableDestroy(o->record);
    memFree(o->table);
    if (o->name) namespaceDestroy(o->name);
    handleReleaseObject(o);
    objectFree(o);
}

}  // namespace

TMStatus sgbufferManagerCreate(std::uint32_t count, HalObject* hal, MemoryManager* memory, NameSpaceManager* names,
                               SGBufferManager** out) {
    SGBufferManager* m = nullptr;
    if (TMStatus st = managerAllocate("sgbufferManagerCreate", kSGBufferManagerTag, count, &m); st != statusSuccess) return st;
    m->hal = hal;
    m->memory = memory;
    m->names = names;
    *out = m;
    return statusSuccess;
}

TMStatus sgbufferManagerDestroy(SGBufferManager* m) {
    if (!objectValidate(m, kSGBufferManagerTag)) return statusInvalidHandle;
    managerDestroy<SGBufferObject>(m, undo);
    return statusSuccess;
}

TMStatus sgbufferManagerReset(SGBufferManager* m) {
    if (!objectValidate(m, kSGBufferManagerTag)) return statusInvalidHandle;
    // Under the lock: a buffer being destroyed leaves the list before its
    // table goes.
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    for (std::uint32_t i = 0; i < m->count; ++i)
        if (auto* o = static_cast<SGBufferObject*>(objectlistGetObject(m->list, i)); o && o->sharedTable)
            writeTable(o);
    critsectLeave(m->lock, irql);
    return statusSuccess;
}

TMStatus sgbufferManagerDestroySGBufferByClient(SGBufferManager* m, Client process) {
    if (!objectValidate(m, kSGBufferManagerTag)) return statusInvalidHandle;
    destroyClientObjects<SGBufferObject>(m, process, undo);
    return statusSuccess;
}

TMStatus sgbufferCreate(SGBufferManager* m, Client process, const char* name, std::uintptr_t address,
                        std::uint32_t size, std::uint32_t /*flags*/, std::uint32_t* handle) {
    if (!objectValidate(m, kSGBufferManagerTag)) return statusInvalidHandle;
    // The table's memory is named "5\name": a composed name that does not fit
    // is refused, never cut (a cut name could be another buffer's).
    char tableName[kNameLength + 1];
    if (!composeName("sgbufferCreate", constNameSpaceSGBuffer, name, tableName)) return statusNameSpaceNameInvalid;
    SGBufferObject* o = nullptr;
    TMStatus st = namedObjectCreate("sgbufferCreate", m, kSGBufferObjectTag, process, constNameSpaceSGBuffer, name, &o);
    if (st != statusSuccess) return st;
    o->size = size;
    const bool inserted = listInsert(m, o, o->index);
    if (!inserted) {
        namespaceDestroy(o->name);
        o->name = nullptr;
        undo(o);
        return statusObjectInsertFail;
    }
    o->tableBytes = pagetableGetSize(address, size);
    if (o->tableBytes == 0) {
        VARNHOLT_TRACE(kTraceFail, "tmman:sgbufferCreate:pagetableGetSize:FAIL\n");
        undo(o);
        return statusSGBufferSizeFail;
    }
    o->table = static_cast<PageTableEntry*>(memAllocate(o->tableBytes));
    if (!o->table) {
        VARNHOLT_TRACE(kTraceFail, "tmman:sgbufferCreate:memAlloc:FAIL\n");
        undo(o);
        return statusSGBufferAllocFail;
    }
    if (!pagetableCreate(address, size, o->table, o->tableBytes, m->hal, &o->entryCount, &o->record)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:sgbufferCreate:pagetableCreate:FAIL\n");
        o->record = nullptr;
        undo(o);
        return statusSGBufferPageTableFail;
    }
    void* kernel;
    // The table's memory belongs to the buffer, not to the client: only the
    // buffer's own destroy removes it.
    st = memoryCreate(m->memory, nullptr, tableName, 8 * o->entryCount + 8, &kernel, &o->memoryHandle);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:sgbufferCreate:memoryCreate:FAIL[%x]\n", st);
        o->memoryHandle = 0;
        undo(o);
        return st;
    }
    // The buffer sits in the list from its first step on: a reset skips it
    // until its table exists.
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    o->sharedTable = static_cast<std::uint8_t*>(kernel);
    writeTable(o);
    critsectLeave(m->lock, irql);
    *handle = handleCreate(o, kSGBufferObjectTag, process, HandleRights::Full);
    if (!*handle) {
        undo(o);
        return statusObjectAllocFail;
    }
    return statusSuccess;
}

TMStatus sgbufferDestroy(std::uint32_t handle, Client process) {
    return destroyByHandle<SGBufferObject>(handle, kSGBufferObjectTag, process, undo);
}

}  // namespace varnholt
