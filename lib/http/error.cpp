/*
 * Turns an HttpError into one line of text chosen by its kind, and strips text from a server down
 * to what is fit to show. The two functions share no state and neither calls the other: message()
 * inserts the detail exactly as it was stored.
 */
#include "http/error.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::http {

// A rejected certificate reads like any other connect failure here, because the flags and the
// errno do not enter the text.
std::string HttpError::message() const {
    switch (m_kind) {
        case HttpErrorKind::connect:
            return fmt::format("connection failed: {}", m_detail);
        case HttpErrorKind::timeout:
            return fmt::format("request timed out: {}", m_detail);
        case HttpErrorKind::transport:
            return fmt::format("transport error: {}", m_detail);
        case HttpErrorKind::cancelled:
            return "request cancelled";
        case HttpErrorKind::too_large:
            return fmt::format("response too large: {}", m_detail);
        case HttpErrorKind::invalid_request:
            return fmt::format("invalid request: {}", m_detail);
        case HttpErrorKind::decode:
            return m_detail.empty() ? std::string("error decoding response body")
                                    : fmt::format("error decoding response body: {}", m_detail);
    }
    // Reached only when m_kind holds a value outside the enumerators.
    return m_detail;
}

std::string clean_server_text(std::string_view text, std::size_t max_chars) {
    std::string valid = core::utf8_lossy(text);
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    // The limit counts code points kept, not bytes, and dropped controls use none of it: with
    // max_chars 2, "a\nbc" gives "ab".
    while (i < valid.size() && chars < max_chars) {
        auto lead = static_cast<unsigned char>(valid[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Keeps the step inside the string, so valid[i + 1] is read only when that byte exists.
        len = std::min(len, valid.size() - i);
        bool control = lead < 0x20 || lead == 0x7F;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (lead == 0xC2 && len == 2) {
            auto next = static_cast<unsigned char>(valid[i + 1]);
            // U+0085 (C2 85) is dropped, while U+00A0 (C2 A0) stays.
            control = next <= 0x9F;
        }
        if (!control) {
            out.append(valid, i, len);
            ++chars;
        }
        i += len;
    }
    return out;
}

}  // namespace corvane::http
