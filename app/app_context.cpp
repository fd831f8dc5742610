#include "app/app_context.hpp"

#include <fmt/format.h>

#ifndef CORVANE_UPDATER_ENDPOINT
#define CORVANE_UPDATER_ENDPOINT ""
#endif
#ifndef CORVANE_UPDATER_PUBKEY
#define CORVANE_UPDATER_PUBKEY ""
#endif

namespace corvane::app {

std::string content_security_policy() {
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
        "img-src 'self' data: blob:; connect-src 'self' ipc: http://ipc.localhost {} "
        "https://*.accounts.corvane.dev "
        "https://signin.corvane.app https://*.signin.corvane.app",
        cloud_api_origin);
}

std::vector<std::string> opener_allow_list() {
    return {
        "https://api.dev.corvane.app",    // development API
        std::string(cloud_api_origin),    // cloud service API
        "https://dev.corvane.app",        // development web
        "https://corvane.app",            // web: sign-in, documentation, terms, privacy
        "https://downloads.corvane.app",  // releases
        "mailto:support@corvane.app",
    };
}

AppContext generated_context() {
    AppContext c;
    c.content_security_policy = content_security_policy();
    c.opener_allow_list = opener_allow_list();
    c.updater.endpoint = CORVANE_UPDATER_ENDPOINT;
    c.updater.public_key = CORVANE_UPDATER_PUBKEY;
    return c;
}

}  // namespace corvane::app
