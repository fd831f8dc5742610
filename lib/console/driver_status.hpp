#pragma once

#include "console/types.hpp"

namespace corvane::console::driver_status {

// USB serial chips plugged in without a driver. Linux ships the drivers of
// every common chip in its kernel, so there is nothing to report here.
DriverStatus status();

}  // namespace corvane::console::driver_status
