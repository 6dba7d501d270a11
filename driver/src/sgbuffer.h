// Scatter-gather buffers: a client's locked buffer described to the DSP by a
// table of physical runs in the shared memory "5\name".
#pragma once

#include <cstdint>

#include "memory.h"

namespace varnholt {

inline constexpr std::uint32_t kSGBufferManagerTag = fourCC("SGBM");
inline constexpr std::uint32_t kSGBufferObjectTag = fourCC("SGBO");

// The manager each buffer object points back to: an object list, count, the hardware, memory and
// name-space managers the buffers use, and a lock.
struct SGBufferManager {
    ObjectHeader header;
    ObjectList* list;
    std::uint32_t count;
    HalObject* hal;
    MemoryManager* memory;
    NameSpaceManager* names;
    CriticalSection* lock;
};

// One locked client buffer of size bytes: table holds entryCount page-table entries in tableBytes
// bytes, and sharedTable with memoryHandle refers to the table as placed in shared memory. process
// is the Client that destroying by client matches against.
struct SGBufferObject {
    ObjectHeader header;
    SGBufferManager* manager;
    Client process;
    std::uint32_t index;
    NameSpaceObject* name;
    std::uint32_t size;
    std::uint32_t entryCount;
    PageTableEntry* table;
    std::uint32_t tableBytes;
    PageTableRecord* record;
    std::uint32_t memoryHandle;
    std::uint8_t* sharedTable;
};

TMStatus sgbufferManagerCreate(std::uint32_t count, HalObject* hal, MemoryManager* memory, NameSpaceManager* names,
                               SGBufferManager** out);
TMStatus sgbufferManagerDestroy(SGBufferManager* manager);
TMStatus sgbufferManagerReset(SGBufferManager* manager);
TMStatus sgbufferManagerDestroySGBufferByClient(SGBufferManager* manager, Client process);
// On success *handle receives the value that sgbufferDestroy later takes, together with the same
// process.
TMStatus sgbufferCreate(SGBufferManager* manager, Client process, const char* name, std::uintptr_t address,
                        std::uint32_t size, std::uint32_t flags, std::uint32_t* handle);
TMStatus sgbufferDestroy(std::uint32_t handle, Client process);

}  // namespace varnholt
