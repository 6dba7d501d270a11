/*
 * Keeps a table of named objects in two places at once: a host object list that owns each
 * NameSpaceObject, and a shared array of 24-byte entries (type word, per-type index word, 16-byte
 * name) that the DSP program also reads and writes. namespaceCreate and namespaceDestroy change
 * both under the manager's lock, writing shared words through the HAL. namespaceOpen searches only
 * the shared entries, so it also finds names the other side wrote. A type of 0 marks an entry as
 * empty.
 */
#include "namespace.h"
#include "manager.h"

#include <cstring>
#include <new>

namespace varnholt {

namespace {

// Entry `slot` starts slot * 24 bytes into the shared array; callers keep slot below the manager's
// count.
std::uint8_t* entry(NameSpaceManager* m, std::uint32_t slot) { return m->shared + slot * kNameSpaceEntrySize; }

std::uint32_t entryWord(NameSpaceManager* m, std::uint32_t slot, int word) {
    return halSharedRead(m->hal, reinterpret_cast<volatile std::uint32_t*>(entry(m, slot) + 4 * word));
}

// The name bytes go in first, then the index, and the type last, so by the time an entry reads as
// used its name and index are already written. A null name leaves the name bytes as they are, as
// when an entry is cleared to type 0.
void writeEntry(NameSpaceManager* m, std::uint32_t slot, std::uint32_t type, std::uint32_t index, const char* name) {
    std::uint8_t* e = entry(m, slot);
    if (name) {
        // All 16 bytes are zeroed because names are compared over all 16 and the copy does not
        // carry the NUL; a nameValid name copies at most 15 bytes.
        std::memset(e + 8, 0, kNameLength);
        std::memcpy(e + 8, name, std::strlen(name));
    }
    halSharedWrite(m->hal, reinterpret_cast<volatile std::uint32_t*>(e + 4), index);
    halSharedWrite(m->hal, reinterpret_cast<volatile std::uint32_t*>(e), type);
}

// A name in an entry, whoever wrote it, read within its 16 bytes.
void entryName(NameSpaceManager* m, std::uint32_t slot, char out[kNameLength + 1]) {
    std::memcpy(out, entry(m, slot) + 8, kNameLength);
    out[kNameLength] = 0;
}

}  // namespace

bool nameValid(const char* name) { return name && ::strnlen(name, kNameLength) < kNameLength; }

bool composeName(const char* who, std::uint32_t space, const char* name, char (&out)[kNameLength + 1]) {
    // snprintf returns the full length, so a long result is refused instead of cut. Example: space
    // 7 with a 14-character name gives 16 characters (digit, backslash, name) and is refused; a
    // 13-character name gives 15 and passes.
    if (nameValid(name) && std::snprintf(out, sizeof out, "%u\\%s", space, name) < int(kNameLength)) return true;
    VARNHOLT_TRACE(kTraceFail, "tmman:%s:Name:TOO LONG:FAIL\n", who);
    return false;
}

TMStatus namespaceManagerCreate(std::uint32_t count, std::uint8_t* shared, HalObject* hal, NameSpaceManager** out) {
    NameSpaceManager* m = nullptr;
    if (TMStatus st = managerAllocate("namespaceManagerCreate", kNameSpaceManagerTag, count, &m); st != statusSuccess) return st;
    m->shared = shared;
    m->hal = hal;
    // Every entry starts zeroed, so each reads as empty (type 0) until namespaceCreate fills it.
    std::memset(shared, 0, std::size_t(count) * kNameSpaceEntrySize);
    *out = m;
    return statusSuccess;
}

TMStatus namespaceManagerDestroy(NameSpaceManager* m) {
    if (!objectValidate(m, kNameSpaceManagerTag)) return statusInvalidHandle;
    managerDestroy<void>(m, objectFree);
    return statusSuccess;
}

TMStatus namespaceManagerReset(NameSpaceManager* m) {
    if (!objectValidate(m, kNameSpaceManagerTag)) return statusInvalidHandle;
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    // First every entry drops to type 0, with its name bytes left in place, then each slot holding
    // a host object is rewritten. Afterwards the shared array shows exactly the host list, and
    // whatever the other side wrote in free slots is gone.
    for (std::uint32_t i = 0; i < m->count; ++i) writeEntry(m, i, 0, 0, nullptr);
    for (std::uint32_t i = 0; i < m->count; ++i)
        if (auto* o = static_cast<NameSpaceObject*>(objectlistGetObject(m->list, i)))
            writeEntry(m, i, o->type, o->typeIndex, o->name);
    critsectLeave(m->lock, irql);
    return statusSuccess;
}

TMStatus namespaceCreate(NameSpaceManager* m, std::uint32_t type, const char* name, std::uint32_t* index,
                         NameSpaceObject** object) {
    if (!objectValidate(m, kNameSpaceManagerTag)) return statusInvalidHandle;
    if (!nameValid(name)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:namespaceCreate:Name:TOO LONG:FAIL\n");
        return statusNameSpaceNameInvalid;
    }
    VARNHOLT_TRACE(1u << 9, "tmman:namespaceCreate:Type[%x]:Name[%s]\n", type, name);
    // Allocated before the lock: the pool is not touched at dispatch level here.
    auto* o = static_cast<NameSpaceObject*>(objectAllocate(sizeof(NameSpaceObject), kNameSpaceObjectTag));
    if (!o) return statusObjectAllocFail;
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    std::uint32_t slot = m->count;
    // The first list slot without a host object becomes the entry's slot; slot == count means none
    // was free.
    for (std::uint32_t i = 0; i < m->count; ++i)
        if (!objectlistGetObject(m->list, i)) {
            slot = i;
            break;
        }
    if (slot == m->count) {
        critsectLeave(m->lock, irql);
        objectFree(o);
        VARNHOLT_TRACE(kTraceFail, "tmman:namespaceCreate:SlotIdx[%x]:OUT OF EMPTY SLOTS:FAIL\n", slot);
        return statusNameSpaceFull;
    }
    // The smallest per-type index no object of this type uses; a name taken
    // by one of them is a conflict.
    std::vector<bool> used(m->count + 1, false);
    // Since a slot was free, at most count - 1 other objects are marked in count + 1 places, so
    // the search below stops inside the vector. Example: others of this type at 0 and 2 give
    // typeIndex 1.
    for (std::uint32_t i = 0; i < m->count; ++i) {
        auto* other = static_cast<NameSpaceObject*>(objectlistGetObject(m->list, i));
        if (!other || other->type != type) continue;
        // Names are compared only against objects of the same type, so the same name under another
        // type is allowed.
        if (std::strncmp(other->name, name, kNameLength) == 0) {
            critsectLeave(m->lock, irql);
            objectFree(o);
            VARNHOLT_TRACE(kTraceFail, "tmman:namespaceCreate:NameSpace[%s]:CONFLICT:FAIL\n", name);
            return statusNameSpaceConflict;
        }
        if (other->typeIndex <= m->count) used[other->typeIndex] = true;
    }
    std::uint32_t typeIndex = 0;
    while (used[typeIndex]) ++typeIndex;
    // The entry is published and the object inserted under one lock hold, so host-side callers
    // never see one without the other.
    writeEntry(m, slot, type, typeIndex, name);
    o->manager = m;
    o->slot = slot;
    o->index = typeIndex;
    o->type = type;
    o->typeIndex = typeIndex;
    std::memcpy(o->name, name, std::strlen(name) + 1);
    objectlistInsert(m->list, o, slot);
    critsectLeave(m->lock, irql);
    VARNHOLT_TRACE(kTraceInfo, "tmman:namespaceCreate:Slot#[%x]:Type[%x]:Idx[%x]:Name[%s]\n", slot, type, typeIndex,
                   name);
    *index = typeIndex;
    *object = o;
    return statusSuccess;
}

TMStatus namespaceDestroy(NameSpaceObject* o) {
    if (!objectValidate(o, kNameSpaceObjectTag)) return statusInvalidHandle;
    NameSpaceManager* m = o->manager;
    VARNHOLT_TRACE(kTraceInfo, "tmman:namespaceDestroy:Slot#[%x]:Type[%x]:Idx[%x]:Name[%s]\n", o->slot, o->type,
                   o->typeIndex, o->name);
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    // The entry returns to type 0 before the list slot is freed, both under the lock, so the slot
    // cannot be reused while its old entry still shows. The object is freed after the lock is
    // left.
    writeEntry(m, o->slot, 0, 0, nullptr);
    objectlistDelete(m->list, o->slot);
    critsectLeave(m->lock, irql);
    objectFree(o);
    return statusSuccess;
}

TMStatus namespaceOpen(NameSpaceManager* m, std::uint32_t type, const char* name, std::uint32_t limit,
                       std::uint32_t* index, NameSpaceObject** object) {
    if (!objectValidate(m, kNameSpaceManagerTag)) return statusInvalidHandle;
    if (!nameValid(name)) return statusNameSpaceNameInvalid;
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    // Scans the shared entries rather than the host list, so names the other side wrote are found
    // too.
    for (std::uint32_t i = 0; i < m->count; ++i) {
        const std::uint32_t t = entryWord(m, i, 0);
        if (t == 0) continue;
        const std::uint32_t typeIndex = entryWord(m, i, 1);
        char entryText[kNameLength + 1];
        entryName(m, i, entryText);
        VARNHOLT_TRACE(kTraceFail, "tmman:TARGET:namespaceCreate:Slot#[%x]:Type[%x]:Idx[%x]:Name[%s]\n", i, t,
                       typeIndex, entryText);
        if (t != type || std::strncmp(entryText, name, kNameLength) != 0) continue;
        // An index the caller's kind cannot hold is skipped, not fatal: a later entry with the
        // same type and name may still match.
        if (typeIndex >= limit) {
            VARNHOLT_TRACE(kTraceFail, "tmman:namespaceOpen:Slot#[%x]:Idx[%x]:OUT OF RANGE:FAIL\n", i, typeIndex);
            continue;
        }
        *index = typeIndex;
        *object = static_cast<NameSpaceObject*>(objectlistGetObject(m->list, i));
        critsectLeave(m->lock, irql);
        return statusSuccess;
    }
    critsectLeave(m->lock, irql);
    VARNHOLT_TRACE(kTraceFail, "tmman:namespaceCreate:Name[%s]:NON EXISTENT:FAIL\n", name);
    return statusNameSpaceNotFound;
}

}  // namespace varnholt
