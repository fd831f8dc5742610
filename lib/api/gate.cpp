/*
 * Decides whether an agent's request may go out, checking the method before the path.
 */
#include "api/gate.hpp"

namespace corvane::api {

ApiDecision evaluate_agent_get(const Endpoint& endpoint, std::string_view method, std::string_view path) {
    const bool get = method.size() == 3 && (method[0] | 0x20) == 'g' && (method[1] | 0x20) == 'e' &&
                     (method[2] | 0x20) == 't';
    if (!get) return ApiDeny{std::string(get_only_reason)};
    auto url = endpoint.confine(path);
    if (!url) return ApiDeny{url.error().message()};
    // Carries the confined URL, so the caller need not resolve the path again.
    return ApiAllow{std::move(*url)};
}

}  // namespace corvane::api
