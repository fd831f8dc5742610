/*
 * Runs the matchers on three fixed results: a success, a failure with an error object and a
 * failure with a plain string. Verdicts come from gMock's Matches(), which yields a bool, so a
 * mismatch can be asserted without failing the test. Wording is checked through explain() and
 * DescribeMatcher().
 */
#include "testing/expected.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

// The matchers guard every other test: one that matched too much would let
// failures pass unseen, so both answers of each are checked here.

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Error {
public:
    enum class Kind { missing, refused };
    Error(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind kind() const { return m_kind; }
    const std::string& message() const { return m_message; }

private:
    Kind m_kind;
    std::string m_message;
};

using Result = std::expected<int, Error>;
using TextResult = std::expected<int, std::string>;

const Result ok = 7;
const Result missing = std::unexpected(Error(Error::Kind::missing, "no such entry"));
const TextResult text_error = std::unexpected(std::string("bad input"));

// Captures what a matcher writes to its listener; the verdict itself is dropped.
template <class M, class T>
std::string explain(const M& matcher, const T& value) {
    ::testing::StringMatchResultListener listener;
    ::testing::ExplainMatchResult(matcher, value, &listener);
    return listener.str();
}

TEST(ExpectedMatchers, Succeeds) {
    EXPECT_TRUE(::testing::Matches(Succeeds())(ok));
    EXPECT_FALSE(::testing::Matches(Succeeds())(missing));
    // The error here is a std::string without message(), so this also compiles and runs the branch
    // of error_text that takes the text directly.
    EXPECT_FALSE(::testing::Matches(Succeeds())(text_error));
    EXPECT_EQ(explain(Succeeds(), missing), "fails with \"no such entry\"");
}

TEST(ExpectedMatchers, HasValue) {
    EXPECT_TRUE(::testing::Matches(HasValue(7))(ok));
    EXPECT_FALSE(::testing::Matches(HasValue(8))(ok));
    EXPECT_FALSE(::testing::Matches(HasValue(7))(missing));
}

TEST(ExpectedMatchers, FailsWithComparesTheWholeTextOrAppliesAMatcher) {
    const std::string_view view = "no such entry";
    EXPECT_TRUE(::testing::Matches(FailsWith("no such entry"))(missing));
    EXPECT_TRUE(::testing::Matches(FailsWith(std::string("no such entry")))(missing));
    EXPECT_TRUE(::testing::Matches(FailsWith(view))(missing));
    // A prefix of the message must not match as plain text, while the same words inside StartsWith
    // do.
    EXPECT_FALSE(::testing::Matches(FailsWith("no such"))(missing));
    EXPECT_TRUE(::testing::Matches(FailsWith(StartsWith("no such")))(missing));
    EXPECT_FALSE(::testing::Matches(FailsWith(HasSubstr("refused")))(missing));
    EXPECT_FALSE(::testing::Matches(FailsWith("no such entry"))(ok));
    EXPECT_TRUE(::testing::Matches(FailsWith("bad input"))(text_error));
    EXPECT_FALSE(::testing::Matches(FailsWith("bad"))(text_error));
    EXPECT_EQ(explain(FailsWith("x"), ok), "succeeds");
    // The text is turned into an Eq matcher before it is described, hence "is equal to".
    EXPECT_EQ(::testing::DescribeMatcher<Result>(FailsWith("x")),
              "fails with a message that is equal to \"x\"");
}

TEST(ExpectedMatchers, FailsWithKind) {
    EXPECT_TRUE(::testing::Matches(FailsWithKind(Error::Kind::missing))(missing));
    EXPECT_FALSE(::testing::Matches(FailsWithKind(Error::Kind::refused))(missing));
    // A success holds no error, so the matcher has to answer before it asks for kind().
    EXPECT_FALSE(::testing::Matches(FailsWithKind(Error::Kind::missing))(ok));
}

}  // namespace
}  // namespace corvane::testing
