// The name space through which host and DSP program find each other's
// objects: NameSpaceShared entries of 24 bytes in SharedData.
#pragma once

#include <cstdint>

#include "hal.h"
#include "objects.h"
#include "varnholt/status.h"

namespace varnholt {

inline constexpr std::uint32_t constNameSpaceChannel = 2;
inline constexpr std::uint32_t constNameSpaceEvent = 3;
inline constexpr std::uint32_t constNameSpaceMemory = 4;
inline constexpr std::uint32_t constNameSpaceSGBuffer = 5;
inline constexpr std::uint32_t constNameSpaceMessage = 7;
inline constexpr std::uint32_t kNameLength = 16;
inline constexpr std::uint32_t kNameSpaceEntrySize = 24;

inline constexpr std::uint32_t kNameSpaceManagerTag = fourCC("NMSM");
inline constexpr std::uint32_t kNameSpaceObjectTag = fourCC("NMSO");

struct NameSpaceManager {
    ObjectHeader header;
    ObjectList* list;
    std::uint32_t count;
    std::uint8_t* shared;   // NameSpaceShared
    HalObject* hal;
    CriticalSection* lock;
};

struct NameSpaceObject {
    ObjectHeader header;
    NameSpaceManager* manager;
    std::uint32_t slot;
    std::uint32_t index;
    std::uint32_t type;
    std::uint32_t typeIndex;
    char name[kNameLength];
};

// Whether a name fits an entry: at most 15 characters and its NUL within
// the 16 bytes.
bool nameValid(const char* name);

TMStatus namespaceManagerCreate(std::uint32_t count, std::uint8_t* shared, HalObject* hal, NameSpaceManager** out);
TMStatus namespaceManagerDestroy(NameSpaceManager* manager);
TMStatus namespaceManagerReset(NameSpaceManager* manager);
// `name` as it stands in name space `space` ("7\\name"), for an object that
// names a second one after itself: refused (traced under `who`), never cut,
// when the name is invalid or the composed one does not fit.
bool composeName(const char* who, std::uint32_t space, const char* name, char (&out)[kNameLength + 1]);
TMStatus namespaceCreate(NameSpaceManager* manager, std::uint32_t type, const char* name, std::uint32_t* index,
                         NameSpaceObject** object);
TMStatus namespaceDestroy(NameSpaceObject* object);
// `limit`: the per-type index an entry may carry (the kind's list size);
// entries the DSP wrote beyond it are refused.
TMStatus namespaceOpen(NameSpaceManager* manager, std::uint32_t type, const char* name, std::uint32_t limit,
                       std::uint32_t* index, NameSpaceObject** object);

}  // namespace varnholt
