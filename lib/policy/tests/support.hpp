#pragma once

// Policies written as YAML text for the tests, and readable decisions.

#include <ostream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "policy/engine.hpp"
#include "policy/loader.hpp"

namespace corvane::policy {

// A decision as one line of text, so that a failing comparison shows it.
inline std::string text(const Decision& d) {
    if (const auto* w = std::get_if<AllowWithWarning>(&d)) return "AllowWithWarning(" + w->warning + ")";
    if (const auto* n = std::get_if<Deny>(&d))
        return "Deny(" + n->reason + ", default_deny=" + (n->default_deny ? "true" : "false") + ")";
    return "Allow";
}

// A policy from YAML text; the test fails when it does not load.
inline VendorPolicy policy_from(const std::string& yaml, const std::string& file = "junos.yaml") {
    auto loaded = load_text(file, yaml);
    if (!loaded) {
        ADD_FAILURE() << loaded.error().message();
        return {};
    }
    return std::move(loaded->second);
}

inline std::string deny(std::string reason, bool default_deny) {
    return text(Deny{std::move(reason), default_deny});
}
inline const std::string allow = "Allow";
inline std::string warn(const std::string& warning) {
    return text(AllowWithWarning{warning});
}

}  // namespace corvane::policy
