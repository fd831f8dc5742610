#include "policy/characters.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace corvane::policy {

namespace {

// Characters a device receives but a reader of the command cannot see or
// tell from a plain space: they are refused rather than folded, so what is
// judged is what is sent.
bool is_hidden_code_point(UChar32 c) {
    if (c < 0x80) return false;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ||
        u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return true;
    switch (u_charType(c)) {
        case U_FORMAT_CHAR:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// A character a reader takes for ASCII punctuation that it is not: "\uFF5C"
// reads as a pipe, "\uFF1B" and U+037E as a semicolon. The dialog would show
// an operator the device and a shell do not see, and devices differ in what
// they make of it; no CLI needs them.
bool is_punctuation_look_alike(UChar32 c) {
    if (c < 0x80) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return true;
    const icu::UnicodeString folded = nfkc->normalize(icu::UnicodeString(c), status);
    if (U_FAILURE(status)) return true;
    for (int32_t k = 0; k < folded.length(); ++k) {
        const char16_t unit = folded.charAt(k);
        if (unit > 0x20 && unit < 0x7f &&
            !((unit >= '0' && unit <= '9') || (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z')))
            return true;
    }
    return false;
}

}  // namespace

std::optional<UnsafeCharacter> first_unsafe_character(std::string_view command) noexcept {
    const auto* bytes = reinterpret_cast<const uint8_t*>(command.data());
    // ICU walks int32_t offsets: what lies past that bound is never read, so it
    // cannot pass as plain.
    if (command.size() > static_cast<std::size_t>(INT32_MAX))
        return UnsafeCharacter{UnsafeCharacter::Kind::invalid_utf8, static_cast<std::size_t>(INT32_MAX), 0};
    const auto size = static_cast<int32_t>(command.size());
    int32_t i = 0;
    while (i < size) {
        const auto at = static_cast<std::size_t>(i);
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        if (c < 0) return UnsafeCharacter{UnsafeCharacter::Kind::invalid_utf8, at, 0};
        const auto cp = static_cast<char32_t>(c);
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f))
            return UnsafeCharacter{UnsafeCharacter::Kind::control, at, cp};
        if (is_hidden_code_point(c)) return UnsafeCharacter{UnsafeCharacter::Kind::hidden, at, cp};
        if (is_punctuation_look_alike(c)) return UnsafeCharacter{UnsafeCharacter::Kind::look_alike, at, cp};
    }
    return std::nullopt;
}

}  // namespace corvane::policy
