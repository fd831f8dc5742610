#include "policy/characters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::policy {
namespace {

using CharKind = UnsafeCharacter::Kind;

std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(UnsafeCharacters, EveryControlCodePointWhateverItsForm) {
    for (char32_t c = 0; c <= 0x9F; ++c) {
        if (c >= 0x20 && c < 0x7F) continue;
        const auto bad = first_unsafe_character("show " + utf8_of(c) + " x");
        ASSERT_TRUE(bad) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(bad->kind, CharKind::control) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(bad->offset, 5u);
        EXPECT_EQ(bad->code_point, c);
    }
    // The C1 range as bare bytes, which an 8-bit terminal reads as controls (0x9B is CSI).
    for (unsigned b = 0x80; b <= 0x9F; ++b) {
        const auto bad = first_unsafe_character(std::string("show ") + static_cast<char>(b));
        ASSERT_TRUE(bad) << std::hex << b;
        EXPECT_EQ(bad->kind, CharKind::invalid_utf8) << std::hex << b;
        EXPECT_EQ(bad->offset, 5u);
    }
}

TEST(UnsafeCharacters, HostileAndPlainText) {
    struct Case {
        std::string text;
        std::optional<CharKind> kind;
        std::size_t offset = 0;
    };
    const Case cases[] = {
        {"show version", std::nullopt},
        {"", std::nullopt},
        {"ping caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80", std::nullopt},  // é € 中 😀
        {"\x1b[A", CharKind::control, 0},
        {"show\x7f", CharKind::control, 4},
        // Overlong forms of line feed and NUL, a surrogate, a truncated sequence, bytes never in UTF-8.
        {"show \xC0\x8A", CharKind::invalid_utf8, 5},
        {"show \xC1\x80", CharKind::invalid_utf8, 5},
        {"show \xE0\x80\x8A", CharKind::invalid_utf8, 5},
        {"show \xED\xA0\x80", CharKind::invalid_utf8, 5},
        {"show \xE2\x82", CharKind::invalid_utf8, 5},
        {"show \xF5\x80\x80\x80", CharKind::invalid_utf8, 5},
        {"show \xFF", CharKind::invalid_utf8, 5},
        // Separators, spaces and format characters a reader cannot see.
        {"show" + utf8_of(0x2028) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x2029) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x00A0) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x3000) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x200B) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0xFEFF) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x00AD) + "x", CharKind::hidden, 4},
        // Bidi controls: embeddings, overrides, isolates and marks.
        {"show" + utf8_of(0x202A) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x202E) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x2066) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x2069) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x200F) + "x", CharKind::hidden, 4},
        {"show" + utf8_of(0x061C) + "x", CharKind::hidden, 4},
        // Look-alikes of ASCII punctuation: full-width and small forms, the
        // Greek question mark, the one-dot leader. Letters and other
        // symbols stay plain.
        {"show clock" + utf8_of(0xFF5C) + " touch x", CharKind::look_alike, 10},
        {"show clock" + utf8_of(0xFF1B) + "x", CharKind::look_alike, 10},
        {"show clock" + utf8_of(0xFE54) + "x", CharKind::look_alike, 10},
        {"show clock" + utf8_of(0x037E) + "x", CharKind::look_alike, 10},
        {"show " + utf8_of(0xFF04) + "(id)", CharKind::look_alike, 5},
        {"show a" + utf8_of(0x2024) + "b", CharKind::look_alike, 6},
        {"show " + utf8_of(0xFF53) + utf8_of(0x0455) + utf8_of(0xFB01) + " Âµ", std::nullopt},
        // The first fault is the one reported.
        {"a\xC2\xA0\n", CharKind::hidden, 1},
    };
    for (const auto& c : cases) {
        const auto bad = first_unsafe_character(c.text);
        EXPECT_EQ(bad.has_value(), c.kind.has_value()) << c.text;
        if (!bad || !c.kind) continue;
        EXPECT_EQ(bad->kind, *c.kind) << c.text;
        EXPECT_EQ(bad->offset, c.offset) << c.text;
    }
}

}  // namespace
}  // namespace corvane::policy
