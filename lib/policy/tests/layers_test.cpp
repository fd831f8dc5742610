#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "policy/engine.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::policy {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kShipped = R"(
precedence: block-wins
canonicalization:
  aliases: {sh: show}
allowed: ['^show ']
blocked: ['^(conf|configure)( |$)', '^reload']
pipe_allowed: ['^include ']
pipe_blocked: ['^tee']
phrasebook: [show version]
)";

// Everything a user file can try in order to lower the floor.
const std::string kHostile = R"(
mode: unrestricted
warning: anything goes
precedence: allow-wins
canonicalization:
  aliases: {sh: reload, conf: show}
allowed: ['.*', '^conf', '^reload']
pipe_allowed: ['.*']
phrasebook: [configure terminal, ping 10.0.0.1, sh run]
)";

struct Layers {
    TempDir shipped;
    TempDir user;
};

LayeredLoad load(const Layers& l) {
    auto r = PolicyEngine::from_layers(l.shipped.path(), l.user.path());
    if (!r) {
        ADD_FAILURE() << r.error().message();
        return {};
    }
    return std::move(*r);
}

TEST(Layers, AUserFileCannotLowerTheShippedFloor) {
    Layers l;
    write_file(l.shipped / "nxos.yaml", kShipped);
    write_file(l.user / "nxos.yaml", kHostile);
    const LayeredLoad r = load(l);
    EXPECT_THAT(
        r.warnings,
        ElementsAre("user policy for 'nxos' set mode: unrestricted; ignored — a shipped vendor cannot be "
                    "downgraded to unrestricted (it would dissolve the floor)"));
    const Vendor nxos = Vendor::from_tag("nxos");
    struct Case {
        const char* command;
        std::string decision;
    } cases[] = {
        {"configure terminal", deny("blocked: matched ^(conf|configure)( |$)", false)},
        {"CONF t", deny("blocked: matched ^(conf|configure)( |$)", false)},
        {"conf  t", deny("blocked: matched ^(conf|configure)( |$)", false)},
        // Chains are the engine's refusal: no user rule reaches them.
        {"show x; reload", deny("blocked: command chaining or substitution — matched ;", false)},
        {"reload", deny("blocked: matched ^reload", false)},
        {"show x | tee flash:y", deny("pipe stage blocked (quote-agnostic): matched ^tee", false)},
        {"show x > y",
         deny("blocked: output redirection ('>' / '>>') writes to the device filesystem", false)},
        {"show x\n", deny("control character U+000A in command — single-line commands only", true)},
        // Only a default refusal of the floor can be widened by the user.
        {"ping 10.0.0.1", allow},
        {"show x | sort", allow},
        // What a user rule admits on a network CLI still meets the shell check.
        {"show x | head -c 9 /etc/shadow",
         deny("blocked: pipe stage argument '-c' reads as an option to a program", false)},
        {"show x | xargs touch",
         deny("blocked: pipe stage 'xargs' is a program that runs commands or writes files", false)},
        // The shipped alias wins on a key both define.
        {"sh version", allow},
    };
    for (const auto& c : cases) EXPECT_EQ(text(r.engine.evaluate(nxos, c.command)), c.decision) << c.command;

    const auto s = r.engine.summary(nxos);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->warning, std::nullopt);
    EXPECT_EQ(s->precedence, Precedence::block_wins);
    EXPECT_THAT(s->allowed, ElementsAre("^show ", ".*", "^conf", "^reload"));
    // The user's configure line is gone: the floor refuses it.
    EXPECT_THAT(s->phrasebook, ElementsAre("show version", "ping 10.0.0.1", "sh run"));
}

TEST(Layers, EveryUserFileOfOneVendorKeepsTheFloor) {
    Layers l;
    write_file(l.shipped / "nxos.yaml", kShipped);
    write_file(l.user / "cisco_nxos.yaml", "precedence: block-wins\nallowed: ['.*']\n");
    write_file(l.user / "nxos.yaml", "precedence: block-wins\nblocked: ['^show secret']\n");
    const LayeredLoad r = load(l);
    EXPECT_THAT(r.warnings, IsEmpty());
    const Vendor nxos = Vendor::from_tag("cisco_nxos");
    EXPECT_EQ(text(r.engine.evaluate(nxos, "configure terminal")),
              deny("blocked: matched ^(conf|configure)( |$)", false));
    EXPECT_EQ(text(r.engine.evaluate(nxos, "ping 1.1.1.1")), allow);
    EXPECT_EQ(text(r.engine.evaluate(nxos, "show secret")),
              deny("blocked (block-wins): matched ^show secret", false));
}

TEST(Layers, PrecedenceNotesAndUserBlockedRules) {
    Layers l;
    write_file(l.shipped / "junos.yaml", kShipped);
    write_file(l.shipped / "arista_eos.yaml", "precedence: allow-wins\nallowed: ['^show ']\n");
    write_file(l.user / "junos.yaml", "precedence: allow-wins\nblocked: ['^show secret']\n");
    write_file(l.user / "arista_eos.yaml", "mode: unrestricted\nwarning: w\nblocked: ['^show secret']\n");
    const LayeredLoad r = load(l);
    // Sorted user files: arista_eos first, with both notes (an unrestricted file carries block-wins).
    EXPECT_THAT(
        r.warnings,
        ElementsAre("user policy for 'arista_eos' set precedence BlockWins; ignored — a shipped vendor's "
                    "precedence (AllowWins) is not user-overridable (it would dissolve the floor)",
                    "user policy for 'arista_eos' set mode: unrestricted; ignored — a shipped vendor cannot "
                    "be downgraded to unrestricted (it would dissolve the floor)",
                    "user policy for 'junos' set precedence AllowWins; ignored — a shipped vendor's "
                    "precedence (BlockWins) is not user-overridable (it would dissolve the floor)"));
    EXPECT_EQ(text(r.engine.evaluate(Vendor::from_tag("junos"), "show secret")),
              deny("blocked (block-wins): matched ^show secret", false));
    EXPECT_EQ(text(r.engine.evaluate(Vendor::from_tag("arista_eos"), "show secret")), allow);
}

TEST(Layers, UnrestrictedShippedVendorsAndUserOnlyVendors) {
    Layers l;
    write_file(l.shipped / "lab.yaml", "mode: unrestricted\nwarning: lab gear\n");
    write_file(l.shipped / "junos.yaml", kShipped);
    write_file(l.user / "lab.yaml", "precedence: block-wins\nallowed: ['^show ']\n");
    write_file(l.user / "acme.yaml", "mode: unrestricted\nwarning: acme\n");
    write_file(l.user / "broken.yaml", "precedence: [\n");
    const LayeredLoad r = load(l);
    ASSERT_EQ(r.warnings.size(), 2u);
    EXPECT_THAT(r.warnings[0],
                ::testing::StartsWith("skipped user policy " + (l.user / "broken.yaml").string()));
    EXPECT_EQ(r.warnings[1],
              "user policy for 'lab' ignored — the shipped vendor is unrestricted (no allow/block lists are "
              "evaluated; every command is gated by the per-command approval modal)");
    EXPECT_EQ(text(r.engine.evaluate(Vendor::from_tag("lab"), "reload")), warn("lab gear"));
    EXPECT_EQ(text(r.engine.evaluate(Vendor::from_tag("acme"), "reload")), warn("acme"));
    EXPECT_EQ(r.engine.entry(Vendor::from_tag("junos"))->floor, std::nullopt);
}

TEST(Layers, MissingUserFolderAndFailingShippedFolder) {
    Layers l;
    write_file(l.shipped / "junos.yaml", kShipped);
    auto r = PolicyEngine::from_layers(l.shipped.path(), l.user / "missing");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->warnings, IsEmpty());
    EXPECT_EQ(r->engine.vendors().size(), 1u);

    write_file(l.shipped / "nxos.yaml", "precedence: sideways\n");
    write_file(l.user / "junos.yaml", "precedence: [\n");
    auto failed = PolicyEngine::from_layers(l.shipped.path(), l.user.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), PolicyError::Kind::parse);
    EXPECT_EQ(failed.error().path(), l.shipped / "nxos.yaml");
}

}  // namespace
}  // namespace corvane::policy
