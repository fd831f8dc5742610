#pragma once

// The six tools as the model calls them (ToolCall) and as they answer
// (ToolResult), with the capture query inside a query_capture call. Calls are
// read from the model's JSON input strictly: members a record does not define
// are refused, and the texts of the refusals are what the model reads back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace corvane::agent {

namespace capture_wire {
struct List {
    friend bool operator==(const List&, const List&) = default;
};
struct Overview {
    friend bool operator==(const Overview&, const Overview&) = default;
};
struct Packets {
    std::optional<std::string> filter;
    std::uint32_t offset = 0;
    std::uint32_t limit = 100;
    friend bool operator==(const Packets&, const Packets&) = default;
};
struct Conversations {
    std::string by = "bytes";
    std::uint32_t limit = 100;
    friend bool operator==(const Conversations&, const Conversations&) = default;
};
struct Flow {
    std::uint32_t flow_id = 0;
    friend bool operator==(const Flow&, const Flow&) = default;
};
struct Packet {
    std::uint64_t number = 0;
    friend bool operator==(const Packet&, const Packet&) = default;
};
struct Findings {
    std::optional<std::string> severity;
    std::uint32_t limit = 100;
    friend bool operator==(const Findings&, const Findings&) = default;
};
struct Timeline {
    std::uint32_t bucket_ms = 1000;
    std::optional<std::string> filter;
    friend bool operator==(const Timeline&, const Timeline&) = default;
};
}  // namespace capture_wire

// The "query" of a query_capture call, tagged by "kind".
using CaptureQueryWire = std::variant<capture_wire::List, capture_wire::Overview, capture_wire::Packets,
                                      capture_wire::Conversations, capture_wire::Flow, capture_wire::Packet,
                                      capture_wire::Findings, capture_wire::Timeline>;

// The "kind" text of a variant.
std::string_view kind_name(const CaptureQueryWire& query);

struct ListOpenSessionsInput {
    friend bool operator==(const ListOpenSessionsInput&, const ListOpenSessionsInput&) = default;
};
struct ReadScrollbackInput {
    std::string session_id;
    std::uint64_t max_bytes = 16384;
    std::optional<std::string> match;
    std::uint64_t context_lines = 2;
    friend bool operator==(const ReadScrollbackInput&, const ReadScrollbackInput&) = default;
};
struct ProposeCommandInput {
    std::string session_id;
    std::string command;
    friend bool operator==(const ProposeCommandInput&, const ProposeCommandInput&) = default;
};
struct AskUserInput {
    std::string question;
    friend bool operator==(const AskUserInput&, const AskUserInput&) = default;
};
struct ProposeApiCallInput {
    std::string session_id;
    std::string path;
    friend bool operator==(const ProposeApiCallInput&, const ProposeApiCallInput&) = default;
};
struct QueryCaptureInput {
    std::optional<std::string> capture_id;
    CaptureQueryWire query;
    friend bool operator==(const QueryCaptureInput&, const QueryCaptureInput&) = default;
};

// Tagged by "tool"; the variants stand in the order of the tool list.
using ToolCall = std::variant<ListOpenSessionsInput, ReadScrollbackInput, ProposeCommandInput, AskUserInput,
                              ProposeApiCallInput, QueryCaptureInput>;

// The "tool" text of a call.
std::string_view tool_name(const ToolCall& call);

// One row of a session listing.
struct SessionSummary {
    std::string session_id;
    std::string device_id;
    std::string vendor;
    // "ssh", "console" or "api".
    std::string kind;
    std::string opened_at;
    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

namespace tool_result {
struct ListOpenSessions {
    std::vector<SessionSummary> sessions;
    friend bool operator==(const ListOpenSessions&, const ListOpenSessions&) = default;
};
struct ReadScrollback {
    std::string text;
    bool truncated = false;
    // Present only when the call had a needle.
    std::optional<std::uint64_t> total_matched;
    // The text is an API session's exchanges, whose bodies the redaction gate
    // reads as JSON; not part of what the model reads.
    bool from_api_session = false;
    friend bool operator==(const ReadScrollback&, const ReadScrollback&) = default;
};
struct ProposeCommand {
    std::string output;
    bool executed = false;
    friend bool operator==(const ProposeCommand&, const ProposeCommand&) = default;
};
struct AskUser {
    std::string answer;
    friend bool operator==(const AskUser&, const AskUser&) = default;
};
struct ProposeApiCall {
    std::string output;
    bool executed = false;
    friend bool operator==(const ProposeApiCall&, const ProposeApiCall&) = default;
};
struct QueryCapture {
    std::string text;
    std::optional<std::uint64_t> total_matched;
    bool truncated = false;
    friend bool operator==(const QueryCapture&, const QueryCapture&) = default;
};
}  // namespace tool_result

using ToolResult =
    std::variant<tool_result::ListOpenSessions, tool_result::ReadScrollback, tool_result::ProposeCommand,
                 tool_result::AskUser, tool_result::ProposeApiCall, tool_result::QueryCapture>;

std::string_view tool_name(const ToolResult& result);

// Reads a call from an object whose "tool" member names the tool. Members are
// examined in ascending byte order of their names: an undefined member or a
// value of the wrong kind is reported before a missing required member, and
// of several problems the one whose name sorts first. The error is the text
// the model reads.
std::expected<ToolCall, std::string> read_tool_call(const Json& object);

// Reads the "query" of a query_capture call (an object tagged by "kind", or
// an array whose first element is the kind).
std::expected<CaptureQueryWire, std::string> read_capture_query(const Json& value);

// Every field written, absent optional texts as null; members sorted by name.
Json write_tool_call(const ToolCall& call);
Json write_capture_query(const CaptureQueryWire& query);

// Compact JSON text, "tool" first and the members in their declared order.
// Byte sequences that are not UTF-8 are written as U+FFFD.
std::string write_tool_result(const ToolResult& result);

}  // namespace corvane::agent
