// Virtual interrupts: counted requests in the shared memory "TMManVIntr" on
// top of the hardware layer's one interrupt in each direction; and named
// events built on virtual interrupt 1.
#pragma once

#include <atomic>
#include <cstdint>

#include "memory.h"

namespace varnholt {

inline constexpr std::uint32_t kVIntrManagerTag = fourCC("VINM");
inline constexpr std::uint32_t kVIntrObjectTag = fourCC("VINT");
inline constexpr std::uint32_t kEventManagerTag = fourCC("EVNM");
inline constexpr std::uint32_t kEventObjectTag = fourCC("EVNT");

using VIntrHandler = void (*)(void* context);

struct VIntrManager {
    ObjectHeader header;
    ObjectList* list;
    std::uint32_t count;
    std::uint8_t* shared;   // VIntrShared: host-to-DSP pairs, then DSP-to-host pairs
    HalObject* hal;
    CriticalSection* lock;
    // Dispatcher runs started and finished: a destroy waits for the runs that
    // may have seen the object it took out.
    std::atomic<std::uint64_t> started, finished;
};

struct VIntrObject {
    ObjectHeader header;
    VIntrHandler handler;
    void* context;
    VIntrManager* manager;
    std::uint32_t number;
};

TMStatus vintrManagerCreate(HalObject* hal, std::uint32_t count, std::uint8_t* shared, VIntrManager** out);
TMStatus vintrManagerDestroy(VIntrManager* manager);
TMStatus vintrManagerReset(VIntrManager* manager);
TMStatus vintrCreate(VIntrManager* manager, std::uint32_t number, VIntrHandler handler, void* context,
                     VIntrObject** out);
TMStatus vintrDestroy(VIntrObject* object);
TMStatus vintrGenerateInterrupt(VIntrObject* object);
// The hardware layer's deferred handler.
void vintrHandler(void* context);
// Returns once every dispatcher run that started before the call ended.
void vintrWaitForDispatchers(VIntrManager* manager);

struct EventManager {
    ObjectHeader header;
    ObjectList* list;
    std::uint32_t count;
    std::uint8_t* shared;   // EventShared: host-to-DSP pairs, then DSP-to-host pairs
    HalObject* hal;
    VIntrManager* vintrManager;
    VIntrObject* vintr;
    NameSpaceManager* names;
    CriticalSection* lock;
};

struct EventObject {
    ObjectHeader header;
    SyncObject* sync;
    EventManager* manager;
    std::uint32_t index;
    NameSpaceObject* name;
    Client process;
};

TMStatus eventManagerCreate(std::uint32_t count, VIntrManager* vintrManager, HalObject* hal, std::uint8_t* shared,
                            NameSpaceManager* names, EventManager** out);
TMStatus eventManagerDestroy(EventManager* manager);
TMStatus eventManagerReset(EventManager* manager);
TMStatus eventManagerDestroyEventByClient(EventManager* manager, Client process);
// The client's event handle is referenced in the calling thread's process.
TMStatus eventCreate(EventManager* manager, Client process, const char* name, std::uint32_t syncHandle,
                     std::uint32_t syncKind, std::uint32_t* handle);
TMStatus eventDestroy(std::uint32_t handle, Client process);
TMStatus eventSignal(std::uint32_t handle, Client process);
void eventVIntrHandler(void* context);

}  // namespace varnholt
