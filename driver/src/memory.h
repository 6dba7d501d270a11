// Shared memories carved out of a DSP's MemoryBlock.
//
// The pieces of MemoryBlock keep the layout the DSP side knows (a 16-byte
// header gap before each piece's data, offsets and lengths in MemoryShared),
// but the bookkeeping of the pieces lives in driver memory: every client maps
// MemoryBlock, so previous/next words kept there could be rewritten by any
// of them.
#pragma once

#include <cstdint>

#include "namespace.h"

namespace varnholt {

inline constexpr std::uint32_t kMemoryManagerTag = fourCC("MEMM");
inline constexpr std::uint32_t kMemoryObjectTag = fourCC("MEMO");

struct MemoryPiece {
    std::uint32_t header;      // offset of the piece's 16-byte header in MemoryBlock
    std::uint32_t length;      // data bytes
    bool allocated;
    MemoryPiece* previous;
    MemoryPiece* next;
    std::uint32_t data() const { return header + 16; }
};

struct MemoryManager {
    ObjectHeader header;
    ObjectList* list;
    std::uint32_t count;
    std::uint32_t memorySize;
    std::uint8_t* block;          // MemoryBlock kernel address
    std::uint8_t* shared;         // MemoryShared
    HalObject* hal;
    std::uint32_t available;
    MemoryPiece* head;
    NameSpaceManager* names;
    CriticalSection* lock;
};

struct MemoryObject {
    ObjectHeader header;
    MemoryManager* manager;
    std::uint32_t index;
    NameSpaceObject* name;
    Client process;
    std::uint8_t* kernel;
    std::uint32_t length;
    std::uint32_t offset;
    MemoryPiece* piece;
};

TMStatus memoryManagerCreate(std::uint32_t count, std::uint32_t memorySize, std::uint8_t* block,
                             std::uint8_t* shared, HalObject* hal, NameSpaceManager* names, MemoryManager** out);
TMStatus memoryManagerDestroy(MemoryManager* manager);
TMStatus memoryManagerReset(MemoryManager* manager);
TMStatus memoryManagerDestroyMemoryByClient(MemoryManager* manager, Client process);
TMStatus memoryCreate(MemoryManager* manager, Client process, const char* name, std::uint32_t length,
                      void** kernelAddress, std::uint32_t* handle);
TMStatus memoryDestroy(std::uint32_t handle, Client process);
TMStatus memoryOpen(MemoryManager* manager, Client process, const char* name, std::uint32_t* length,
                    std::uint32_t* offset, std::uint32_t* handle);
TMStatus memoryGetAddress(std::uint32_t handle, Client process, void** kernelAddress);
TMStatus memoryGetHal(std::uint32_t handle, Client process, HalObject** hal);

}  // namespace varnholt
