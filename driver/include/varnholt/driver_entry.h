// The driver's entry point, which the kernel calls when it loads the driver
// (in this project: the simulated kernel, loaded by the manager library that
// carries it).
#pragma once

#include <string>

#include "platform/kernel_io.h"

namespace varnholt {

platform::kernel::Status DriverEntry(platform::kernel::DriverObject* driver, const std::string& registryPath);

}  // namespace varnholt
