#include "app/app_context.hpp"

#include <fmt/format.h>

#ifndef CORVANE_UPDATER_ENDPOINT
#define CORVANE_UPDATER_ENDPOINT ""
#endif
#ifndef CORVANE_UPDATER_PUBKEY
#define CORVANE_UPDATER_PUBKEY ""
#endif

namespace corvane::app {

std::string content_security_policy(const ServiceOrigins& origins) {
    // The interface itself fetches from nothing but the core and the service's API.
    std::string connect = "'self' ipc: http://ipc.localhost";
    if (!origins.cloud_api.empty()) connect += " " + origins.cloud_api;
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
        "img-src 'self' data: blob:; connect-src {}",
        connect);
}

std::vector<std::string> opener_allow_list(const ServiceOrigins& origins) {
    // The sign-in page lies on the API origin; documentation, terms and privacy
    // pages on the web origin. The shell matches each as an exact origin.
    std::vector<std::string> list;
    for (const std::string& origin : {origins.cloud_api, origins.cloud_web})
        if (!origin.empty()) list.push_back(origin);
    // "Report an issue" writes to the support mailbox of the web origin's domain.
    if (auto host = origins.cloud_web.find("://"); host != std::string::npos) {
        std::string name = origins.cloud_web.substr(host + 3);
        name = name.substr(0, name.find_first_of(":/"));
        if (!name.empty()) list.push_back("mailto:support@" + name);
    }
    return list;
}

AppContext generated_context(const ServiceOrigins& origins) {
    AppContext c;
    c.content_security_policy = content_security_policy(origins);
    c.opener_allow_list = opener_allow_list(origins);
    c.updater.endpoint = CORVANE_UPDATER_ENDPOINT;
    c.updater.public_key = CORVANE_UPDATER_PUBKEY;
    return c;
}

}  // namespace corvane::app
