// The driver's side of the client requests: the statuses its answers carry
// and the shape table it checks each request against. The codes and shapes
// that clients share are in the public header.
#pragma once

#include <cstdint>

#include "driver.h"
#include "varnholt/requests.h"

namespace varnholt {

// Open and close failures complete with this IRP status.
inline constexpr k::Status kStatusOpenFail = 0x80000011;

// The shape of a known code, or null.
const RequestShape* requestShape(std::uint32_t code);

}  // namespace varnholt
