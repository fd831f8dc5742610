// Terminal output as shown, key-aware JSON redaction, and redaction by value.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redact/conversation_redactor.hpp"
#include "redact/filter.hpp"
#include "redact/json_members.hpp"
#include "redact/terminal.hpp"
#include "redact/values.hpp"

namespace corvane::redact {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ShownText, ResolvesSequencesAndOverwritesAsTheTerminalShowsThem) {
    struct ShownCase {
        std::string_view name;
        std::string raw;
        std::string shown;
    };
    const std::vector<ShownCase> cases{
        {"bracketed paste off, then a carriage return", "$ cat f\r\n\x1b[?2004l\rrocommunity abc\r\n",
         "$ cat f\nrocommunity abc\n"},
        {"grep colours around a keyword", "ro\x1b[01;31m\x1b[Kcommunity\x1b[m\x1b[K abc\n",
         "rocommunity abc\n"},
        {"concealed text is kept", "password: \x1b[8mabc\x1b[28m\n", "password: abc\n"},
        {"OSC title ended by BEL and by ST", "\x1b]0;user@host\a\x1b]2;t\x1b\\ok\n", "ok\n"},
        {"DCS, APC and charset escapes", "\x1bPq#0;2;0;0;0\x1b\\\x1b_x\x1b\\\x1b(Bok\x1b=\n", "ok\n"},
        {"carriage return overwrites the start", "abcdef\rXY\n", "XYcdef\n"},
        {"backspace and erase to the end", "secret\b\b\b\x1b[Kret\n", "secret\n"},
        {"cursor moves along the line", "abc\x1b[2Dz\x1b[5Gq\n", "azc q\n"},
        {"whole-line erase", "typed pw\x1b[2K\rok\n", "ok\n"},
        {"an unfinished sequence at the end is dropped", "ok\x1b[1", "ok"},
        {"other controls are dropped, tabs kept",
         "a\x07\tb\x01"
         "c\n",
         "a\tbc\n"},
        {"UTF-8 characters are one cell each", "\xc3\xa9t\xc3\xa9\rE\n", "Et\xc3\xa9\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_text(c.raw), c.shown) << c.name;
        EXPECT_TRUE(has_terminal_controls(c.raw) || c.raw == c.shown) << c.name;
    }
    EXPECT_FALSE(has_terminal_controls("plain\r\nlines\r\n"));
    EXPECT_TRUE(has_terminal_controls("a\rb"));
}

// A long text is judged a block at a time: a control, or a line end split
// across two blocks, counts the same wherever it stands.
TEST(ShownText, ControlsAreFoundAnywhereInALongText) {
    for (std::size_t at = 0; at < 200; ++at) {
        std::string text(200, 'x');
        text[at] = '\x1b';
        EXPECT_TRUE(has_terminal_controls(text)) << at;
        // A carriage return overwrites, unless a line feed follows it or the
        // text ends with it (the chunk ends where its line does).
        text[at] = '\r';
        EXPECT_EQ(has_terminal_controls(text), at + 1 < text.size()) << at;
        if (at + 1 < text.size()) {
            text[at + 1] = '\n';
            EXPECT_FALSE(has_terminal_controls(text)) << at;
        }
    }
}

// Inputs the fuzzer found: a control the terminal drops splits a keyword, so
// only the shown form finds the secret, or a value replaced where its bytes
// stand leaves a shorter match for the next round.
TEST(RedactSettled, TextWithControlsSettlesInOneCallAndLeaksNoValueTheShownFormReveals) {
    struct SettleCase {
        std::string_view name;
        std::string raw;
        std::string_view secret;
    };
    const std::vector<SettleCase> cases{
        {"a value found plainly, then again behind a NUL",
         std::string("password vtp123\npasswo\0rd vtp123", 32), "vtp123"},
        {"a keyword split by a NUL, its value found by another row",
         std::string("ke\0y-string 7 082245\npassword 7 082245\n0", 39), "082245"},
        {"a value cut short by the marker before it", std::string("username\0 1 password 0 [N", 25), ""},
        {"a hash whose salt holds a control", "$1\x01$abdef$ghijkl", "ghijkl"},
    };
    const RedactionFilter filter = RedactionFilter::standard();
    for (const auto& c : cases) {
        const std::string once = filter.redact(c.raw);
        EXPECT_EQ(filter.redact(once), once) << c.name;
        if (!c.secret.empty()) {
            EXPECT_THAT(once, Not(HasSubstr(c.secret))) << c.name;
        }
    }
}

TEST(JsonMembers, PasswordLikeNamesAreComparedUnescapedAndFolded) {
    struct NameCase {
        std::string_view name;
        bool secret;
    };
    const std::vector<NameCase> cases{
        {"pass", true},       {"pwd", true},           {"passwd", true},        {"auth", true},
        {"Password", true},   {"credentials", true},   {"X-Api-Key", true},     {"api_key", true},
        {"Cookie", true},     {"Authorization", true}, {"session_token", true}, {"adminPass", true},
        {"privateKey", true}, {"keyId", false},        {"publicKey", false},    {"bypass", false},
        {"passive", false},   {"name", false},         {"monkey", false},       {"authType", false},
        {"tokenType", false}, {"hostname", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret_member_name(c.name), c.secret) << c.name;

    const auto plain = [](std::string_view name, std::string_view) {
        return "[REDACTED:" + std::string(name) + "]";
    };
    EXPECT_EQ(
        redact_json_members(R"({"pass\u0077ord": "a\"b", "pin": 1234, "keyId": "k1",)"
                            R"( "credentials": {"type": "x", "value": "v"}, "ok": true})",
                            plain),
        R"({"pass\u0077ord": "[REDACTED:api-json-secret]", "pin": "[REDACTED:api-json-secret]", "keyId": "k1",)"
        R"( "credentials": {"type": "[REDACTED:api-json-secret]", "value": "[REDACTED:api-json-secret]"}, "ok": true})");
    // Not JSON, or a member with nothing after it: unchanged.
    for (std::string_view text : {"plain text", R"({"password": )", R"("password")", ""})
        EXPECT_EQ(redact_json_members(text, plain), text);
}

TEST(JsonMembers, TheConversationRedactorTakesAnEchoedValueWhereverItStands) {
    ConversationRedactor redactor;
    const std::string out = redactor.redact_json(
        "{\"headers\":{\"Cookie\":\"sid=Ech0edC00kie\"}}\nSet-Cookie: sid=Ech0edC00kie\n");
    EXPECT_THAT(out, Not(HasSubstr("Ech0edC00kie")));
    EXPECT_THAT(out, HasSubstr("[REDACTED:api-json-secret#1]"));
}

TEST(ReplaceValues, TokensRespectWordEdgesAndMarkersAndAnywhereDoesNot) {
    const std::vector<NamedValue> values{{"known-password", "abc"}};
    const auto marker = [](std::string_view name, std::string_view) { return "<" + std::string(name) + ">"; };
    std::string text = "abc xabc abcx \x1b[1mabc\x1b[m [REDACTED:abc] _abc";
    EXPECT_TRUE(replace_values(text, values, marker, ValueBounds::token));
    EXPECT_EQ(text, "<known-password> xabc abcx \x1b[1m<known-password>\x1b[m [REDACTED:abc] _abc");
    std::string anywhere = "xabcx";
    EXPECT_TRUE(replace_values(anywhere, values, marker, ValueBounds::anywhere));
    EXPECT_EQ(anywhere, "x<known-password>x");
    std::string none = "nothing here";
    EXPECT_FALSE(replace_values(none, values, marker, ValueBounds::token));
}

TEST(KnownValueEncodings, AreThoseAClientWouldSend) {
    EXPECT_EQ(json_escaped("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
    EXPECT_EQ(url_encoded("a b&c/~"), "a%20b%26c%2F~");
    EXPECT_EQ(base64_of("ops:pw"), "b3BzOnB3");
    EXPECT_EQ(base64_of("a"), "YQ==");
    EXPECT_EQ(base64_of("ab"), "YWI=");
}

}  // namespace
}  // namespace corvane::redact
