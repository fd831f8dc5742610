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
        // Quotes hide nothing: a device or a shell may not honour them.
        {"show x | include \"a>b\"",
         deny("blocked: output redirection ('>' / '>>') writes to the device filesystem", false)},
        {"show x | include 'a>b'",
         deny("blocked: output redirection ('>' / '>>') writes to the device filesystem", false)},
        {"show x | include \"a >b > f", deny("blocked: unbalanced quote — matched unclosed \"", false)},
        {"show x ' | tee y", deny("blocked: unbalanced quote — matched unclosed '", false)},
        {"show x | include \"it's\"", allow},
        // pipe_blocked is tried on every piece, the first one too.
        {"show x | include \"a | tee b\"", deny("pipe stage blocked (quote-agnostic): matched ^tee", false)},
        {"show redirect", deny("pipe stage blocked (quote-agnostic): matched redirect", false)},
        {"show x | include \"a|b\"", deny("pipe stage default-deny: no allowed match", true)},
        {"show run", deny("blocked (block-wins): matched ^show run", false)},
        {"ping secret", deny("blocked (block-wins): matched secret", false)},
        {"reload secret", deny("blocked: matched secret", false)},
        {"reload", deny("default-deny: no allowed match", true)},
        {"| include x", deny("default-deny: no allowed match", true)},
        {"show x |", deny("default-deny: empty pipe stage", true)},
        {"show x | | count", deny("default-deny: empty pipe stage", true)},
        {"show x | count", allow},
        {"show x | include a | count", allow},
        {"show x | sort", deny("pipe stage default-deny: no allowed match", true)},
        // Chaining and substitution, in any stage, quoted or not, before any rule.
        {"show x; reload", deny("blocked: command chaining or substitution — matched ;", false)},
        {"show x && reload", deny("blocked: command chaining or substitution — matched &&", false)},
        {"show x || count", deny("blocked: command chaining or substitution — matched ||", false)},
        {"show x & reload", deny("blocked: command chaining or substitution — matched &", false)},
        {"show x `reload`", deny("blocked: command chaining or substitution — matched `", false)},
        {"show x $(reload)", deny("blocked: command chaining or substitution — matched $(", false)},
        {"show x ${IFS}", deny("blocked: command chaining or substitution — matched ${", false)},
        {"show x <(reload)", deny("blocked: command chaining or substitution — matched <(", false)},
        {"show x | include \"a;b\"", deny("blocked: command chaining or substitution — matched ;", false)},
        {"show x | include a | count ; reload",
         deny("blocked: command chaining or substitution — matched ;", false)},
        {"show run; reload", deny("blocked: command chaining or substitution — matched ;", false)},
        // On a network CLI a shell may read the line instead: what it would
        // expand, and options and files past a pipe, are refused once the
        // rules allow the rest.
        {"show x $HOME", deny("blocked: '$' means something else to a shell the line may reach", false)},
        {"show x | include -c q",
         deny("blocked: pipe stage argument '-c' reads as an option to a program", false)},
        {"show x | include /etc/passwd",
         deny("blocked: pipe stage argument '/etc/passwd' names a file", false)},
        // A short form that a shell reads as a shell, with its flag.
        {"sh -c reload", deny("blocked: shell flag after a short form of show — matched sh -c", false)},
        {"SH -", deny("blocked: shell flag after a short form of show — matched sh -", false)},
        {"sh ip -x", allow},
        // Hidden or non-ASCII spaces are refused, not folded.
        {"show\u00a0version",
         deny("non-ASCII space, format or separator character U+00A0 in command — the device would receive "
              "what the reader cannot see; type plain spaces",
              true)},
    };
    for (const auto& c : cases) EXPECT_EQ(text(engine.evaluate(junos, c.command)), c.decision) << c.command;
}

// Every character a reader cannot tell from a space or cannot see at all.
TEST(Evaluate, HiddenCharactersAreRefusedOnEveryVendor) {
    const PolicyEngine engine =
        engine_of({{"junos.yaml", kGated}, {"lab.yaml", "mode: unrestricted\nwarning: careful\n"}});
    for (const char* tag : {"junos", "lab", "acme"}) {
        for (const char* hidden : {"\u00a0", "\u00ad", "\u1680", "\u180e", "\u2000", "\u200a", "\u200b",
                                   "\u200c", "\u200d", "\u200e", "\u200f", "\u2028", "\u2029", "\u202e",
                                   "\u202f", "\u205f", "\u2060", "\u2066", "\u3000", "\ufeff", "\ufe0f"}) {
            const std::string command = std::string("show") + hidden + "version";
            const Decision d = engine.evaluate(Vendor::from_tag(tag), command);
            const auto* refused = std::get_if<Deny>(&d);
            ASSERT_NE(refused, nullptr) << tag << " " << command;
            EXPECT_THAT(refused->reason,
                        ::testing::StartsWith("non-ASCII space, format or separator character U+"))
                << tag;
            EXPECT_TRUE(refused->default_deny);
        }
        // Visible non-ASCII letters are judged, not refused as hidden.
        EXPECT_THAT(text(engine.evaluate(Vendor::from_tag(tag), "show caf\u00e9")),
                    ::testing::Not(::testing::HasSubstr("non-ASCII space")));
    }
}

TEST(Evaluate, CommandsAreBoundedInLength) {
    const PolicyEngine engine = engine_of({{"junos.yaml", kGated}});
    const Vendor junos = Vendor::from_tag("junos");
    const std::string longest = "show " + std::string(max_command_characters - 5, 'x');
    EXPECT_EQ(text(engine.evaluate(junos, longest)), allow);
    EXPECT_EQ(text(engine.evaluate(junos, longest + "x")),
              deny("command too long: 4097 characters, at most 4096", true));
    // Characters, not bytes.
    const std::string wide = "show " + [] {
        std::string s;
        for (std::size_t i = 0; i < max_command_characters - 5; ++i) s += "\u00e9";
        return s;
    }();
    EXPECT_EQ(text(engine.evaluate(junos, wide)), allow);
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
    EXPECT_EQ(s->precedence, Precedence::block_wins);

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
