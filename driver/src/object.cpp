/*
 * Tags each kernel object at allocation with a kind and its own address, checks both before use,
 * and wipes both before freeing, so a null object, one of another kind or one not at its recorded
 * address fails the check.
 */
#include "object.h"

#include "os.h"

namespace varnholt {

void* objectAllocate(std::uint32_t size, std::uint32_t tag) {
    void* p = memAllocate(size);
    if (!p) {
        VARNHOLT_TRACE(kTraceFail, "tmman:objectAllocate:memAllocate:Size[%x]:FAIL\n", size);
        return nullptr;
    }
    auto* h = static_cast<ObjectHeader*>(p);
    h->fourCC = tag;
    h->selfRef = p;
    return p;
}

int objectValidate(const void* object, std::uint32_t tag) {
    const char* why = nullptr;
    if (!object) why = "tmman:objectValidate:NULL Object:FAIL\n";
    else if (static_cast<const ObjectHeader*>(object)->fourCC != tag) why = "tmman:objectValidate:FourCCID MISMATCH:FAIL\n";
    else if (static_cast<const ObjectHeader*>(object)->selfRef != object) why = "tmman:objectValidate:INVALID SelfRef:FAIL\n";
    if (!why) return 1;
    VARNHOLT_TRACE(kTraceFail, "%s", why);
    // The tag prints low byte first, the order in which fourCC packs its characters.
    VARNHOLT_TRACE(kTraceFail, "tmman:objectValidate:FourCC[%c%c%c%c]:FAIL\n", char(tag), char(tag >> 8),
                   char(tag >> 16), char(tag >> 24));
    return 0;
}

void objectFree(void* object) {
    if (!object) return;
    auto* h = static_cast<ObjectHeader*>(object);
    h->fourCC = 0;
    h->selfRef = nullptr;
    memFree(object);
}

}  // namespace varnholt
