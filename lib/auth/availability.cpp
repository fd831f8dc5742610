/*
 * Turns a backend's availability into the JSON object shown by the interface; the hint key is
 * written only for needs_install, so a reader must not expect it otherwise.
 */
#include "auth/availability.hpp"

namespace corvane::auth {

void to_json(Json& out, const BackendAvailability& availability) {
    switch (availability.status) {
        case BackendAvailability::Status::ready:
            out = {{"status", "ready"}};
            break;
        case BackendAvailability::Status::needs_install:
            out = {{"status", "needs_install"}, {"hint", availability.hint}};
            break;
        case BackendAvailability::Status::unsupported:
            out = {{"status", "unsupported"}};
            break;
    }
}

}  // namespace corvane::auth
