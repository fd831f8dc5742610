#include "policy/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kGated = R"(
precedence: block-wins
canonicalization:
  aliases: {sh: show}
allowed: ['^show ', '^ping ']
blocked: ['^show run', 'secret']
pipe_allowed: ['^include ', '^count$']
pipe_blocked: ['^tee', 'redirect']
phrasebook: [show version, 'show run', 'show x | tee y', 'show x | sort', show version]
)";

PolicyEngine engine_of(std::vector<std::pair<std::string, std::string>> files) {
    std::vector<VendorPolicyPair> pairs;
    for (auto& [name, yaml] : files) {
        auto loaded = load_text(name, yaml);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
        if (loaded) pairs.push_back(std::move(*loaded));
    }
    return PolicyEngine::from_policies(std::move(pairs));
}

TEST(Evaluate, DecisionOrderAndReasons) {
    const PolicyEngine engine = engine_of({{"junos.yaml", kGated}});
    const Vendor junos = Vendor::from_tag("junos");
    struct Case {
        const char* command;
        std::string decision;
    } cases[] = {
        {"show version", allow},
        {"SH   Version", allow},
        {"show\u00a0version", allow},
        {"show version\t", deny("control character U+0009 in command — single-line commands only", true)},
        {"show\nversion", deny("control character U+000A in command — single-line commands only", true)},
        {"show \u009b1m", deny("control character U+009B in command — single-line commands only", true)},
        {"show \x9b", deny("invalid UTF-8 in command at byte 5 — text commands only", true)},
        {"   ", deny("default-deny: empty command", true)},
        {"show x > file",
         deny("blocked: output redirection ('>' / '>>') writes to the device filesystem", false)},
        // Redirection is checked before any rule, even a blocked one.
        {"show run >> file",
         deny("blocked: output redirection ('>' / '>>') writes to the device filesystem", false)},
        {"show x | include \"a>b\"", allow},
        {"show x | include 'a>b'", allow},
        {"show x | include \"a >b > f", allow},  // after the unclosed quote nothing counts
        // pipe_blocked is tried on every piece, quotes or not, the first one too.
        {"show x | include \"a | tee b\"", deny("pipe stage blocked (quote-agnostic): matched ^tee", false)},
        {"show redirect", deny("pipe stage blocked (quote-agnostic): matched redirect", false)},
        {"show run", deny("blocked (block-wins): matched ^show run", false)},
        {"ping secret", deny("blocked (block-wins): matched secret", false)},
        {"reload secret", deny("blocked: matched secret", false)},
        {"reload", deny("default-deny: no allowed match", true)},
        {"| include x", deny("default-deny: no allowed match", true)},
        {"show x |", deny("default-deny: empty pipe stage", true)},
        {"show x || count", deny("default-deny: empty pipe stage", true)},
        {"show x | count", allow},
        {"show x | include a | count", allow},
        {"show x | sort", deny("pipe stage default-deny: no allowed match", true)},
        // A quoted `|` keeps the stage whole, so the whole stage meets the rule.
        {"show x | include \"re|direct\" redirect",
         deny("pipe stage blocked (quote-agnostic): matched redirect", false)},
    };
    for (const auto& c : cases) EXPECT_EQ(text(engine.evaluate(junos, c.command)), c.decision) << c.command;
}

TEST(Evaluate, WholeStageMatchesPipeBlockedWhenPiecesDoNot) {
    const PolicyEngine engine = engine_of({{"junos.yaml", R"(
precedence: block-wins
allowed: ['^show ']
pipe_allowed: ['^include ']
pipe_blocked: ['include "a\|b"']
)"}});
    // The quote-agnostic pieces are `include "a` and `b"`; the stage is whole.
    EXPECT_EQ(text(engine.evaluate(Vendor::from_tag("junos"), "show x | include \"a|b\"")),
              deny("pipe stage blocked: matched include \"a\\|b\"", false));
}

TEST(Evaluate, AllowWinsLetsTheFirstStagePass) {
    const PolicyEngine engine = engine_of({{"junos.yaml", R"(
precedence: allow-wins
allowed: ['^show ']
blocked: ['^show run', 'run']
)"}});
    EXPECT_EQ(text(engine.evaluate(Vendor::from_tag("junos"), "show run")), allow);
}

TEST(Evaluate, VendorsWithoutPolicyAndUnrestrictedVendors) {
    const PolicyEngine engine =
        engine_of({{"nxos.yaml", kGated}, {"lab.yaml", "mode: unrestricted\nwarning: ' lab gear '\n"}});
    EXPECT_EQ(text(engine.evaluate(Vendor::from_tag("junos"), "show version")),
              deny("no policy registered for vendor junos", true));
    EXPECT_EQ(text(engine.evaluate(Vendor::from_tag("junos"), "a\tb")),
              deny("control character U+0009 in command — single-line commands only", true));
    EXPECT_EQ(text(engine.evaluate(Vendor::from_tag("cisco_nxos"), "show version")), allow);
    const Vendor lab = Vendor::from_tag("lab");
    for (const char* command : {"", "reload", "show x > y", "| |"})
        EXPECT_EQ(text(engine.evaluate(lab, command)), warn(" lab gear ")) << command;
    EXPECT_EQ(text(engine.evaluate(lab, "reload\r")),
              deny("control character U+000D in command — single-line commands only", true));
    EXPECT_EQ(text(PolicyEngine().evaluate(lab, "x")), deny("no policy registered for vendor lab", true));
}

TEST(Summary, PrunedPhrasebookAndRuleSources) {
    const PolicyEngine engine =
        engine_of({{"cisco_nxos.yaml", kGated},
                   {"lab.yaml", "mode: unrestricted\nwarning: careful\nphrasebook: [reload]\n"}});
    auto s = engine.summary(Vendor::from_tag("nxos"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->warning, std::nullopt);
    EXPECT_THAT(s->allowed, ElementsAre("^show ", "^ping "));
    EXPECT_THAT(s->blocked, ElementsAre("^show run", "secret"));
    EXPECT_THAT(s->pipe_allowed, ElementsAre("^include ", "^count$"));
    EXPECT_THAT(s->pipe_blocked, ElementsAre("^tee", "redirect"));
    // Repeated lines are judged one by one; refused ones are gone.
    EXPECT_THAT(s->phrasebook, ElementsAre("show version", "show version"));
    EXPECT_EQ(s->precedence, Precedence::BlockWins);

    auto lab = engine.summary(Vendor::from_tag("lab"));
    ASSERT_TRUE(lab.has_value());
    EXPECT_EQ(lab->warning, "careful");
    EXPECT_THAT(lab->phrasebook, ElementsAre("reload"));

    EXPECT_EQ(engine.summary(Vendor::from_tag("junos")), std::nullopt);
    std::vector<std::string> tags;
    for (const auto& v : engine.vendors()) tags.emplace_back(v.tag());
    EXPECT_THAT(tags, UnorderedElementsAre("nxos", "lab"));
    EXPECT_THAT(PolicyEngine().vendors(), IsEmpty());
}

}  // namespace
}  // namespace corvane::policy
