/*
 * Checks what is remembered for an API session: the auth header that may be replayed and to which
 * origin, the text of its history, and how that history is cut when full. A session has to be open
 * before a header or an exchange is kept for it, so the order of the calls is part of what is
 * tested. Each test builds its own state. The last test compares two ways of writing a response as
 * JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/api/api_commands.hpp"
#include "app/api/api_session_state.hpp"

namespace corvane::app::api_sessions {
namespace {

using core::SecretString;
using core::inventory::Vendor;

// Joins the header as name=value, or gives nothing when there is none to replay. Asking is not a
// plain read: a request for another origin also drops the stored header.
std::optional<std::string> replayed(ApiSessionState& s, const std::string& id, std::string_view origin) {
    auto auth = s.session_auth(id, origin);
    if (!auth) return std::nullopt;
    return auth->first + "=" + std::string(auth->second.view());
}

TEST(ApiSessionState, StoresOnlyAReplayableNonBlankHeaderOfAnOpenSession) {
    struct Case {
        const char* header;
        const char* value;
        const char* stored;  // what comes back, null for nothing
    };
    // Names match in any letter case and come back as they were given. A space before the name
    // makes it unknown, while spaces around a value are kept; a value of nothing but spaces is
    // refused.
    const Case cases[] = {
        {"Cookie", "TOKEN=abc", "Cookie=TOKEN=abc"},
        {"AUTHORIZATION", "Bearer x", "AUTHORIZATION=Bearer x"},
        {"x-auth-token", " t ", "x-auth-token= t "},
        {"AuthToken", "t", "AuthToken=t"},
        {" Cookie", "TOKEN=abc", nullptr},
        {"Set-Cookie", "TOKEN=abc", nullptr},
        {"X-Api-Key", "k", nullptr},
        {"Cookie", "   ", nullptr},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, so a header stored by one cannot hide that the next was
        // refused.
        ApiSessionState s;
        s.open("ctrl", "Controller", Vendor::from_tag("unifi"));
        s.set_session_auth("ctrl", "https://10.0.0.1", c.header, SecretString(std::string_view(c.value)));
        const auto got = replayed(s, "ctrl", "https://10.0.0.1");
        if (c.stored)
            EXPECT_EQ(got, c.stored) << c.header;
        else
            EXPECT_FALSE(got) << c.header;
    }
    // A header set before the session is opened is not held back for it: opening afterwards finds
    // nothing.
    ApiSessionState closed;
    closed.set_session_auth("ctrl", "https://10.0.0.1", "Cookie", SecretString(std::string_view("a")));
    closed.open("ctrl", "Controller", Vendor());
    EXPECT_FALSE(replayed(closed, "ctrl", "https://10.0.0.1"));
}

TEST(ApiSessionState, AHeaderOfAnotherOriginIsDroppedNotReplayed) {
    ApiSessionState s;
    s.open("ctrl", "Controller", Vendor());
    s.set_session_auth("ctrl", "https://10.0.0.1", "Cookie", SecretString(std::string_view("a")));
    // The scheme is compared without regard to case, so this still counts as the same origin and
    // leaves the header in place.
    EXPECT_EQ(replayed(s, "ctrl", "HTTPS://10.0.0.1"), "Cookie=a");
    EXPECT_FALSE(replayed(s, "ctrl", "https://10.0.0.1:8443"));
    // The origin that was right before gets nothing either, because the request for port 8443
    // removed the header.
    EXPECT_FALSE(replayed(s, "ctrl", "https://10.0.0.1"));
}

TEST(ApiSessionState, HistoryIsTheExchangesAndTheAgentSeesOpenSessionsInIdOrder) {
    ApiSessionState s;
    // Recorded before the session is open, so this exchange must be missing from the history
    // below.
    s.record_exchange("b", "B", Vendor(), "GET", "/sites", 200, "{}");
    s.open("b", "B", Vendor::from_tag("unifi"));
    s.open("a", "A", Vendor());
    s.set_known_endpoints("a", {{"Sites", "sites"}});
    s.record_exchange("b", "B2", Vendor::from_tag("unifi"), " get ", "/sites", 404, "{\"e\":1}");
    // An entry is a head line, the body and a blank line. With an empty body the three line ends
    // follow one another.
    s.record_exchange("b", "B2", Vendor::from_tag("unifi"), "GET", "x", 200, "");
    // The method and path exactly as the request gave them.
    EXPECT_EQ(s.history("b"), ">  get  /sites -> HTTP 404\n{\"e\":1}\n\n> GET x -> HTTP 200\n\n\n");
    // An open session without exchanges has an empty history, while an unknown id has none at all.
    EXPECT_EQ(s.history("a"), "");
    EXPECT_FALSE(s.history("c"));

    const auto rows = s.list();
    ASSERT_EQ(rows.size(), 2u);
    // Session b was opened first, yet a is listed first. The device column holds the id, not the
    // display name A.
    EXPECT_EQ(rows[0].session_id, "a");
    EXPECT_EQ(rows[0].device, "a");
    EXPECT_EQ(rows[0].kind, agent::SessionKind::api);
    EXPECT_EQ(rows[0].endpoints, (Endpoints{{"Sites", "sites"}}));
    EXPECT_EQ(rows[1].session_id, "b");
    const auto snap = s.snapshot("b");
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->from_api_session);
    EXPECT_FALSE(snap->truncated);

    // Opening again keeps the history; closing drops it.
    s.open("b", "B", Vendor());
    EXPECT_NE(s.history("b"), "");
    s.close("b");
    // Closing a session that is already closed does nothing.
    s.close("b");
    s.open("b", "B", Vendor());
    EXPECT_EQ(s.history("b"), "");
}

TEST(ApiSessionState, AFullHistoryDropsTheOldestAndReportsTruncation) {
    ApiSessionState s;
    s.open("a", "A", Vendor());
    const std::string body(1024 * 1024, 'x');
    // The loop number serves as the path, so the oldest entry can be recognised by its head, GET
    // 0. Five bodies of 1 MiB overflow the limit, and the text that is left must fill it exactly.
    for (int i = 0; i < 5; ++i) s.record_exchange("a", "A", Vendor(), "GET", std::to_string(i), 200, body);
    const auto snap = s.snapshot("a");
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->truncated);
    EXPECT_EQ(snap->text.size(), core::ScrollbackRing::session_max_bytes);
    EXPECT_THAT(snap->text, ::testing::Not(::testing::HasSubstr("> GET 0 ")));
}

// The reply written as text is the tree's compact dump, byte for byte.
TEST(ApiResponseWire, TextIsTheTreesDump) {
    const std::string big(300000, 'x');
    // Covers quotes, control characters, text beyond ASCII, broken UTF-8 in a body and in a header
    // value, and a body of 600001 bytes with a quote in its middle.
    const ApiResponseWire cases[] = {
        {200, "", false, {}},
        {404, "{\"e\":\"quote \\\" tab \t nl \n\"}", false, {{"content-type", "application/json"}}},
        {200, "caf\u00e9 \u20ac \u2028 \x01\x7f", true, {{"x-a", "1"}, {"x-b", "\u2026"}, {"x-c", ""}}},
        {200, "bad \xff utf-8", false, {{"x-bad", "\xc3"}}},
        {599, big + "\"" + big, true, {}},
    };
    for (const auto& wire : cases) {
        // The replace handler puts a replacement character where UTF-8 is broken; the default
        // handler would throw on those cases.
        const std::string tree = Json(wire).dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(wire.json_text(), tree) << wire.status;
    }
}

}  // namespace
}  // namespace corvane::app::api_sessions
