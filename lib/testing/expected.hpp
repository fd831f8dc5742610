#pragma once

// gMock matchers for std::expected whose error has message() (and kind(),
// for FailsWithKind), or is itself the text (std::string). A failing match
// prints the error's text.
//
//   EXPECT_THAT(load(path), Succeeds());
//   EXPECT_THAT(parse(text), HasValue(Eq(3)));
//   EXPECT_THAT(load(fifo), FailsWith("not a regular file"));          // exact text
//   EXPECT_THAT(load(fifo), FailsWith(HasSubstr("regular file")));     // any string matcher
//   EXPECT_THAT(load(fifo), FailsWithKind(FileStep::not_regular));

#include <string>
#include <string_view>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::testing {

namespace detail {

template <class E>
std::string error_text(const E& error) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>)
        return std::string(std::string_view(error));
    else
        return error.message();
}

// A text is compared whole (string_view included); anything else is taken as
// a string matcher.
template <class M>
::testing::Matcher<const std::string&> text_matcher(const M& expected) {
    if constexpr (std::is_convertible_v<const M&, std::string_view>)
        return ::testing::Eq(std::string(std::string_view(expected)));
    else
        return ::testing::SafeMatcherCast<const std::string&>(expected);
}

}  // namespace detail

MATCHER(Succeeds, "succeeds") {
    if (!arg.has_value()) *result_listener << "fails with \"" << detail::error_text(arg.error()) << "\"";
    return arg.has_value();
}

MATCHER_P(HasValue, matcher, "has a value that matches") {
    if (!arg.has_value()) {
        *result_listener << "fails with \"" << detail::error_text(arg.error()) << "\"";
        return false;
    }
    return ::testing::ExplainMatchResult(matcher, *arg, result_listener);
}

// A text is compared whole; a string matcher is applied to the message.
MATCHER_P(FailsWith, message,
          "fails with a message that " +
              ::testing::DescribeMatcher<const std::string&>(detail::text_matcher(message))) {
    if (arg.has_value()) {
        *result_listener << "succeeds";
        return false;
    }
    const std::string text = detail::error_text(arg.error());
    *result_listener << "fails with \"" << text << "\"";
    return detail::text_matcher(message).Matches(text);
}

MATCHER_P(FailsWithKind, kind, "fails with the given kind") {
    if (arg.has_value()) {
        *result_listener << "succeeds";
        return false;
    }
    *result_listener << "fails with \"" << detail::error_text(arg.error()) << "\"";
    return arg.error().kind() == kind;
}

}  // namespace corvane::testing
