#include "redact/conversation_redactor.hpp"

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redact/filter.hpp"
#include "redact/seen_secrets.hpp"
#include "testing/expected.hpp"
#include "testing/wipe_check.hpp"

namespace corvane::redact {
namespace {

using ::corvane::testing::FailsWithKind;
using ::corvane::testing::HasValue;

TEST(ConversationRedactor, NumbersSecretsInTheOrderTheyAreMetAcrossOneTurn) {
    ConversationRedactor r;
    EXPECT_EQ(r.redact("snmp-server community n0c-ro RO"),
              "snmp-server community [REDACTED:snmp-community#1] RO");
    // One counter for all names.
    EXPECT_EQ(r.redact("enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0"),
              "enable secret [REDACTED:cisco-enable-secret#2]");
    // The same secret in a later tool output keeps its number; a new one takes the next.
    EXPECT_EQ(r.redact("snmp-server community n0c-ro RO\nsnmp-server community n0c-rw RW"),
              "snmp-server community [REDACTED:snmp-community#1] RO\nsnmp-server community "
              "[REDACTED:snmp-community#3] RW");
}

TEST(ConversationRedactor, OneSecretTextUnderTwoNamesGetsTwoNumbers) {
    ConversationRedactor r;
    EXPECT_EQ(r.redact("enable secret Hunter22\npassword: Hunter22"),
              "enable secret [REDACTED:cisco-enable-secret#1]\npassword: [REDACTED:generic-password#2]");
}

TEST(ConversationRedactor, PemBlocksAreNumberedFirstThenRowByRow) {
    ConversationRedactor r;
    EXPECT_EQ(
        r.redact("password: first\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n"
                 "snmp-server community second\n"),
        "password: [REDACTED:generic-password#3]\n[REDACTED:pem-block#1]\n"
        "snmp-server community [REDACTED:snmp-community#2]\n");
}

TEST(ConversationRedactor, QuotedCommunityTakesTwoNumbersAndKeepsThemInTheTurn) {
    ConversationRedactor r;
    const std::string line = "set snmp community \"pub lic\" authorization read-only";
    // Number 1 is the value inside the quotes; the quoted marker is then taken whole.
    EXPECT_EQ(r.redact(line), "set snmp community [REDACTED:snmp-community#2] authorization read-only");
    EXPECT_EQ(r.redact(line), "set snmp community [REDACTED:snmp-community#2] authorization read-only");
}

TEST(ConversationRedactor, JsonRedactionTakesHexTokensToo) {
    ConversationRedactor r;
    const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ(r.redact_json(R"({"id": ")" + hex40 + R"(", "name": "ap-1"})"),
              R"({"id": "[REDACTED:hex-blob#1]", "name": "ap-1"})");
    EXPECT_EQ(r.redact_json(R"({"x-api-key": "k"})"), R"({"x-api-key": "[REDACTED:api-json-secret#2]"})");
}

TEST(ConversationRedactor, ASecondPassRenumbersOnlyQuotedMarkers) {
    ConversationRedactor r;
    const std::string once = r.redact(
        "set system root-authentication encrypted-password \"$6$abc$defghijk\"\nsnmp-server community c0m "
        "RO");
    EXPECT_EQ(once,
              "set system root-authentication encrypted-password \"[REDACTED:junos-encrypted-password#1]\"\n"
              "snmp-server community [REDACTED:snmp-community#2] RO");
    EXPECT_EQ(r.redact(once),
              "set system root-authentication encrypted-password \"[REDACTED:junos-encrypted-password#3]\"\n"
              "snmp-server community [REDACTED:snmp-community#2] RO");

    // The stateless filter makes a quoted numbered marker its own and leaves the others.
    const auto filter = RedactionFilter::standard();
    const std::string filtered = filter.redact(once);
    EXPECT_EQ(filtered,
              "set system root-authentication encrypted-password \"[REDACTED:junos-encrypted-password]\"\n"
              "snmp-server community [REDACTED:snmp-community#2] RO");
    EXPECT_EQ(filter.redact(filtered), filtered);
}

TEST(ConversationRedactor, ClearWipesTheTableAndStartsAgainAtOne) {
    ConversationRedactor r;
    r.redact("vtp password a1\nvtp password a2");
    EXPECT_EQ(r.remembered(), 2u);
    r.clear();
    EXPECT_EQ(r.remembered(), 0u);
    EXPECT_EQ(r.redact("vtp password a2"), "vtp password [REDACTED:vtp-password#1]");
}

TEST(SeenSecrets, WipesEverySecretWhenCleared) {
    using corvane::testing::FreedBuffers;
    using corvane::testing::WipeCheckingAllocator;
    FreedBuffers::reset();
    {
        SeenSecrets<WipeCheckingAllocator<char>> table;
        for (int i = 0; i < 100; ++i) table.insert("snmp-community", "community-" + std::to_string(i), i + 1);
        EXPECT_EQ(table.find("snmp-community", "community-7"), 8u);
        EXPECT_EQ(table.find("aaa-key", "community-7"), std::nullopt);
        table.clear();
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(FreedBuffers::freed, FreedBuffers::allocated);
        table.insert("aaa-key", "kept until the table goes", 1);
    }
    EXPECT_EQ(FreedBuffers::freed, FreedBuffers::allocated);
    EXPECT_EQ(FreedBuffers::freed_dirty, 0u);
}

TEST(SeenSecrets, IsBounded) {
    SeenSecrets<> table;
    std::size_t stored = 0;
    for (std::size_t i = 0; i < SeenSecrets<>::kMaxEntries + 10; ++i)
        stored += table.insert("hex-blob", std::to_string(i), static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(stored, SeenSecrets<>::kMaxEntries);
    EXPECT_EQ(table.size(), SeenSecrets<>::kMaxEntries);
    EXPECT_FALSE(table.insert("hex-blob", std::string(16, 'x'), 1));

    SeenSecrets<> bytes;
    EXPECT_TRUE(bytes.insert("pem-block", std::string(SeenSecrets<>::kMaxBytes - 1, 'k'), 1));
    EXPECT_FALSE(bytes.insert("pem-block", "ab", 2));
    EXPECT_TRUE(bytes.insert("pem-block", "a", 3));
}

TEST(SharedConversationRedactor, ServesSeveralThreadsWithOneNumbering) {
    SharedConversationRedactor shared;
    std::vector<std::thread> threads;
    std::vector<std::string> out(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto r = shared.redact("snmp-server community same RO");
                if (r) out[t] = *r;
            }
        });
    for (auto& th : threads) th.join();
    for (const auto& o : out) EXPECT_EQ(o, "snmp-server community [REDACTED:snmp-community#1] RO");
}

TEST(SharedConversationRedactor, AFailureUnderTheLockEndsTheTurnNotTheProgram) {
    SharedConversationRedactor shared;
    EXPECT_THAT(shared.redact("vtp password v1"),
                HasValue(::testing::Eq("vtp password [REDACTED:vtp-password#1]")));
    const auto failed =
        shared.with_redactor([](ConversationRedactor&) -> std::string { throw std::bad_alloc(); });
    EXPECT_THAT(failed, FailsWithKind(RedactError::Kind::poisoned));
    // Every later call of the turn fails the same way.
    for (const auto& later : {shared.redact("vtp password v1"), shared.redact_json("{}")}) {
        EXPECT_THAT(later, FailsWithKind(RedactError::Kind::poisoned));
        if (!later) {
            EXPECT_EQ(later.error().message(), "conversation redactor mutex poisoned");
        }
    }
}

TEST(SharedConversationRedactor, EachTurnNumbersItsSecretsAfresh) {
    // A turn builds its own redactor; nothing seen in one turn carries into the next.
    auto first = std::make_shared<SharedConversationRedactor>();
    ASSERT_TRUE(first->redact("vtp password v1\nvtp password v2").has_value());
    first.reset();
    SharedConversationRedactor next;
    EXPECT_THAT(next.redact("vtp password v2"),
                HasValue(::testing::Eq("vtp password [REDACTED:vtp-password#1]")));
}

}  // namespace
}  // namespace corvane::redact
