// The corpus as a table: every marked secret becomes its marker, everything
// else stays, in each family's own display format.

#include "redact/tests/corpus.hpp"

#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redact/catalogue.hpp"
#include "redact/conversation_redactor.hpp"
#include "redact/filter.hpp"

namespace corvane::redact {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ValuesIn;

const std::vector<corpus::Excerpt>& excerpts() {
    static const std::vector<corpus::Excerpt> all = corpus::load(corpus::directory());
    return all;
}

class Corpus : public ::testing::TestWithParam<corpus::Excerpt> {};

TEST_P(Corpus, TheStandardFilterTakesEveryMarkedSecretAndNothingElse) {
    const corpus::Excerpt& e = GetParam();
    const std::string once = RedactionFilter::standard().redact(e.text);
    EXPECT_EQ(once, e.redacted);
    EXPECT_EQ(RedactionFilter::standard().redact(once), once);
    // The keyword and prefilter searches find what every row in turn finds.
    const auto plain = [](std::string_view name, std::string_view) {
        return "[REDACTED:" + std::string(name) + "]";
    };
    EXPECT_EQ(Catalogue::standard()->redact_settled(e.text, {}, plain, Catalogue::Prefilter::bypass), once);
    for (const auto& mark : e.marks)
        for (const auto& canary : corpus::canaries(mark)) EXPECT_THAT(once, Not(HasSubstr(canary)));
}

// The markers of one turn: one counter from 1, one number per (name, secret),
// and the same numbers when the same text comes back.
TEST_P(Corpus, TheConversationRedactorNumbersTheSameSecretsAsToday) {
    const corpus::Excerpt& e = GetParam();
    ConversationRedactor redactor;
    const std::string numbered = redactor.redact(e.text);
    EXPECT_EQ(redactor.redact(e.text), numbered);

    static const std::regex marker(R"(\[REDACTED:([a-z0-9-]+)#([0-9]+)\])");
    std::vector<std::pair<std::string, unsigned>> found;
    for (auto it = std::sregex_iterator(numbered.begin(), numbered.end(), marker);
         it != std::sregex_iterator(); ++it)
        found.emplace_back((*it)[1], std::stoul((*it)[2]));
    EXPECT_EQ(std::regex_replace(numbered, std::regex(R"(#[0-9]+\])"), "]"), e.redacted);
    ASSERT_EQ(found.size(), e.marks.size());

    std::map<std::pair<std::string, std::string>, unsigned> number_of;
    std::map<unsigned, std::pair<std::string, std::string>> key_of;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto key = std::make_pair(e.marks[i].name, e.marks[i].secret);
        EXPECT_EQ(found[i].first, e.marks[i].name);
        EXPECT_GE(found[i].second, 1u);
        EXPECT_LE(found[i].second, redactor.remembered());
        EXPECT_EQ(number_of.emplace(key, found[i].second).first->second, found[i].second)
            << e.marks[i].secret;
        EXPECT_EQ(key_of.emplace(found[i].second, key).first->second, key) << e.marks[i].secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Corpus, ValuesIn(excerpts()), [](const auto& param_info) {
    std::string name = param_info.param.file + "_" + std::to_string(param_info.index);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// A canary that the corpus also prints unmarked would prove nothing when it is
// looked for in what the filter, the model or a file received.
TEST(CorpusFile, EveryCanaryStandsOnlyWhereItIsMarked) {
    ASSERT_FALSE(excerpts().empty());
    std::string everything;
    for (const auto& e : excerpts()) everything += e.text;
    for (const auto& e : excerpts())
        for (const auto& mark : e.marks)
            for (const auto& canary : corpus::canaries(mark)) {
                EXPECT_GE(canary.size(), 6u) << canary;
                std::size_t seen = 0;
                for (auto at = everything.find(canary); at != std::string::npos;
                     at = everything.find(canary, at + 1))
                    ++seen;
                EXPECT_EQ(seen, 1u) << canary << " in " << e.file << ": " << e.title;
            }
}

}  // namespace
}  // namespace corvane::redact
