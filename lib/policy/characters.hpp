#pragma once

// The character check every command meets before it is judged or sent: the
// policy engine refuses with it and every executor refuses with it, so the
// two can never disagree about what reaches a device.

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::policy {

struct UnsafeCharacter {
    enum class Kind {
        invalid_utf8,  // ill-formed, overlong or surrogate bytes, a bare 0x80..0xFF included
        control,       // C0 (tab, line feed and carriage return included), DEL or C1
        hidden,        // non-ASCII white space, format (bidi controls included), separator or
                       // default-ignorable character
        look_alike,    // non-ASCII character whose compatibility form holds ASCII punctuation:
                       // full-width and small forms, the Greek question mark
    };
    Kind kind;
    std::size_t offset;   // byte offset in the command
    char32_t code_point;  // 0 for InvalidUtf8
};

// The first character of `command` a device would act on or a reader could
// not see; nullopt when every character is plain.
std::optional<UnsafeCharacter> first_unsafe_character(std::string_view command) noexcept;

}  // namespace corvane::policy
