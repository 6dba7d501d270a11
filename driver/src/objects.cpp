/*
 * Provides fixed-size slot lists for the managers and one global handle table guarded by
 * handleMutex. A handle packs a slot and a generation, so a released slot's old handles no longer
 * match. handleLookup counts a use per object until handleUnuse. handleTake and handleClaim first
 * drop every handle to an object, so no new lookup can find it. A destroy then waits in
 * rundownLocked until the counted uses have ended.
 */
#include "objects.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace varnholt {

ObjectList* objectlistCreate(std::uint32_t count) {
    // In 64 bits: the trace names the size asked for, whatever its width.
    const std::uint64_t size = sizeof(ObjectList) + std::uint64_t(sizeof(void*)) * count;
    void* raw = nullptr;
    // Where size_t is narrower than 64 bits, a size beyond SIZE_MAX gets no allocation and takes
    // the failure path.
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
        if (size <= SIZE_MAX) raw = memAllocate(static_cast<std::size_t>(size));
    } else {
        raw = memAllocate(static_cast<std::size_t>(size));
    }
    auto* list = static_cast<ObjectList*>(raw);
    if (!list) {
        VARNHOLT_TRACE(kTraceFail, "tmman:objectlistCreate:memAllocate:Size[%llx]:FAIL\n",
                       static_cast<unsigned long long>(size));
        return nullptr;
    }
    list->count = count;
    list->freeCount = count;
    // The slot array sits in the same block right after the header, so one memFree releases both.
    list->slots = reinterpret_cast<void**>(list + 1);
    return list;
}

void objectlistDestroy(ObjectList* list) { memFree(list); }

void* objectlistGetObject(ObjectList* list, std::uint32_t slot) {
    return slot < list->count ? list->slots[slot] : nullptr;
}

void objectlistDelete(ObjectList* list, std::uint32_t slot) {
    // Deleting an empty slot changes nothing, so freeCount is never raised twice for one slot.
    if (slot >= list->count || !list->slots[slot]) return;
    list->slots[slot] = nullptr;
    ++list->freeCount;
}

int objectlistInsert(ObjectList* list, void* object, std::uint32_t slot) {
    if (slot >= list->count) {
        VARNHOLT_TRACE(kTraceFail, "tmman:objectlistInsert:Number[%x]:OUT OF RANGE:FAIL\n", slot);
        return 0;
    }
    if (list->freeCount == 0) {
        VARNHOLT_TRACE(kTraceFail, "tmman:objectlistInsert:Number[%x]:NO MORE FREE SLOTS:FAIL\n", slot);
        return 0;
    }
    if (list->slots[slot]) {
        VARNHOLT_TRACE(kTraceFail, "tmman:objectlistInsert:Number[%x]:INVALID:FAIL\n", slot);
        return 0;
    }
    list->slots[slot] = object;
    --list->freeCount;
    return 1;
}

// ---------------------------------------------------------------------------
// Handles: bits 0-15 the slot + 1, bits 16-31 the slot's generation.

namespace {
struct HandleEntry {
    void* object = nullptr;
    std::uint32_t fourCC = 0;
    Client creator = nullptr;
    HandleRights rights = HandleRights::Full;
    // Generation starts at 1 and skips 0 when it wraps in releaseEntry.
    std::uint16_t generation = 1;
};
std::mutex handleMutex;
std::vector<HandleEntry> handleTable;
// Freed slots, the lowest taken first.
std::set<std::uint32_t> freeHandleSlots;
// Lookups under way per object, and the destroys waiting for them to end.
// Every request makes and ends one: a flat list (a few objects are in use at
// a time) that allocates nothing once it has grown.
struct Use {
    void* object;
    int count;
};
std::vector<Use> uses;
std::condition_variable usesEnded;

Use* useOf(void* object) {
    for (Use& u : uses)
        if (u.object == object) return &u;
    return nullptr;
}

void rundownLocked(std::unique_lock<std::mutex>& lock, void* object) {
    usesEnded.wait(lock, [&] { return !useOf(object); });
}

void releaseEntry(std::size_t i) {
    HandleEntry& e = handleTable[i];
    e.object = nullptr;
    // A new generation makes every earlier handle for this slot stale; after 65535 releases it
    // wraps back to 1.
    if (++e.generation == 0) e.generation = 1;
    freeHandleSlots.insert(static_cast<std::uint32_t>(i));
}

// Releases every handle naming the object; whether there was one. Under the
// handle lock.
bool releaseObjectLocked(void* object) {
    bool found = false;
    for (std::size_t i = 0; i < handleTable.size(); ++i)
        if (handleTable[i].object == object) {
            releaseEntry(i);
            found = true;
        }
    return found;
}

HandleEntry* entryOf(std::uint32_t handle) {
    // Example: handle 0x00030005 names slot 4 at generation 3 and finds nothing once slot 4 is
    // released, since the slot then carries generation 4.
    const std::uint32_t slot = (handle & 0xFFFF);
    if (slot == 0 || slot > handleTable.size()) return nullptr;
    HandleEntry& e = handleTable[slot - 1];
    if (!e.object || e.generation != (handle >> 16)) return nullptr;
    return &e;
}
}  // namespace

std::uint32_t handleCreate(void* object, std::uint32_t fourCC, Client creator, HandleRights rights) {
    std::lock_guard lock(handleMutex);
    std::uint32_t slot;
    if (!freeHandleSlots.empty()) {
        slot = *freeHandleSlots.begin();
        freeHandleSlots.erase(freeHandleSlots.begin());
    } else {
        // The cap keeps slot + 1 within the low 16 bits; slot + 1 is never 0, so 0 can signal a
        // full table.
        if (handleTable.size() >= kMaxHandles) return 0;
        handleTable.emplace_back();
        slot = static_cast<std::uint32_t>(handleTable.size() - 1);
    }
    HandleEntry& e = handleTable[slot];
    e.object = object;
    e.fourCC = fourCC;
    e.creator = creator;
    e.rights = rights;
    return std::uint32_t(e.generation) << 16 | (slot + 1);
}

void* handleLookup(std::uint32_t handle, std::uint32_t fourCC, Client caller, bool toDestroy) {
    std::lock_guard lock(handleMutex);
    HandleEntry* e = entryOf(handle);
    if (!e || e->fourCC != fourCC || e->creator != caller) return nullptr;
    if (toDestroy && e->rights != HandleRights::Full) return nullptr;
    void* object = e->object;
    if (!objectValidate(object, fourCC)) return nullptr;
    // The counted use makes a destroy wait in rundownLocked until handleUnuse ends it.
    if (Use* u = useOf(object))
        ++u->count;
    else
        uses.push_back({object, 1});
    return object;
}

void handleUnuse(void* object) {
    std::lock_guard lock(handleMutex);
    Use* u = useOf(object);
    if (!u) return;
    if (--u->count == 0) {
        *u = uses.back();
        uses.pop_back();
        usesEnded.notify_all();
    }
}

void handleRundown(void* object) {
    std::unique_lock lock(handleMutex);
    rundownLocked(lock, object);
}

void* handleTake(std::uint32_t handle, std::uint32_t fourCC, Client caller) {
    std::unique_lock lock(handleMutex);
    HandleEntry* e = entryOf(handle);
    if (!e || e->fourCC != fourCC || e->creator != caller || e->rights != HandleRights::Full) return nullptr;
    void* object = e->object;
    if (!objectValidate(object, fourCC)) return nullptr;
    // The handles go before the wait, so new lookups fail at entryOf and the wait covers only uses
    // already counted. A second take of the same handle finds it released and gets null.
    releaseObjectLocked(object);
    rundownLocked(lock, object);
    return object;
}

bool handleClaim(void* object) {
    std::lock_guard lock(handleMutex);
    return releaseObjectLocked(object);
}

void handleReleaseByClient(Client client, bool (*owns)(void* object, void* context), void* context) {
    std::lock_guard lock(handleMutex);
    for (std::size_t i = 0; i < handleTable.size(); ++i) {
        HandleEntry& e = handleTable[i];
        // owns runs with handleMutex held, and that mutex is not recursive, so owns must not call
        // any handle function.
        if (e.object && e.creator == client && owns(e.object, context)) releaseEntry(i);
    }
}

void handleRelease(std::uint32_t handle) {
    std::lock_guard lock(handleMutex);
    if (entryOf(handle)) releaseEntry((handle & 0xFFFF) - 1);
}

void handleReleaseObject(void* object) {
    std::lock_guard lock(handleMutex);
    releaseObjectLocked(object);
}

std::size_t handleCount() {
    std::lock_guard lock(handleMutex);
    // The count of live handles: slots ever made minus those waiting in the free set.
    return handleTable.size() - freeHandleSlots.size();
}

}  // namespace varnholt
