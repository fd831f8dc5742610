#include "app/core_setup.hpp"

namespace corvane::app {

void install_core_state(StateRegistry& /*states*/, rt::Runtime& /*runtime*/, AppHandle& /*handle*/) {
    // The state objects are registered here as their subsystems land.
}

}  // namespace corvane::app
