/*
 * Byte-level checks on text that crosses the connection. The validators stop at the first rule a
 * name breaks and say which; the detail filter never fails, it drops what it cannot keep.
 */
#include "files/sanitize.hpp"

namespace corvane::files {

std::expected<void, NameError> validate_remote_name(std::string_view name) {
    if (name.empty()) return std::unexpected(NameError::empty);
    if (name == "." || name == "..") return std::unexpected(NameError::dot_entry);
    if (name.find('/') != std::string_view::npos) return std::unexpected(NameError::separator);
    if (name.find('\\') != std::string_view::npos) return std::unexpected(NameError::separator);
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Unsigned, because a negative char would compare below 0x20: where char is signed, 0xc3,
        // the first byte of é in UTF-8, would be refused as a control character.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return std::unexpected(NameError::control);
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0 &&
            static_cast<unsigned char>(name[i + 1]) >= 0x80)
            return std::unexpected(NameError::control);
    }
    return {};
}

std::expected<void, NameError> validate_local_write_name(std::string_view name) {
    return validate_remote_name(name);
}

std::string sanitize_detail(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e) continue;
        out += ch;
        // Counts the bytes kept, not those read.
        if (out.size() == 160) break;
    }
    return out;
}

}  // namespace corvane::files
