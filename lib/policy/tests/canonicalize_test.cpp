#include "policy/canonicalize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "policy/pattern.hpp"
#include "policy/pipe.hpp"

namespace corvane::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Canonicalize, WhiteSpaceCaseAndComposition) {
    const AliasMap none;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"\u00a0\u3000 ", ""},
        {"  Show   IP  Route ", "show ip route"},
        {"show\u00a0ip\u2003route", "show ip route"},
        {"show\u3000\u202fversion", "show version"},
        {"show \"Two   Words\"", "show \"two words\""},
        // e + combining acute becomes the precomposed letter.
        {"caf\u0065\u0301", "caf\u00e9"},
        // A full-width letter stays full-width, only lower-cased.
        {"\uff33HOW", "\uff53how"},
        // Final sigma at the end of a word, medial sigma inside it.
        {"\u039f\u0394\u039f\u03a3 \u03a3\u039f", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf"},
        {"\u0130", "i\u0307"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalize(c.in, none), c.out) << c.in;
}

TEST(Canonicalize, AliasReplacesOnlyTheFirstWord) {
    const AliasMap aliases{{"sh", "show"}, {"sib", "show ip bgp"}};
    EXPECT_EQ(canonicalize("SH version", aliases), "show version");
    EXPECT_EQ(canonicalize("show sh", aliases), "show sh");
    EXPECT_EQ(canonicalize("Sib   summary", aliases), "show ip bgp summary");
    // No space before the pipe: the word is "sh|", not an alias.
    EXPECT_EQ(canonicalize("sh| include x", aliases), "sh| include x");
}

TEST(SplitPipe, QuotesAndEmptyStages) {
    struct Case {
        const char* in;
        std::vector<std::string_view> stages;
    } cases[] = {
        {"show version", {"show version"}},
        {" show run | include a  |  count ", {"show run", "include a", "count"}},
        // Quotes hide no pipe.
        {"show run | include \"a|b\"", {"show run", "include \"a", "b\""}},
        {"show run | include 'a | b'", {"show run", "include 'a", "b'"}},
        {"x \"a | b", {"x \"a", "b"}},
        {"a || b", {"a", "", "b"}},
        {"a |", {"a", ""}},
        {"| a", {"", "a"}},
        {"|", {"", ""}},
        {"a\\|b", {"a\\", "b"}},
    };
    for (const auto& c : cases) {
        const PipeStages s = split_pipe(c.in);
        std::vector<std::string_view> got{s.first};
        got.insert(got.end(), s.rest.begin(), s.rest.end());
        EXPECT_EQ(got, c.stages) << c.in;
    }
    EXPECT_THAT(split_pipe("").rest, IsEmpty());
}

TEST(Syntax, RedirectsQuotesAndChainsAreFoundWhereverTheyStand) {
    EXPECT_TRUE(has_redirect("show run > flash:x"));
    EXPECT_TRUE(has_redirect("show run | include \"a>b\""));
    EXPECT_FALSE(has_redirect("show run | include a-b"));

    EXPECT_EQ(unclosed_quote("show run | include \"a|b\""), std::nullopt);
    EXPECT_EQ(unclosed_quote("x \"it's\" 'say \"hi'"), std::nullopt);
    EXPECT_EQ(unclosed_quote("show run ' > x"), '\'');
    EXPECT_EQ(unclosed_quote("show run \"a'"), '"');

    struct Case {
        const char* text;
        std::optional<std::string_view> token;
    } cases[] = {
        {"show version", std::nullopt},
        {"show $path", std::nullopt},
        {"a ; b", ";"},
        {"a;b", ";"},
        {"a && b", "&&"},
        {"a & b", "&"},
        {"a || b", "||"},
        {"a `b`", "`"},
        {"a $(b)", "$("},
        {"a ${b}", "${"},
        {"a <(b)", "<("},
        {"a >(b)", ">("},
        {"a \"x;y\"", ";"},
        {"a | b ; c && d", ";"},
        {"a && b ; c", "&&"},
    };
    for (const auto& c : cases) EXPECT_EQ(chaining_token(c.text), c.token) << c.text;
}

TEST(Pattern, PerlClassesHaveTheirUnicodeMeaning) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {R"(^reload\s+in)", "reload\u00a0in 5", true},
        {R"(^reload\s+in)", "reload\u3000in 5", true},
        {R"(^reload\S+)", "reload\u00a0", false},
        {R"(^reload\S)", "reloadé", true},
        {R"(^[\s]+x)", "\u2003x", true},
        {R"(^[^\s]+$)", "a\u2003b", false},
        {R"(^[\S]+$)", "a\u2003b", false},
        {R"(^[\S]+$)", "aéb", true},
        {R"(in \d+)", "in \u0665", true},
        {R"(^\D+$)", "abc\u0665", false},
        // Literal text and escaped backslashes are left alone.
        {R"(\Q\s\E)", "\\s", true},
        {R"(a\\s)", "a\\s", true},
        {R"([]\s]x)", "]x", true},
        {R"([[:alpha:]\s]+)", "ab c", true},
    };
    for (const auto& c : cases) {
        auto p = Pattern::compile(c.pattern);
        ASSERT_TRUE(p.has_value()) << c.pattern << ": " << p.error();
        EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " on " << c.text;
        EXPECT_EQ(p->source(), c.pattern);
    }
}

TEST(Pattern, LookAroundAndBackReferencesDoNotCompile) {
    EXPECT_FALSE(Pattern::compile("(?=show)").has_value());
    EXPECT_FALSE(Pattern::compile("(a)\\1").has_value());
    EXPECT_FALSE(Pattern::compile("(unbalanced").has_value());
    EXPECT_TRUE(Pattern::compile("(?i)SHOW").has_value());
}

}  // namespace
}  // namespace corvane::policy
