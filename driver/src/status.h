// tmman status codes (0 success) returned by the driver's layers.
#pragma once

#include <cstdint>

namespace varnholt {

using TMStatus = std::uint32_t;
inline constexpr TMStatus statusSuccess = 0;
inline constexpr TMStatus statusInvalidHandle = 1;
inline constexpr TMStatus statusObjectAllocFail = 2;
inline constexpr TMStatus statusObjectListAllocFail = 3;
inline constexpr TMStatus statusObjectInsertFail = 4;
inline constexpr TMStatus statusCriticalSectionCreateFail = 13;
inline constexpr TMStatus statusHalCreateFail = 49;
inline constexpr TMStatus statusHalStartFail = 50;  // no aperture fits below 4 GiB

}  // namespace varnholt

namespace varnholt {
inline constexpr TMStatus statusOutOfMemory = 81;
inline constexpr TMStatus statusNameSpaceFull = 161;
// A name without its NUL inside the 16 bytes of a name-space entry.
inline constexpr TMStatus statusNameSpaceNameInvalid = 162;
inline constexpr TMStatus statusNameSpaceConflict = 163;
inline constexpr TMStatus statusNameSpaceNotFound = 164;
}  // namespace varnholt
