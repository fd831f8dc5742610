/*
 * Checks the helpers that clean server text, answer keyboard-interactive prompts, list algorithms
 * and pick an RSA signature hash. The cases call the functions directly with literal input, so no
 * server is involved and their order does not matter. The algorithm cases pin positions as well as
 * sizes, because an SSH client's list order is its order of preference.
 */
#include "ssh/text.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ssh/ciphers.hpp"
#include "ssh/tests/support.hpp"
#include "testing/expected.hpp"

namespace corvane::ssh {
namespace {

using corvane::testing::HasValue;
using test::error_text;
using ::testing::ElementsAre;

TEST(SanitizeServerText, CleansAndCuts) {
    // Holds one input with its two expected results: `text` from the cleaner for messages,
    // `prompt` from the one that keeps tab and line feed.
    struct Case {
        std::string in, text, prompt;
    };
    // The colour sequence loses its ESC byte but keeps `[31m`, since those characters are
    // printable. `\r\n` becomes `\n` in a prompt and vanishes from plain text.
    const Case cases[] = {
        {"\x1b[31mred\x1b[0m", "[31mred[0m", "[31mred[0m"},
        {"Password:\r\n", "Password:", "Password:\n"},
        {"a\tb", "ab", "a\tb"},
        {"caf\xc3\xa9 \xe2\x9c\x93!", "caf !", "caf !"},
        {"\x01\x7f\xc3\xa9\r", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_server_text(c.in), c.text) << c.in;
        EXPECT_EQ(sanitize_server_prompt(c.in), c.prompt) << c.in;
    }
}

TEST(SanitizeServerText, CapCountsKeptCharactersOnly) {
    // 400 and 600 lie well past the caps of 160 and 512, so the results show the cut.
    const std::string printable(400, 'x');
    EXPECT_EQ(sanitize_server_text(printable), std::string(160, 'x'));
    EXPECT_EQ(sanitize_server_prompt(std::string(600, 'y')), std::string(512, 'y'));
    // Dropped characters before the cap do not shorten the result.
    EXPECT_EQ(sanitize_server_text(std::string(50, '\x01') + printable), std::string(160, 'x'));
}

TEST(KbiAnswers, OnePasswordPerPrompt) {
    const core::SecretString pw("s3cret");
    // The visible prompt `b` gets the password too: this function ignores echo, and judging a
    // prompt is left to asks_for_password.
    const auto three = kbi_password_responses({{"a", false}, {"b", true}, {"c", false}}, pw);
    ASSERT_EQ(three.size(), 3u);
    for (const auto& a : three) EXPECT_EQ(a.view(), "s3cret");
    EXPECT_TRUE(kbi_password_responses({}, pw).empty());
}

TEST(KbiAnswers, OnlyHiddenPasswordPromptsAreAnsweredWithThePassword) {
    EXPECT_TRUE(asks_for_password({"Password: ", false}));
    EXPECT_TRUE(asks_for_password({"Enter PASSCODE for user", false}));
    // The same text as the first case with echo on, so echo alone turns the answer to false.
    EXPECT_FALSE(asks_for_password({"Password: ", true}));
    EXPECT_FALSE(asks_for_password({"Verification code: ", false}));
}

TEST(KbiAnswers, OffersKbi) {
    EXPECT_FALSE(server_offers_kbi({AuthMethod::public_key, AuthMethod::password}));
    EXPECT_TRUE(server_offers_kbi({AuthMethod::public_key, AuthMethod::keyboard_interactive}));
    EXPECT_EQ(render_methods({AuthMethod::public_key, AuthMethod::keyboard_interactive}),
              "[PublicKey, KeyboardInteractive]");
}

TEST(AlgorithmSets, ModernAndLegacyLists) {
    const auto modern = client_config();
    const auto legacy = legacy_client_config();
    EXPECT_EQ(modern.kex.size(), 13u);
    EXPECT_EQ(modern.host_keys.size(), 6u);
    EXPECT_EQ(modern.ciphers.size(), 5u);
    EXPECT_EQ(modern.macs.size(), 4u);
    // ASSERT, because the kex indexing below would run past the end of a shorter vector.
    ASSERT_EQ(legacy.kex.size(), 16u);
    // The SHA-1 exchanges at 11 and 13 come after the SHA-256 one at 10, so a server that supports
    // both ends up with the stronger. The last two entries signal extensions and name no key
    // exchange.
    EXPECT_EQ(legacy.kex[10], "diffie-hellman-group-exchange-sha256");
    EXPECT_EQ(legacy.kex[11], "diffie-hellman-group14-sha1");
    EXPECT_EQ(legacy.kex[13], "diffie-hellman-group-exchange-sha1");
    EXPECT_EQ(legacy.kex[14], "kex-strict-c-v00@openssh.com");
    EXPECT_EQ(legacy.kex[15], "ext-info-c");
    EXPECT_EQ(legacy.host_keys.back(), "ssh-rsa");
    EXPECT_EQ(legacy.ciphers.size(), 7u);
    EXPECT_EQ(legacy.ciphers[5], "aes256-cbc");
    EXPECT_EQ(legacy.macs.size(), 6u);
    EXPECT_EQ(legacy.macs.back(), "hmac-sha1");
    EXPECT_EQ(modern.group_exchange.min, 3072u);
    EXPECT_EQ(legacy.group_exchange.min, 2048u);
    EXPECT_EQ(modern.keepalive_interval, std::chrono::seconds(15));
    EXPECT_EQ(modern.keepalive_max, 3u);
    // What libssh cannot offer is left out, in order; SHA-1 names never reach the modern set.
    EXPECT_EQ(library_list(modern.kex),
              "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
              "ecdh-sha2-nistp256,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
              "diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256");
}

// The flag permits weak crypto. Without it, legacy_only turns from SHA-1 into an error, and
// not_advertised turns from SHA-1 into `unknown`, which is still a value and not a failure.
TEST(ChooseRsaHash, Table) {
    EXPECT_THAT(choose_rsa_hash(RsaSupport::sha512, false, "u"), HasValue(RsaHash::sha512));
    EXPECT_THAT(choose_rsa_hash(RsaSupport::sha256, true, "u"), HasValue(RsaHash::sha256));
    EXPECT_THAT(choose_rsa_hash(RsaSupport::legacy_only, true, "u"), HasValue(RsaHash::sha1));
    EXPECT_EQ(error_text(choose_rsa_hash(RsaSupport::legacy_only, false, "neteng")),
              "authentication failed for user 'neteng': this device only accepts the legacy SHA-1 "
              "`ssh-rsa` signature for RSA keys. Reconnect and allow weak crypto when prompted, or use "
              "an ed25519 key.");
    EXPECT_THAT(choose_rsa_hash(RsaSupport::not_advertised, true, "u"), HasValue(RsaHash::sha1));
    EXPECT_THAT(choose_rsa_hash(RsaSupport::not_advertised, false, "u"), HasValue(RsaHash::unknown));
}

}  // namespace
}  // namespace corvane::ssh
