// The tmman status codes (0 success): what the driver's layers return, and
// what word 0 of every request's answer carries back to the client.
#pragma once

#include <cstdint>

namespace varnholt {

using TMStatus = std::uint32_t;

enum : TMStatus {
    statusSuccess = 0,
    statusInvalidHandle = 1,
    statusObjectAllocFail = 2,
    statusObjectListAllocFail = 3,
    statusObjectInsertFail = 4,
    statusNoDevice = 7,  // tmman statuses of the requests (word 0).
    statusVersionMajorMismatch = 8,
    statusVersionMinorMismatch = 9,
    statusCriticalSectionCreateFail = 13,
    statusSyncObjectFail = 15,
    statusQueueCreateFail = 16,
    statusDeviceGoing = 20,
    statusSectionMapFail = 21,
    statusHalCreateFail = 49,
    statusHalStartFail = 50,  // no aperture fits below 4 GiB
    statusEventManagerVIntrFail = 65,
    statusOutOfMemory = 81,
    statusMessageEmpty = 97,
    statusDebugBufferNotFound = 145,
    statusNameSpaceFull = 161,
    statusNameSpaceNameInvalid = 162,  // A name without its NUL inside the 16 bytes of a name-space entry.
    statusNameSpaceConflict = 163,
    statusNameSpaceNotFound = 164,
    statusSGBufferAllocFail = 196,
    statusSGBufferPageTableFail = 197,
    statusSGBufferSizeFail = 198,
    statusChannelMailboxFull = 210,
};

}  // namespace varnholt
