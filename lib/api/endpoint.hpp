#pragma once

// The validated base URL of one API session, and the confinement of every
// request path to it: same origin, a path under the base path, and no "%" or
// ";" left in the resolved path (an encoded dot or slash never reaches the
// controller).

#include <expected>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "core/inventory/types.hpp"
#include "http/url.hpp"

namespace corvane::api {

using core::inventory::ApiEndpointKind;

class Endpoint {
public:
    // The vendor's cloud site-manager API; cannot fail.
    static Endpoint site_manager();
    static std::expected<Endpoint, ApiError> network_local(std::string_view host);
    static std::expected<Endpoint, ApiError> connector_proxy(std::string_view console_id);
    static std::expected<Endpoint, ApiError> generic(std::string_view base_url);
    static std::expected<Endpoint, ApiError> finish(ApiEndpointKind kind, http::Url url);
    // The constructor a kind names, with its field (empty when absent).
    static std::expected<Endpoint, ApiError> for_kind(ApiEndpointKind kind, std::string_view field);

    // The resolved absolute URL of `path`, or why it leaves the endpoint.
    std::expected<http::Url, ApiError> confine(std::string_view path) const;

    const http::Url& base() const { return m_base; }
    ApiEndpointKind kind() const { return m_kind; }
    // The ASCII serialisation of the base's origin: "https://10.0.0.1:8443".
    std::string origin() const { return m_base.origin_ascii(); }

private:
    Endpoint(http::Url base, ApiEndpointKind kind) : m_base(std::move(base)), m_kind(kind) {}
    http::Url m_base;
    ApiEndpointKind m_kind;
};

// "scheme://host:port" with the port always written; "<opaque>" for an opaque origin.
std::string origin_display(const http::Url& url);

}  // namespace corvane::api
