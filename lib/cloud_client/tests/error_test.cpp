/*
 * Checks how a failed cloud reply or a failed send turns into an Error, down to the exact message
 * text. error_for_status takes a status and a raw body: a recognised code in a JSON object gives a
 * typed error, and the other bodies in the table fall back to the plain status kind with the body
 * quoted. Later tests read the data that typed errors carry, the shortening of long bodies, and
 * the split between transport and certificate failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_client/error.hpp"

namespace corvane::cloud_client {
namespace {

// One reply with the kind and whole message expected from it. The name becomes part of the test's
// name, so GoogleTest needs it unique and made of letters, digits or underscores.
struct StatusCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string message;
};

class ErrorForStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ErrorForStatus, ReadsTheServiceCode) {
    const auto& c = GetParam();
    const Error e = error_for_status(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
}

// The fallback rows differ in why no typed error results: an empty or non-JSON body, an array, a
// number as the code, or a code without a kind of its own. An empty body also drops the colon, and
// a missing quota reason reads as "unspecified".
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorForStatus,
    ::testing::Values(
        StatusCase{"EmptyBodyHasNoColon", 503, "", ErrorKind::status, "Cloud returned status 503"},
        StatusCase{"LineBreakDropped", 500, "oops\n", ErrorKind::status, "Cloud returned status 500: oops"},
        StatusCase{"NotJson", 502, "<html>", ErrorKind::status, "Cloud returned status 502: <html>"},
        StatusCase{"OtherCode", 403, R"({"error":"model_requires_byok"})", ErrorKind::status,
                   R"(Cloud returned status 403: {"error":"model_requires_byok"})"},
        StatusCase{"NumericCode", 400, R"({"error":7})", ErrorKind::status,
                   R"(Cloud returned status 400: {"error":7})"},
        StatusCase{"ArrayBody", 400, R"(["error"])", ErrorKind::status,
                   R"(Cloud returned status 400: ["error"])"},
        StatusCase{"RateLimited", 429, R"({"error":"rate_limit_exceeded","retry_after_seconds":30})",
                   ErrorKind::rate_limited, "Cloud rate limit hit: rate_limit_exceeded"},
        StatusCase{"QuotaWithoutReason", 402, R"({"error":"budget_exceeded"})", ErrorKind::quota_exceeded,
                   "Cloud quota exceeded: budget_exceeded (unspecified)"},
        StatusCase{"QuotaWithReason", 402, R"({"error":"budget_exceeded","reason":"monthly"})",
                   ErrorKind::quota_exceeded, "Cloud quota exceeded: budget_exceeded (monthly)"},
        StatusCase{"SpendPaused", 402, R"({"error":"spend_paused"})", ErrorKind::spend_paused,
                   "Cloud spend pause active: spend_paused"},
        StatusCase{"ModelNotAllowed", 403, R"({"error":"model_not_allowed"})", ErrorKind::model_not_allowed,
                   "Cloud rejected model: model_not_allowed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ErrorForStatus, ReadsEachCodesData) {
    // The member is raw JSON text spliced into the body, so "30" arrives as a number and "\"30\""
    // as a string.
    struct RetryCase {
        const char* member;
        std::optional<std::uint64_t> expected;
    };
    // The delay must be a whole number that fits 64 unsigned bits: 0 and 18446744073709551615 are
    // kept, while one more, a negative, a fraction or a string leaves it unset.
    for (const auto& c : std::initializer_list<RetryCase>{{"30", 30},
                                                          {"0", 0},
                                                          {"18446744073709551615", UINT64_MAX},
                                                          {"18446744073709551616", std::nullopt},
                                                          {"-1", std::nullopt},
                                                          {"1.5", std::nullopt},
                                                          {"\"30\"", std::nullopt}}) {
        const Error e = error_for_status(
            429, std::string(R"({"error":"rate_limit_exceeded","retry_after_seconds":)") + c.member + "}");
        EXPECT_EQ(e.retry_after_seconds(), c.expected) << c.member;
    }

    struct PausedCase {
        const char* member;
        std::optional<std::string> expected;
    };
    // Unlike the delay, this value may be a string or a number; 1767139200 comes back as its text.
    // Null counts as absent, like the missing member checked after the loop.
    for (const auto& c :
         std::initializer_list<PausedCase>{{R"("2026-12-31T00:00:00Z")", "2026-12-31T00:00:00Z"},
                                           {"1767139200", "1767139200"},
                                           {"null", std::nullopt}}) {
        const Error e =
            error_for_status(402, std::string(R"({"error":"spend_paused","paused_until":)") + c.member + "}");
        EXPECT_EQ(e.paused_until(), c.expected) << c.member;
    }
    EXPECT_EQ(error_for_status(402, R"({"error":"spend_paused"})").paused_until(), std::nullopt);

    // Entries that are not strings are skipped without spoiling the list, so the 3 goes and "a"
    // and "b" keep their order. A value that is not an array gives an empty list.
    EXPECT_THAT(error_for_status(403, R"({"error":"model_not_allowed","allowed_models":["a",3,"b"]})")
                    .allowed_models(),
                ::testing::ElementsAre("a", "b"));
    EXPECT_THAT(
        error_for_status(403, R"({"error":"model_not_allowed","allowed_models":"a"})").allowed_models(),
        ::testing::IsEmpty());
    // The typed cases keep neither the status nor the body.
    EXPECT_EQ(error_for_status(402, R"({"error":"budget_exceeded"})").status_code(), 0);
}

// Control characters are dropped and do not count towards the limit: if the two leading ones did,
// 99 pairs would show instead of 100. The limit is in characters, not bytes, so 200 characters
// here take 300 bytes and no é is split.
TEST(ErrorForStatus, StatusKeepsTheWholeBodyButShowsTwoHundredCharacters) {
    std::string body = "\x01\x02";
    for (int i = 0; i < 500; ++i) body += "\xC3\xA9x";  // é then x: 1000 characters
    const Error e = error_for_status(500, body);
    EXPECT_EQ(e.body(), body);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "\xC3\xA9x";
    EXPECT_EQ(e.message(), "Cloud returned status 500: " + expected);
}

TEST(CloudError, FixedMessages) {
    EXPECT_EQ(Error::auth_expired().message(), "Authentication required \u2014 please sign in again");
    EXPECT_EQ(Error::not_signed_in().message(), "Not signed in \u2014 complete the sign-in flow first");
    EXPECT_EQ(Error::tls_trust().message(), "TLS certificate not trusted (tls_trust)");
    EXPECT_EQ(Error::keychain("locked").message(), "Keychain error: locked");
    EXPECT_EQ(Error::invalid_response("x").message(), "Invalid response shape: x");
    EXPECT_EQ(Error::internal("spawn_blocking join: gone").message(),
              "Internal client error: spawn_blocking join: gone");
    EXPECT_EQ(Error::status(500, "a\"b").debug(), R"(Status { status: 500, body: "a\"b" })");
}

TEST(CloudError, FromSendSeparatesCertificateRejection) {
    const Error refused =
        Error::from_send(http::HttpError(http::HttpErrorKind::connect, "Connection refused"));
    EXPECT_EQ(refused.kind(), ErrorKind::http);
    EXPECT_THAT(refused.message(), ::testing::StartsWith("HTTP transport error: "));
    const Error untrusted =
        Error::from_send(http::HttpError::certificate_rejected("unable to get local issuer"));
    // The reason passed in is left out of the message, which equals that of Error::tls_trust().
    EXPECT_EQ(untrusted.kind(), ErrorKind::tls_trust);
    EXPECT_EQ(untrusted.message(), "TLS certificate not trusted (tls_trust)");
}

}  // namespace
}  // namespace corvane::cloud_client
