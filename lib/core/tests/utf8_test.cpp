#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

struct Utf8Case {
    std::string text;
    std::size_t valid_up_to;
    std::string lossy;
};

TEST(Utf8, ValidPrefixAndLossyConversion) {
    const std::string r = "\uFFFD";
    const std::vector<Utf8Case> cases = {
        {"", 0, ""},
        {"plain ascii", 11, "plain ascii"},
        {"caf\u00e9 \u20ac \U0001F600", 14, "caf\u00e9 \u20ac \U0001F600"},
        {"a\xff"
         "b",
         1, "a" + r + "b"},
        // A truncated sequence is one maximal subpart, replaced once.
        {"a\xe2\x82", 1, "a" + r},
        {"\xf0\x9f\x98"
         "x",
         0, r + "x"},
        // Overlong forms, surrogates and values above U+10FFFF are refused byte by byte.
        {"\xc0\xaf", 0, r + r},
        {"\xe0\x80\xaf", 0, r + r + r},
        {"\xed\xa0\x80", 0, r + r + r},
        {"\xf4\x90\x80\x80", 0, r + r + r + r},
        // A stray continuation byte, then a valid two-byte sequence.
        {"\x80\xc3\xa9", 0, r + "\u00e9"},
        // Long ASCII runs are passed over a word at a time: what follows them
        // is still judged wherever it falls against the words.
        {"0123456789abcdef", 16, "0123456789abcdef"},
        {"0123456\xff"
         "89abcdef",
         7, "0123456" + r + "89abcdef"},
        {"01234567\xe2\x82", 8, "01234567" + r},
        {"0123456789\u00e9bcdefghij", 21, "0123456789\u00e9bcdefghij"},
        {"0123456789abcde\xf0\x9f\x98\x80", 19, "0123456789abcde\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lossy);
        EXPECT_EQ(utf8_valid_up_to(c.text), c.valid_up_to);
        EXPECT_EQ(utf8_lossy(c.text), c.lossy);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_space(" \t\r\n warn \v\f"), "warn");
    EXPECT_EQ(trim_unicode_space("\u00a0\u3000warn\u2029\u0085"), "warn");
    EXPECT_EQ(trim_unicode_space("  a b  "), "a b");
    // U+200B (zero width space) is not White_Space.
    EXPECT_EQ(trim_unicode_space("\u200bwarn"), "\u200bwarn");
    EXPECT_EQ(trim_unicode_space(" \u2003 "), "");
    // A wide space at one end only, and ASCII and wide spaces taking turns.
    EXPECT_EQ(trim_unicode_space("a\u00a0"), "a");
    EXPECT_EQ(trim_unicode_space("\u202fa"), "a");
    EXPECT_EQ(trim_unicode_space(" \u00a0 x y \u3000\t"), "x y");
    EXPECT_EQ(trim_unicode_space("\u00e9"), "\u00e9");
}

}  // namespace
}  // namespace corvane::core
