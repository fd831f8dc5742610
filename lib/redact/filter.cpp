/*
 * Runs the catalogue with an unnumbered marker, so two secrets of one name look alike.
 */
#include "redact/filter.hpp"

namespace corvane::redact {

RedactionFilter RedactionFilter::standard() {
    return RedactionFilter(Catalogue::standard());
}

std::string RedactionFilter::redact(std::string_view text) const {
    return m_catalogue->redact_settled(text, {}, [](std::string_view name, std::string_view) {
        std::string marker;
        // Ten characters of prefix and the closing bracket make 11.
        marker.reserve(name.size() + 11);
        marker += "[REDACTED:";
        marker += name;
        marker += ']';
        return marker;
    });
}

}  // namespace corvane::redact
