/*
 * Checks the reading and writing of the account record through decode_me and to_json. Bodies are
 * decoded and dumped again, and the dump is compared as a whole string, so member order and
 * filled-in defaults count as much as the values. The last test lists bodies that must be refused,
 * mostly built from the two shared text constants with one thing wrong.
 */
#include "cloud_client/me.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::cloud_client {
namespace {

// A bare member without outer braces, so that it can be joined into larger objects. It leaves out
// period_provider_cost_microdollars, whose default of 0 the first test expects.
const std::string usage =
    R"("usage":{"period_start":1,"total_input_tokens":2,"total_output_tokens":3,"percent_of_budget":4})";
// Must stay below usage: both are set up at run time in the order they are defined, and this one
// copies the other's text.
const std::string minimal = R"({"user_id":"u","org_id":"o",)" + usage + "}";

TEST(MeResponse, AbsentMembersAreWrittenWithTheirDefaults) {
    auto me = decode_me(minimal);
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(to_json(*me).dump(),
              R"({"user_id":"u","org_id":"o","usage":{"period_start":1,"total_input_tokens":2,)"
              R"("total_output_tokens":3,"percent_of_budget":4,"period_provider_cost_microdollars":0},)"
              R"("spend_pause_until":null,"notices":[],"org":{"org_id":"","name":"","role":""},)"
              R"("requires_terms_acceptance":false,"terms_version":"","terms_url":"","privacy_url":""})");
}

TEST(MeResponse, FullRecordRoundTripsInDeclarationOrderAndDropsUnknownMembers) {
    // The members come in reverse order, with unknown ones at two depths and whitespace around the
    // object, none of which may matter. The pause time is the lowest 64-bit signed value, and
    // "odd" shows that severity is taken as free text.
    const std::string body =
        R"( {"extra":{"deep":[1,2]},"privacy_url":"p","terms_url":"t","terms_version":"v9",)"
        R"("requires_terms_acceptance":true,"org":{"name":"N","org_id":"O"},)"
        R"("notices":[{"created_at":-5,"body":"line1\nline2","title":"T","severity":"odd",)"
        R"("type":"x","id":"n1","ignored":null}],"spend_pause_until":-9223372036854775808,)"
        R"("usage":{"period_provider_cost_microdollars":-7,"percent_of_budget":95,)"
        R"("total_output_tokens":3,"total_input_tokens":2,"period_start":1},"org_id":"o","user_id":"u"}
 )";
    auto me = decode_me(body);
    ASSERT_TRUE(me.has_value());
    // The input org names no role and "owner" is expected here, whereas a record without any org
    // is written with an empty role.
    EXPECT_EQ(
        to_json(*me).dump(),
        R"({"user_id":"u","org_id":"o","usage":{"period_start":1,"total_input_tokens":2,)"
        R"("total_output_tokens":3,"percent_of_budget":95,"period_provider_cost_microdollars":-7},)"
        R"("spend_pause_until":-9223372036854775808,"notices":[{"id":"n1","type":"x","severity":"odd",)"
        R"("title":"T","body":"line1\nline2","created_at":-5}],"org":{"org_id":"O","name":"N","role":"owner"},)"
        R"("requires_terms_acceptance":true,"terms_version":"v9","terms_url":"t","privacy_url":"p"})");
}

TEST(MeResponse, BodiesThatBreakTheReadingRulesFail) {
    // Adds one member after a valid start, so a refusal can come from that member alone.
    const auto with = [](const std::string& member) {
        return R"({"user_id":"u","org_id":"o",)" + usage + "," + member + "}";
    };
    const std::string notice = R"("id":"n","type":"t","severity":"info","title":"T","body":"B")";
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"empty", ""},
        {"trailing text", minimal + " x"},
        {"two objects", minimal + minimal},
        {"not an object", "[]"},
        {"missing user_id", R"({"org_id":"o",)" + usage + "}"},
        {"usage without period_start",
         R"({"user_id":"u","org_id":"o","usage":{"total_input_tokens":2,"total_output_tokens":3,"percent_of_budget":4}})"},
        {"fractional integer",
         R"({"user_id":"u","org_id":"o","usage":{"period_start":1.0,"total_input_tokens":2,"total_output_tokens":3,"percent_of_budget":4}})"},
        {"exponent",
         R"({"user_id":"u","org_id":"o","usage":{"period_start":1e3,"total_input_tokens":2,"total_output_tokens":3,"percent_of_budget":4}})"},
        {"quoted number",
         R"({"user_id":"u","org_id":"o","usage":{"period_start":"1","total_input_tokens":2,"total_output_tokens":3,"percent_of_budget":4}})"},
        {"beyond int64", with(R"("spend_pause_until":9223372036854775808)")},
        {"notices null", with(R"("notices":null)")},
        {"notice without created_at", with(R"("notices":[{)" + notice + "}]")},
        {"notice with fractional created_at", with(R"("notices":[{)" + notice + R"(,"created_at":1.5}])")},
        {"org null", with(R"("org":null)")},
        {"org without name", with(R"("org":{"org_id":"x"})")},
        {"terms flag not boolean", with(R"("requires_terms_acceptance":1)")},
        {"text null", with(R"("terms_url":null)")},
        {"duplicate member", with(R"("user_id":"again")")},
        {"duplicate nested member", with(R"("org":{"org_id":"a","name":"n","name":"m"})")},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_me(c.body).has_value()) << c.name;
    // A repeated member the record does not list is skipped like any other.
    EXPECT_TRUE(decode_me(with(R"("x":1,"x":2)")).has_value());
    // An empty list is valid, unlike the null refused above.
    EXPECT_TRUE(decode_me(with(R"("notices":[])")).has_value());
}

}  // namespace
}  // namespace corvane::cloud_client
