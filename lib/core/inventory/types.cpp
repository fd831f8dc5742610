/*
 * Maps an auth scheme to its file tag by variant index and supplies the default scheme.
 */
#include "core/inventory/types.hpp"

namespace corvane::core::inventory {

std::string_view AuthScheme::scheme_name() const noexcept {
    return auth_scheme_names[value.index()];
}

AuthScheme default_auth_scheme() {
    return AuthScheme{scheme::ApiKey{}};
}

}  // namespace corvane::core::inventory
