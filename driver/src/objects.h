// Slot lists and the handle table through which clients name objects.
//
// Clients never hand the driver an address: every object they may name has
// an opaque 32-bit handle (slot and generation) in one table, with the kind
// it was made as, the client that created it and whether the handle may
// destroy it. A stale or forged handle finds nothing; the found object's
// FourCC and SelfRef are checked as well.
//
// A lookup holds its object until done; a destroy takes the object with all
// its handles and waits for lookups under way; every manager's list changes
// under its lock; a client's close also drops its memory opens.
#pragma once

#include <cstdint>
#include <vector>


#include "object.h"
#include "os.h"

namespace varnholt {

struct ObjectList {
    std::uint32_t count;
    std::uint32_t freeCount;
    void** slots;
};

ObjectList* objectlistCreate(std::uint32_t count);
void objectlistDestroy(ObjectList* list);
void* objectlistGetObject(ObjectList* list, std::uint32_t slot);
void objectlistDelete(ObjectList* list, std::uint32_t slot);
int objectlistInsert(ObjectList* list, void* object, std::uint32_t slot);

using Client = k::Process*;

enum class HandleRights { Full, ReadOnly };

// Handles the table holds at once (a handle's low 16 bits are its slot + 1).
inline constexpr std::uint32_t kMaxHandles = 0xFFFF;
// Returns 0 when the table is full.
std::uint32_t handleCreate(void* object, std::uint32_t fourCC, Client creator, HandleRights rights);
// The object when the handle is live, of the kind, and the caller may use it
// as asked (destroying needs a full handle from the creator); else null. The
// caller uses it until handleUnuse (HandleUse does that): a destroy waits for
// the uses that began before it took the object.
void* handleLookup(std::uint32_t handle, std::uint32_t fourCC, Client caller, bool toDestroy = false);
void handleUnuse(void* object);
// Waits until no lookup uses the object (its handles went before).
void handleRundown(void* object);

template <class T>
class HandleUse {
public:
    HandleUse(std::uint32_t handle, std::uint32_t fourCC, Client caller)
        : object_(static_cast<T*>(handleLookup(handle, fourCC, caller))) {}
    ~HandleUse() {
        if (object_) handleUnuse(object_);
    }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;
    T* operator->() const { return object_; }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
private:
    T* object_;
};
// For a destroy: as handleLookup with toDestroy, and every handle naming the
// object goes in the same step, so that of two destroys racing for one
// object only one gets it.
void* handleTake(std::uint32_t handle, std::uint32_t fourCC, Client caller);
// For the clean-up at a client's close: takes the object (all its handles)
// unless a destroy took it first; true when this call took it. Under the
// manager's lock; then handleRundown, outside it, before destroying.
bool handleClaim(void* object);
// Every handle the client holds on objects that `owns` accepts goes (the
// opens of a closing client).
void handleReleaseByClient(Client client, bool (*owns)(void* object, void* context), void* context);
void handleRelease(std::uint32_t handle);
// Every handle naming the object goes (its opens included).
void handleReleaseObject(void* object);
std::size_t handleCount();

}  // namespace varnholt
