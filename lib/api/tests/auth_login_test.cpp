/*
 * Covers how credentials get into a request: as an auth header, through placeholders in login
 * headers and bodies, and as the text form of a certificate pin. Headers are built first and the
 * auth scheme is then applied over them, so the scheme's header wins. For logins, a plan reports
 * which placeholders are used, and the substitution then writes the values in the escaping that
 * the body's format needs. Failures are compared by exact text, because those messages must not
 * reveal the secret.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/login.hpp"
#include "testing/expected.hpp"

namespace corvane::api {
namespace {

using core::SecretString;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;

// Flattens a header map to plain pairs, keeping order and duplicates, so that tests can compare
// the secret values too.
std::vector<std::pair<std::string, std::string>> wire(const HeaderMap& map) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : map) out.emplace_back(f.name, std::string(f.value.view()));
    return out;
}

// Names are stored in lower case, so "Authorization" and "authorization" are the same header.
// Applying the bearer removes both and appends one entry, which is why x-a ends up first.
TEST(AppliedAuth, EachSchemeSetsOneHeaderReplacingTheUsers) {
    auto map =
        ApiClient::build_header_map({{"Authorization", "user's"}, {"authorization", "again"}, {"X-A", "1"}});
    ASSERT_THAT(map, Succeeds());
    // A tab and bytes above 0x7F are legal in a header value and must pass through unchanged.
    ASSERT_THAT(AppliedAuth::bearer(SecretString("tok\tn\xc3\xa9")).apply(*map), Succeeds());
    EXPECT_THAT(wire(*map), ::testing::ElementsAre(std::pair<std::string, std::string>{"x-a", "1"},
                                                   std::pair<std::string, std::string>{
                                                       "authorization", "Bearer tok\tn\xc3\xa9"}));

    HeaderMap basic;
    // An empty password still leaves the separating colon: "admin:" encodes to YWRtaW46.
    ASSERT_THAT(AppliedAuth::basic("admin", SecretString("")).apply(basic), Succeeds());
    EXPECT_EQ(wire(basic)[0].second, "Basic YWRtaW46");
    HeaderMap basic2;
    ASSERT_THAT(AppliedAuth::basic("Aladdin", SecretString("open sesame")).apply(basic2), Succeeds());
    EXPECT_EQ(wire(basic2)[0].second, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    // The header name is trimmed and lower-cased, but the prefix is used exactly as given, so its
    // trailing space separates "Token" from the key.
    auto key = AppliedAuth::api_key(" X-API-KEY ", "Token ", SecretString("k1"));
    ASSERT_THAT(key, Succeeds());
    EXPECT_EQ(key->owned_header(), "x-api-key");
    HeaderMap keyed;
    ASSERT_THAT(key->apply(keyed), Succeeds());
    EXPECT_EQ(wire(keyed)[0], (std::pair<std::string, std::string>{"x-api-key", "Token k1"}));
    EXPECT_TRUE(keyed[0].sensitive);

    EXPECT_THAT(AppliedAuth::api_key("", "", SecretString("k")), FailsWith("invalid request header ``"));
    // Trimming can't remove an inner space, and the message quotes the name as the user typed it.
    EXPECT_THAT(AppliedAuth::api_key(" X API ", "", SecretString("k")),
                FailsWith("invalid request header ` X API `"));
    HeaderMap untouched;
    // CR LF would end this header and begin another one, so the value is refused and the map must
    // stay unchanged.
    EXPECT_THAT(AppliedAuth::bearer(SecretString("a\r\nX-Evil: 1")).apply(untouched),
                FailsWith("the API key is not a valid HTTP header value"));
    EXPECT_TRUE(untouched.empty());
    EXPECT_FALSE(AppliedAuth::none().owned_header());
    ASSERT_THAT(AppliedAuth::none().apply(untouched), Succeeds());
    EXPECT_TRUE(untouched.empty());
}

TEST(HeaderMap, KeepsEveryValueInOrderAndRefusesBadPairs) {
    auto map = ApiClient::build_header_map(
        {{"X-Custom", "a"}, {"x-custom", "b"}, {"Cookie", "c"}, {"AuthToken", "t"}});
    ASSERT_THAT(map, Succeeds());
    EXPECT_EQ(wire(*map)[0], (std::pair<std::string, std::string>{"x-custom", "a"}));
    EXPECT_EQ(wire(*map)[1], (std::pair<std::string, std::string>{"x-custom", "b"}));
    // The sensitive flag follows the header name: Cookie and AuthToken get it, X-Custom doesn't.
    EXPECT_FALSE((*map)[0].sensitive);
    EXPECT_TRUE((*map)[2].sensitive);
    EXPECT_TRUE((*map)[3].sensitive);
    EXPECT_THAT(ApiClient::build_header_map({{"X Y", "a"}}), FailsWith("invalid request header `X Y`"));
    // Unlike api_key, build_header_map doesn't trim names, so a leading space is an error here.
    EXPECT_THAT(ApiClient::build_header_map({{" X", "a"}}), FailsWith("invalid request header ` X`"));
    // The value is never shown, only the name.
    EXPECT_THAT(ApiClient::build_header_map({{"X-Ok", "secret\nX-Evil: 1"}}),
                FailsWith("invalid request header `X-Ok`"));
}

TEST(CredentialInPath, RefusesCredentialWordsInPlaceholders) {
    struct Case {
        const char* path;
        const char* refused_name;  // null: accepted
    };
    // The refused names all end in password, psk or secret, whatever their case or separator. A
    // trailing digit, as in Password1, or a dot inside the word avoids the match, token is not
    // among the refused words, and an unclosed placeholder is ignored. In the row with two
    // placeholders the second is still found.
    const Case cases[] = {
        {"sites/{{siteId}}/devices", nullptr},
        {"login/{{password}}", "password"},
        {"{{db_password}}", "db_password"},
        {"{{DB-Password}}", "DB-Password"},
        {"{{apiPsk}}", "apiPsk"},
        {"{{db2Password}}", "db2Password"},
        {"{{userPass.word}}", nullptr},
        {"{{Password1}}", nullptr},
        {"{{username}}/{{token}}", nullptr},
        {"{{x}}{{secret}}", "secret"},
        {"a/{{password", nullptr},
    };
    for (const auto& c : cases) {
        auto r = reject_credential_in_path(c.path);
        if (!c.refused_name) {
            EXPECT_THAT(r, Succeeds()) << c.path;
        } else {
            EXPECT_THAT(r, FailsWith("a credential must not be placed in a URL path — move {{" +
                                     std::string(c.refused_name) + "}} into the request body or a header"))
                << c.path;
        }
    }
}

// The two flags of LoginPlan tell whether the username and the password are used. A placeholder in
// a header name doesn't count, while one in a header value does, and a password placeholder in the
// path makes the plan fail.
TEST(LoginSubstitution, PlansFromValuesAndBodyOnly) {
    std::optional<std::string> body = R"({"u":"{{username}}","p":"{{password}}"})";
    EXPECT_EQ(login_substitution_plan("login", {}, body).value(), (LoginPlan{true, true}));
    std::optional<std::string> none;
    EXPECT_EQ(login_substitution_plan("login", {{"{{password}}", "x"}}, none).value(),
              (LoginPlan{false, false}));
    EXPECT_EQ(login_substitution_plan("login", {{"X-User", "{{username}}"}}, none).value(),
              (LoginPlan{true, false}));
    EXPECT_FALSE(login_substitution_plan("a/{{password}}", {}, none).has_value());
}

TEST(LoginSubstitution, ValuesArriveIntactInTheBodysFormat) {
    // Holds characters that JSON or form encoding must escape, plus a literal {{username}}. That
    // text must survive, which shows that inserted values are not scanned for placeholders again.
    const SecretString password(std::string_view(R"(p"a\ss&w=rd {{username}})"));
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string expected;
    };
    // The Content-Type picks the escaping: a quote becomes \" in JSON and %22 in a form, where a
    // space becomes +, and plain text gets the raw value. The second row has no Content-Type, yet
    // its body begins with a brace after a space and is escaped as JSON.
    const Case cases[] = {
        {{{"Content-Type", "application/json"}},
         R"({"username":"{{username}}","password":"{{password}}"})",
         R"({"username":"ad\"min","password":"p\"a\\ss&w=rd {{username}}"})"},
        {{}, R"( {"p":"{{password}}"})", R"( {"p":"p\"a\\ss&w=rd {{username}}"})"},
        {{{"content-type", "application/x-www-form-urlencoded"}},
         "user={{username}}&pass={{password}}",
         "user=ad%22min&pass=p%22a%5Css%26w%3Drd+%7B%7Busername%7D%7D"},
        {{{"Content-Type", "text/plain"}}, "{{username}}:{{password}}", R"(ad"min:p"a\ss&w=rd {{username}})"},
    };
    for (const auto& c : cases) {
        // Substitution edits headers and body in place, so each const row is copied first.
        auto headers = c.headers;
        std::optional<std::string> body = c.body;
        apply_login_substitution(R"(ad"min)", &password, headers, body);
        EXPECT_EQ(*body, c.expected) << c.body;
    }
    // Header values take the text as it is; without a password its placeholder stays.
    HeaderPairs headers{{"X-Login", "{{username}}/{{password}}"}};
    std::optional<std::string> body;
    // The username here is itself "{{password}}". It is inserted as text, and the real password
    // placeholder stays because the pointer is null.
    apply_login_substitution("{{password}}", nullptr, headers, body);
    EXPECT_EQ(headers[0].second, "{{password}}/{{password}}");
}

TEST(PinText, Hex32RoundTripsAndRefusesAnythingElse) {
    CertDigest digest{};
    // The cast wraps at 256, so the bytes run A0, A7, AE and on to 02 at index 14. This covers
    // both letter digits and bytes that need a leading zero.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 7 + 0xA0);
    const std::string hex = hex32_encode(digest);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex, ascii_lower(hex));
    EXPECT_EQ(hex32_decode(hex), digest);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex32_decode(upper), digest);
    // The first two have 63 and 65 characters. The other three have exactly 64, so a length check
    // alone would not refuse them.
    for (const std::string& bad :
         {hex.substr(1), hex + "0", " " + hex.substr(1), "0x" + hex.substr(2), hex.substr(0, 63) + "g"})
        EXPECT_FALSE(hex32_decode(bad)) << bad;
}

}  // namespace
}  // namespace corvane::api
