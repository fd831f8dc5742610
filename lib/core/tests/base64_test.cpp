/*
 * Checks the unpadded and the padded Base64 functions, each in two ways. The round-trip tests
 * encode the prefixes of one byte string, from 0 to 8 bytes, and decode them again, so all three
 * remainders modulo 3 come up. The refusal tests hand the decoders text in some other spelling and
 * expect the exact error message. The padded output is also held against the unpadded one, which
 * it must equal up to the first "=".
 */
#include "core/base64.hpp"

#include <array>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expected.hpp"

namespace corvane::core {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::HasValue;

TEST(Base64, UnpaddedLengthsRoundTrip) {
    // The length is given because the first byte is zero, where a plain C string would end. The
    // literal is split after \x10, since the hex escape would otherwise take in "ab" as further
    // digits.
    const std::string bytes(
        "\x00\xFF\x10"
        "ab\xE2\x82\xAC",
        8);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string text = base64_encode_unpadded(bytes.substr(0, n));
        // This is 4n/3 rounded up: 1 byte gives 6 / 3 = 2 characters, 2 give 10 / 3 = 3 and 3 give
        // 14 / 3 = 4.
        EXPECT_EQ(text.size(), (4 * n + 2) / 3) << n;
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_THAT(base64_decode_unpadded(text), HasValue(bytes.substr(0, n))) << n;
    }
    EXPECT_EQ(base64_encode_unpadded("ls\r"), "bHMN");
    EXPECT_EQ(base64_encode_unpadded("a"), "YQ");
}

TEST(Base64, RefusesEveryOtherSpelling) {
    struct Case {
        const char* text;
        const char* error;
    };
    // In "YR" two characters carry one byte and leave four spare bits, which must be zero: Q is 16
    // (010000) and passes, R is 17 (010001) and is refused.
    for (const auto& c : std::initializer_list<Case>{{"YQ==", "Invalid padding"},
                                                     {"YQ=", "Invalid padding"},
                                                     {"Y Q", "Invalid symbol 32, offset 1."},
                                                     {"YQ-_", "Invalid symbol 45, offset 2."},
                                                     {"YQxyz", "Invalid input length."},
                                                     {"YR", "Invalid last symbol 82, offset 1."}})
        EXPECT_THAT(base64_decode_unpadded(c.text), FailsWith(c.error)) << c.text;
}

TEST(Base64, PaddedLengthsRoundTrip) {
    const std::string bytes(
        "\x00\xFF\x10"
        "ab\xE2\x82\xAC",
        8);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string text = base64_encode(bytes.substr(0, n));
        EXPECT_EQ(text.size(), base64_encoded_size(n)) << n;
        // When n is a multiple of 3 there is no "=", find gives npos and substr keeps the whole
        // text.
        EXPECT_EQ(text.substr(0, text.find('=')), base64_encode_unpadded(bytes.substr(0, n))) << n;
        EXPECT_THAT(base64_decode(text), HasValue(bytes.substr(0, n))) << n;
        // Twelve characters are just enough for the longest input: 8 bytes make three groups of
        // four.
        std::array<char, 12> into{};
        EXPECT_EQ(std::string_view(into.data(), base64_encode_into(bytes.substr(0, n), into)), text) << n;
    }
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
}

TEST(Base64, PaddedRefusesEveryOtherSpelling) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const auto& c : std::initializer_list<Case>{{"YQ", "Invalid input length."},
                                                     {"YQ=", "Invalid input length."},
                                                     {"Y===", "Invalid padding"},
                                                     {"YQ=A", "Invalid padding"},
                                                     {"YQ==YWI=", "Invalid padding"},
                                                     {"YW I", "Invalid symbol 32, offset 2."},
                                                     {"YQ\n=", "Invalid symbol 10, offset 2."},
                                                     {"YR==", "Invalid last symbol 82, offset 1."},
                                                     {"YWJ=", "Invalid last symbol 74, offset 2."}})
        EXPECT_THAT(base64_decode(c.text), FailsWith(c.error)) << c.text;
}

}  // namespace
}  // namespace corvane::core
