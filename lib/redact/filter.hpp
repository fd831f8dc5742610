#pragma once

// The standard secret filter: every secret becomes "[REDACTED:" + name + "]".
// It serves where text is stored or leaves the program as a file (session logs
// and exports, chat history, saved command outputs).

#include <memory>
#include <string>
#include <string_view>

#include "redact/catalogue.hpp"

namespace corvane::redact {

class RedactionFilter {
public:
    static RedactionFilter standard();

    // Only reads: one filter may serve several threads at once.
    std::string redact(std::string_view text) const;

private:
    explicit RedactionFilter(std::shared_ptr<const Catalogue> catalogue)
        : m_catalogue(std::move(catalogue)) {}

    std::shared_ptr<const Catalogue> m_catalogue;
};

}  // namespace corvane::redact
