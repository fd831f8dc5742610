#pragma once

// The web view's scheme for the embedded interface: every request answered
// from the asset table, HTML with the content security policy.

#include <webkit2/webkit2.h>
#include <string>

#include "shell/assets.hpp"

namespace corvane::shell {

class AssetScheme {
public:
    AssetScheme(std::span<const Asset> assets, std::string scheme, std::string content_security_policy);

    // "<scheme>://localhost": the interface's origin.
    const std::string& origin() const { return m_origin; }

    // Registers the scheme with `context` as secure and CORS-enabled. The scheme
    // must outlive the context.
    void install(WebKitWebContext* context);

private:
    void serve(WebKitURISchemeRequest* request) const;

    AssetTable m_assets;
    std::string m_scheme;
    std::string m_origin;
    std::string m_policy;
};

}  // namespace corvane::shell
