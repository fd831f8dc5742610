/*
 * Answers with a value-initialised DriverStatus and probes nothing.
 */
#include "console/driver_status.hpp"

namespace corvane::console::driver_status {

DriverStatus status() {
    return {};
}

}  // namespace corvane::console::driver_status
