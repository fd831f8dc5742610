#include "agent/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/expected.hpp"

namespace corvane::agent {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::HasValue;

// A call as the model's input arrives: an object with "tool" set.
Json call(std::string_view tool, std::string_view members) {
    Json object = Json::parse(members);
    object["tool"] = std::string(tool);
    return object;
}

struct CallCase {
    std::string_view tool;
    std::string_view input;
    // The call written back (compact, sorted), or the reader's message.
    std::string_view expected;
};

void check_cases(std::span<const CallCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.tool << " " << c.input);
        const auto read = read_tool_call(call(c.tool, c.input));
        if (read) {
            EXPECT_EQ(write_tool_call(*read).dump(), c.expected);
        } else {
            EXPECT_EQ(read.error(), c.expected);
        }
    }
}

TEST(ReadToolCall, ValidCallsWithTheirDefaults) {
    const CallCase cases[] = {
        {"list_open_sessions", "{}", R"({"tool":"list_open_sessions"})"},
        {"read_scrollback", R"({"session_id":"s1"})",
         R"({"context_lines":2,"match":null,"max_bytes":16384,"session_id":"s1","tool":"read_scrollback"})"},
        // Null and missing needles are the same; an empty one is a needle.
        {"read_scrollback", R"({"session_id":"s1","match":null})",
         R"({"context_lines":2,"match":null,"max_bytes":16384,"session_id":"s1","tool":"read_scrollback"})"},
        {"read_scrollback", R"({"session_id":"s1","match":""})",
         R"({"context_lines":2,"match":"","max_bytes":16384,"session_id":"s1","tool":"read_scrollback"})"},
        // Counts are not bounded by the reader.
        {"read_scrollback", R"({"session_id":"s1","max_bytes":0,"context_lines":1000})",
         R"({"context_lines":1000,"match":null,"max_bytes":0,"session_id":"s1","tool":"read_scrollback"})"},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":18446744073709551615})",
         R"({"context_lines":2,"match":null,"max_bytes":18446744073709551615,"session_id":"s1","tool":"read_scrollback"})"},
        {"propose_command", R"({"command":"show version","session_id":"s2"})",
         R"({"command":"show version","session_id":"s2","tool":"propose_command"})"},
        {"ask_user", R"({"question":"Which VRF?"})", R"({"question":"Which VRF?","tool":"ask_user"})"},
        {"propose_api_call", R"({"path":"/v1/sites","session_id":"s3"})",
         R"({"path":"/v1/sites","session_id":"s3","tool":"propose_api_call"})"},
        {"query_capture", R"({"query":{"kind":"overview"}})",
         R"({"capture_id":null,"query":{"kind":"overview"},"tool":"query_capture"})"},
        {"query_capture", R"({"capture_id":null,"query":{"kind":"list"}})",
         R"({"capture_id":null,"query":{"kind":"list"},"tool":"query_capture"})"},
        {"query_capture", R"({"capture_id":"c1","query":{"kind":"packets"}})",
         R"({"capture_id":"c1","query":{"filter":null,"kind":"packets","limit":100,"offset":0},"tool":"query_capture"})"},
    };
    check_cases(cases);
}

TEST(ReadToolCall, RefusalsInTheirOrder) {
    const CallCase cases[] = {
        // The tool name first, exactly as written.
        {"Read_scrollback", R"({"session_id":"s1"})",
         "unknown variant `Read_scrollback`, expected one of `list_open_sessions`, `read_scrollback`, "
         "`propose_command`, `ask_user`, `propose_api_call`, `query_capture`"},
        // Each record names its own fields.
        {"list_open_sessions", R"({"all":true})", "unknown field `all`, there are no fields"},
        {"read_scrollback", R"({"session_id":"s1","lines":5})",
         "unknown field `lines`, expected one of `session_id`, `max_bytes`, `match`, `context_lines`"},
        {"propose_command", R"({"cmd":"x"})", "unknown field `cmd`, expected `session_id` or `command`"},
        {"ask_user", R"({"question":"q","options":[]})", "unknown field `options`, expected `question`"},
        {"propose_api_call", R"({"method":"POST","path":"/x","session_id":"s1"})",
         "unknown field `method`, expected `session_id` or `path`"},
        {"query_capture", R"({"capture":"c1","query":{"kind":"list"}})",
         "unknown field `capture`, expected `capture_id` or `query`"},
        // Members are examined by name: "limit" sorts before "max_bytes".
        {"read_scrollback", R"({"max_bytes":"lots","limit":5})",
         "unknown field `limit`, expected one of `session_id`, `max_bytes`, `match`, `context_lines`"},
        {"read_scrollback", R"({"max_bytes":"lots"})", R"(invalid type: string "lots", expected usize)"},
        {"read_scrollback", R"({"zzz":1,"context_lines":-1})", "invalid value: integer `-1`, expected usize"},
        // Then types, each value described as given.
        {"read_scrollback", R"({"session_id":"s1","max_bytes":-5})",
         "invalid value: integer `-5`, expected usize"},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":null})",
         "invalid type: unit value, expected usize"},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":2.5})",
         "invalid type: floating point `2.5`, expected usize"},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":1e3})",
         "invalid type: floating point `1000.0`, expected usize"},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected usize"},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":-0.5})",
         "invalid type: floating point `-0.5`, expected usize"},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":1.5e-7})",
         "invalid type: floating point `0.00000015`, expected usize"},
        {"read_scrollback", R"({"session_id":"s1","context_lines":true})",
         "invalid type: boolean `true`, expected usize"},
        {"read_scrollback", R"({"session_id":7})", "invalid type: integer `7`, expected a string"},
        {"read_scrollback", R"({"session_id":["s1"]})", "invalid type: sequence, expected a string"},
        {"read_scrollback", R"({"session_id":{"id":"s1"}})", "invalid type: map, expected a string"},
        {"read_scrollback", R"({"session_id":"s1","match":5})",
         "invalid type: integer `5`, expected a string"},
        {"ask_user", R"({"question":null})", "invalid type: unit value, expected a string"},
        {"propose_command", R"({"session_id":"s1","command":false})",
         "invalid type: boolean `false`, expected a string"},
        // Then missing fields, in declaration order.
        {"read_scrollback", R"({"max_bytes":10})", "missing field `session_id`"},
        {"propose_command", "{}", "missing field `session_id`"},
        {"propose_command", R"({"session_id":"s1"})", "missing field `command`"},
        {"propose_api_call", R"({"session_id":"s1"})", "missing field `path`"},
        {"ask_user", "{}", "missing field `question`"},
        {"query_capture", R"({"capture_id":"c1"})", "missing field `query`"},
        // A bad query ends the reading of the whole call with its own text.
        {"query_capture", R"({"query":{"kind":"conversations","filter":"tcp"}})",
         "unknown field `filter`, expected `by` or `limit`"},
        {"query_capture", R"({"query":"overview"})",
         R"(invalid type: string "overview", expected internally tagged enum CaptureQueryWire)"},
    };
    check_cases(cases);
}

TEST(ReadToolCall, StringsAreDescribedWithJsonEscapes) {
    EXPECT_THAT(read_tool_call(call("read_scrollback", R"({"session_id":"s1","max_bytes":"a\"b\n—"})")),
                FailsWith("invalid type: string \"a\\\"b\\n—\", expected usize"));
}

TEST(ReadToolCall, RefusesAnInputThatIsNotAnObject) {
    EXPECT_THAT(read_tool_call(Json::array()),
                FailsWith("invalid type: sequence, expected internally tagged enum ToolCall"));
    EXPECT_THAT(read_tool_call(Json::object()), FailsWith("missing field `tool`"));
}

struct QueryCase {
    std::string_view query;
    std::string_view expected;
};

void check_queries(std::span<const QueryCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto read = read_capture_query(Json::parse(c.query));
        if (read) {
            EXPECT_EQ(write_capture_query(*read).dump(), c.expected);
        } else {
            EXPECT_EQ(read.error(), c.expected);
        }
    }
}

TEST(ReadCaptureQuery, KindsWithTheirDefaults) {
    const QueryCase cases[] = {
        {R"({"kind":"list"})", R"({"kind":"list"})"},
        {R"({"kind":"overview"})", R"({"kind":"overview"})"},
        {R"({"kind":"packets"})", R"({"filter":null,"kind":"packets","limit":100,"offset":0})"},
        {R"({"kind":"packets","filter":"tcp.port == 443","offset":5,"limit":1000})",
         R"({"filter":"tcp.port == 443","kind":"packets","limit":1000,"offset":5})"},
        {R"({"kind":"conversations"})", R"({"by":"bytes","kind":"conversations","limit":100})"},
        // Free text for the sort key; the capture source judges it.
        {R"({"kind":"conversations","by":"colour"})",
         R"({"by":"colour","kind":"conversations","limit":100})"},
        {R"({"kind":"flow","flow_id":4294967295})", R"({"flow_id":4294967295,"kind":"flow"})"},
        {R"({"kind":"packet","number":18446744073709551615})",
         R"({"kind":"packet","number":18446744073709551615})"},
        {R"({"kind":"findings"})", R"({"kind":"findings","limit":100,"severity":null})"},
        {R"({"kind":"findings","severity":null})", R"({"kind":"findings","limit":100,"severity":null})"},
        {R"({"kind":"timeline"})", R"({"bucket_ms":1000,"filter":null,"kind":"timeline"})"},
        // The kind by its index.
        {R"({"kind":2})", R"({"filter":null,"kind":"packets","limit":100,"offset":0})"},
        // The array form: the kind, then the members in declaration order.
        {R"(["flow",7])", R"({"flow_id":7,"kind":"flow"})"},
        {R"(["packets"])", R"({"filter":null,"kind":"packets","limit":100,"offset":0})"},
        {R"(["packets",null,5])", R"({"filter":null,"kind":"packets","limit":100,"offset":5})"},
    };
    check_queries(cases);
}

TEST(ReadCaptureQuery, RefusalsInTheirOrder) {
    const QueryCase cases[] = {
        {R"({"kind":"flow"})", "missing field `flow_id`"},
        {R"({"kind":"packet"})", "missing field `number`"},
        {R"({"kind":"packets","limit":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"packets","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"packets","limit":10.5})", "invalid type: floating point `10.5`, expected u32"},
        {R"({"kind":"packets","limit":"10"})", R"(invalid type: string "10", expected u32)"},
        {R"({"kind":"packet","number":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"conversations","by":null})", "invalid type: unit value, expected a string"},
        {R"({"kind":"Packets"})",
         "unknown variant `Packets`, expected one of `list`, `overview`, `packets`, `conversations`, `flow`, "
         "`packet`, `findings`, `timeline`"},
        {R"({"kind":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"kind":null})", "invalid type: unit value, expected variant identifier"},
        {R"({"kind":"list","capture":"c1"})", "unknown field `capture`, there are no fields"},
        {R"({"kind":"overview","zzz":1,"aaa":2})", "unknown field `aaa`, there are no fields"},
        {R"({"kind":"packets","zzz":1})", "unknown field `zzz`, expected one of `filter`, `offset`, `limit`"},
        {R"({"kind":"flow","x":1})", "unknown field `x`, expected `flow_id`"},
        {R"({"kind":"packet","x":1})", "unknown field `x`, expected `number`"},
        {R"({"kind":"findings","x":1})", "unknown field `x`, expected `severity` or `limit`"},
        {R"({"kind":"timeline","x":1})", "unknown field `x`, expected `bucket_ms` or `filter`"},
        // A wrong kind before anything else, a missing one before any member.
        {R"({"aaa":1,"kind":"nope"})",
         "unknown variant `nope`, expected one of `list`, `overview`, `packets`, `conversations`, `flow`, "
         "`packet`, `findings`, `timeline`"},
        {R"({"limit":"x"})", "missing field `kind`"},
        {"{}", "missing field `kind`"},
        // Of two bad members, the one whose name sorts first.
        {R"({"kind":"packets","offset":-1,"limit":-2})", "invalid value: integer `-2`, expected u32"},
        {"[]", "missing field `kind`"},
        {R"(["flow"])", "invalid length 0, expected struct variant CaptureQueryWire::Flow with 1 element"},
        {R"(["flow",7,8])", "invalid length 2, expected 1 element in sequence"},
        {R"(["flow","7"])", R"(invalid type: string "7", expected u32)"},
        {R"("overview")",
         R"(invalid type: string "overview", expected internally tagged enum CaptureQueryWire)"},
        {"null", "invalid type: unit value, expected internally tagged enum CaptureQueryWire"},
    };
    check_queries(cases);
}

TEST(WriteToolResult, CompactWithTheMembersInTheirOrder) {
    const struct {
        ToolResult result;
        std::string_view text;
    } cases[] = {
        {tool_result::ListOpenSessions{}, R"({"tool":"list_open_sessions","sessions":[]})"},
        {tool_result::ListOpenSessions{{{"s1", "R1", "junos", "ssh", "2026-01-02T03:04:05Z"}}},
         R"({"tool":"list_open_sessions","sessions":[{"session_id":"s1","device_id":"R1","vendor":"junos","kind":"ssh","opened_at":"2026-01-02T03:04:05Z"}]})"},
        // A scrollback result leaves out an absent count; a capture result writes null.
        {tool_result::ReadScrollback{"out", false, std::nullopt},
         R"({"tool":"read_scrollback","text":"out","truncated":false})"},
        {tool_result::ReadScrollback{"out", true, 0},
         R"({"tool":"read_scrollback","text":"out","truncated":true,"total_matched":0})"},
        {tool_result::QueryCapture{"t", std::nullopt, false},
         R"({"tool":"query_capture","text":"t","total_matched":null,"truncated":false})"},
        {tool_result::QueryCapture{"t", 12, true},
         R"({"tool":"query_capture","text":"t","total_matched":12,"truncated":true})"},
        {tool_result::ProposeCommand{"denied", false},
         R"({"tool":"propose_command","output":"denied","executed":false})"},
        {tool_result::ProposeApiCall{"{}", true},
         R"({"tool":"propose_api_call","output":"{}","executed":true})"},
        {tool_result::AskUser{"yes"}, R"({"tool":"ask_user","answer":"yes"})"},
        // Escapes where JSON needs them, UTF-8 elsewhere.
        {tool_result::AskUser{"a\"b\\c\n\x01—"},
         "{\"tool\":\"ask_user\",\"answer\":\"a\\\"b\\\\c\\n\\u0001—\"}"},
        // Device bytes that are not UTF-8 still give a valid text.
        {tool_result::AskUser{"x\xff"}, "{\"tool\":\"ask_user\",\"answer\":\"x\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_tool_result(c.result), c.text);
}

}  // namespace
}  // namespace corvane::agent
