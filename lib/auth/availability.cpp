#include "auth/availability.hpp"

namespace corvane::auth {

void to_json(Json& out, const BackendAvailability& availability) {
    switch (availability.status) {
        case BackendAvailability::Status::Ready:
            out = {{"status", "ready"}};
            break;
        case BackendAvailability::Status::NeedsInstall:
            out = {{"status", "needs_install"}, {"hint", availability.hint}};
            break;
        case BackendAvailability::Status::Unsupported:
            out = {{"status", "unsupported"}};
            break;
    }
}

}  // namespace corvane::auth
