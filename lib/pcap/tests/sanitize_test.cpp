/*
 * Checks the text cleaners on known inputs: clamp limits a string by characters and adds an
 * ellipsis when it cuts, strip_controls turns each control or invisible formatting character into
 * one dot, and field and long_field strip first, then clamp at 256 and 1024 characters.
 */
#include "pcap/sanitize.hpp"

#include <gtest/gtest.h>

namespace corvane::pcap {
namespace {

std::size_t chars(const std::string& s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "é" is C3 A9 and adds one, where size() would add two.
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(Sanitize, ClampCountsCharactersAndMarksTheCut) {
    EXPECT_EQ(clamp(std::string(300, 'x'), 256), std::string(256, 'x') + "\u2026");
    EXPECT_EQ(clamp(std::string(256, 'x'), 256), std::string(256, 'x'));
    std::string accents;
    for (int i = 0; i < 256; ++i) accents += "\u00e9";
    EXPECT_EQ(clamp(accents, 256), accents);
    EXPECT_EQ(chars(clamp(accents + "\u00e9", 256)), 257u);
}

TEST(Sanitize, StripControlsReplacesTheSetWithDots) {
    EXPECT_EQ(strip_controls("a\tb\u200Fc"), "a.b.c");
    EXPECT_EQ(strip_controls("caf\u00e9 \u2192 x"), "caf\u00e9 \u2192 x");
    EXPECT_EQ(strip_controls("\x01\x1b\x7f\u0085\u202E\u2066\uFEFF"), ".......");
    EXPECT_EQ(strip_controls("\r\n"), "..");
    // ByteSpan that are not UTF-8 become U+FFFD first.
    EXPECT_EQ(strip_controls("a\xff"), "a\uFFFD");
    for (auto* f :
         {+[](std::string_view t) { return strip_controls(t); }, +[](std::string_view t) { return field(t); },
          +[](std::string_view t) { return long_field(t); }})
        EXPECT_EQ(f(""), "");
    EXPECT_EQ(clamp("", 0), "");
}

TEST(Sanitize, FieldsStripThenClamp) {
    EXPECT_EQ(field(std::string(300, '\n')), std::string(256, '.') + "\u2026");
    EXPECT_EQ(long_field(std::string(1024, 'y')), std::string(1024, 'y'));
    EXPECT_EQ(chars(long_field(std::string(2000, 'y'))), 1025u);
}

}  // namespace
}  // namespace corvane::pcap
