/*
 * Checks the random sign-in state and the lookup of one value in a query string.
 */
#include "cloud_client/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::cloud_client {
namespace {

TEST(SigninState, IsSixtyFourLowerHexDigitsAndFreshEachTime) {
    auto a = generate_signin_state();
    auto b = generate_signin_state();
    ASSERT_TRUE(a && b);
    EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(*a, *b);
}

TEST(QueryValue, DecodesLikeAFormAndTakesTheFirstMatch) {
    struct Case {
        const char* query;
        const char* key;
        std::optional<std::string> value;
    };
    // Names are decoded before the comparison, so "st%61te" matches "state". A plus becomes a
    // space while %2B becomes a plus; a broken escape stays as written, and the lone byte 0xFF
    // turns into U+FFFD, written here as its three UTF-8 bytes.
    for (const auto& c : std::initializer_list<Case>{
             {"state=S&state=X", "state", "S"},
             {"state=a%62c", "state", "abc"},
             {"st%61te=v", "state", "v"},
             {"a=1+2%2B3", "a", "1 2+3"},
             {"&&state&x=1", "state", ""},
             {"state=", "state", ""},
             {"access=A", "state", std::nullopt},
             {"", "state", std::nullopt},
             {"state=%zz%4", "state", "%zz%4"},
             {"state=%ff", "state", "\xef\xbf\xbd"},
             {"a=b=c", "a", "b=c"},
         })
        EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
}

}  // namespace
}  // namespace corvane::cloud_client
