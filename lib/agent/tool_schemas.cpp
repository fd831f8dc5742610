/*
 * Builds the tool list that is offered to the model. The small helpers each return a JSON Schema
 * fragment; tool_input closes the fragments of one tool into an object schema, query_branch does
 * the same for one form of the capture query, and make packs name, description and schema into an
 * llm::ToolSchema. standard_tool_schemas calls them tool by tool and keeps no state between calls.
 * The tool names, member names, required lists and stated defaults have to agree with the tables
 * and fallbacks in tools.cpp, which reads the calls back.
 */
#include "agent/tool_schemas.hpp"

#include <string>
#include <utility>

namespace corvane::agent {

namespace {

// A member the model fills with a text or a whole number.
Json member(std::string_view type, std::string_view description) {
    Json m = Json::object();
    m["type"] = type;
    // An empty description leaves the key out, which the members of the capture query use to keep
    // the schema short.
    if (!description.empty()) m["description"] = description;
    return m;
}

// Tests whether a bound is present, not whether it is non-zero: a minimum of 0 is written as
// "minimum": 0, while nullopt leaves the key out. So bounded("integer", "", 0) has a type and a
// minimum but no maximum and no description.
Json bounded(std::string_view type, std::string_view description, std::optional<std::uint64_t> minimum,
             std::optional<std::uint64_t> maximum = std::nullopt) {
    Json m = member(type, description);
    if (minimum) m["minimum"] = *minimum;
    if (maximum) m["maximum"] = *maximum;
    return m;
}

// Wraps a tool's members into its input schema. There is no `tool` member here, although
// read_tool_call expects one beside the input's own members, so a parameter must not take that
// name.
Json tool_input(Json properties, std::initializer_list<std::string_view> required) {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // With nothing required the key is left out instead of holding an empty array;
    // list_open_sessions is such a case.
    if (required.size() > 0) {
        Json names = Json::array();
        for (auto name : required) names.push_back(name);
        schema["required"] = std::move(names);
    }
    // Matches read_record in tools.cpp, which answers a member it doesn't know with an "unknown
    // field" error instead of passing over it.
    schema["additionalProperties"] = false;
    return schema;
}

// The values are told to the model only; the reader takes these members as plain text and compares
// them with no list.
Json enumeration(std::initializer_list<std::string_view> values) {
    Json m = Json::object();
    m["type"] = "string";
    Json list = Json::array();
    for (auto v : values) list.push_back(v);
    m["enum"] = std::move(list);
    return m;
}

// Shared by the capture queries that return rows. A call without a limit is read as 100, which
// lies inside this range.
Json limit_member() {
    return bounded("integer", "", 1, 500);
}

// One branch of the capture query: no type or description of its own.
Json query_branch(std::string_view kind, Json further, std::initializer_list<std::string_view> required) {
    Json properties = Json::object();
    Json tag = Json::object();
    // A fixed value for `kind` keeps the branches apart: {"kind": "overview"} can fit only the
    // overview branch.
    tag["const"] = kind;
    properties["kind"] = std::move(tag);
    // Copies the branch's own members in after the tag. A member also named `kind` would overwrite
    // the tag.
    for (auto& [name, value] : further.items()) properties[name] = value;
    Json branch = Json::object();
    branch["properties"] = std::move(properties);
    Json names = Json::array();
    for (auto name : required) names.push_back(name);
    // Callers have to list `kind` themselves. `properties` checks only members that are present,
    // so without it {"flow_id": 3} would fit the flow branch, yet the reader would refuse it with
    // "missing field `kind`".
    branch["required"] = std::move(names);
    // Looks only at the `properties` of this same branch, which is why each branch has to carry
    // its own `kind` and can't leave it to the enclosing query object.
    branch["additionalProperties"] = false;
    return branch;
}

// Gathers named fragments into one object. The elements of an initializer list are const, so the
// values are copied out of it; a name given twice keeps the later value.
Json object_of(std::initializer_list<std::pair<std::string_view, Json>> members) {
    Json out = Json::object();
    for (const auto& [name, value] : members) out[std::string(name)] = value;
    return out;
}

// Shared by the tools that work on a terminal session; propose_api_call words its own, as it wants
// an API session.
constexpr std::string_view session_id_text = R"~(Target session id from list_open_sessions (e.g. "s1").)~";

// Copies both texts into owned strings and passes the schema through llm::sorted_json, so the
// order in which the helpers add keys doesn't show in the result.
llm::ToolSchema make(std::string_view name, std::string_view description, const Json& input_schema) {
    return llm::ToolSchema{std::string(name), std::string(description), llm::sorted_json(input_schema)};
}

}  // namespace

// The tools come in the same order as tool_variants in tools.cpp. A new tool needs an entry here
// and there, and its name must match byte for byte, since read_tool_call finds it by comparing the
// text.
std::vector<llm::ToolSchema> standard_tool_schemas() {
    std::vector<llm::ToolSchema> tools;
    tools.reserve(6);

    tools.push_back(make(
        "list_open_sessions",
        R"~(List currently-open sessions. Call this first when you need to know which devices are reachable. Takes no input. Returns each session's id, device id, vendor, transport kind, and opened-at timestamp. Session ids are short stable aliases ("s1", "s2", …) — use them verbatim in every session_id parameter. The device id is the connection name the user chose for the device (e.g. "R1") — when the user refers to a device by name, match it against device_id to pick the session.)~",
        tool_input(Json::object(), {})));

    // The defaults named in these descriptions, 16384 bytes and 2 lines, are applied by build_call
    // in tools.cpp; change both places together.
    tools.push_back(make(
        "read_scrollback",
        R"~(Read recent PTY output from an open session. Call this to observe what's already on the user's screen — config dumps, log lines, prompts. Output is filtered through the redaction filter before you see it (PEM keys, passwords, tokens replaced with [REDACTED:…] markers). PREFER a `match` needle over reading whole rings — it keeps only matching lines plus context and reports `total_matched`, so you spend context on the lines that answer the question. Cap plain reads with `max_bytes`.)~",
        tool_input(
            object_of({
                {"session_id", member("string", session_id_text)},
                {"max_bytes", bounded("integer", "Maximum bytes to return. Defaults to 16384.", 1)},
                {"match",
                 member(
                     "string",
                     "Keep only lines containing this LITERAL substring (case-sensitive, not a regex), plus "
                     "context_lines around each hit. The result reports total_matched so you know what you "
                     "did not see.")},
                {"context_lines",
                 bounded("integer", "Lines of context kept around each match. Defaults to 2; capped at 10.",
                         0)},
            }),
            {"session_id"})));

    // Both members are required here and in propose_command_fields, so a call lacking one is
    // refused before a ProposeCommandInput exists.
    tools.push_back(make(
        "propose_command",
        R"~(Propose a command to execute in a session. Every proposal runs through both the per-vendor policy gate AND a UI approval modal — both, never one or the other. The user can approve, deny, or approve-and-remember (a regex allowlist scoped to this chat session). On approval, the command runs and the captured output is returned (already redacted). A `capture="silence"` attribute on the result envelope means the output ended on quiet with no prompt — the command may still be running; re-read the scrollback rather than inventing the missing tail. On deny / gate-block, `executed: false` plus a reason is returned so you can pivot.)~",
        tool_input(
            object_of({
                {"session_id", member("string", session_id_text)},
                {"command", member("string",
                                   "Single command line. Read-only verbs only — write/config commands are "
                                   "denied at the gate.")},
            }),
            {"session_id", "command"})));

    tools.push_back(make(
        "ask_user",
        R"~(Ask the user a clarifying question. Use this when you genuinely need information you can't derive from scrollback — never as a substitute for proposing a command. The user's reply is returned verbatim.)~",
        tool_input(
            object_of({
                {"question",
                 member("string", "Single, focused question. Multi-question prompts confuse the user.")},
            }),
            {"question"})));

    // A call that adds a `method` breaks this schema and is also refused on reading: "unknown
    // field `method`, expected `session_id` or `path`".
    tools.push_back(make(
        "propose_api_call",
        R"~(Propose a read-only GET against an API/controller session (e.g. a UniFi controller shown by list_open_sessions). GET-ONLY: there is deliberately no `method` field — you cannot request a write. Like propose_command it runs the gate (GET-only + host-pin) AND a user approval modal — both, every call. `path` is relative to the controller's fixed API base (e.g. "/v1/sites"); the host is fixed to the controller. On approval the GET runs and the already-redacted JSON body is returned; on deny/decline `executed: false` plus a reason. Use this for API/controller sessions; use propose_command for SSH/console sessions.)~",
        tool_input(
            object_of({
                {"session_id",
                 member("string", R"~(Target API session id from list_open_sessions (e.g. "s2").)~")},
                {"path", member("string",
                                "Path (with optional ?query) relative to the controller's API base, e.g. "
                                "/v1/sites. GET only.")},
            }),
            {"session_id", "path"})));

    // One branch for each entry of query_variants in tools.cpp, in the same order. Members and
    // required names have to follow the field tables there.
    Json branches = Json::array();
    branches.push_back(query_branch("list", Json::object(), {"kind"}));
    branches.push_back(query_branch("overview", Json::object(), {"kind"}));
    branches.push_back(query_branch("packets",
                                    object_of({
                                        {"filter", member("string", "View filter, e.g. `tcp.port == 443`.")},
                                        {"offset", bounded("integer", "", 0)},
                                        {"limit", limit_member()},
                                    }),
                                    {"kind"}));
    // A missing `by` is read as "bytes", so that value has to stay in the list.
    branches.push_back(
        query_branch("conversations",
                     object_of({
                         {"by", enumeration({"bytes", "packets", "duration", "retransmits", "start"})},
                         {"limit", limit_member()},
                     }),
                     {"kind"}));
    // Flow ids count from 0 while packet numbers, in the next branch, count from 1. Both are
    // required, as the reader has no meaningful default for them.
    branches.push_back(
        query_branch("flow", object_of({{"flow_id", bounded("integer", "", 0)}}), {"kind", "flow_id"}));
    branches.push_back(
        query_branch("packet", object_of({{"number", bounded("integer", "", 1)}}), {"kind", "number"}));
    branches.push_back(query_branch("findings",
                                    object_of({
                                        {"severity", enumeration({"info", "low", "med", "high"})},
                                        {"limit", limit_member()},
                                    }),
                                    {"kind"}));
    // A bucket of 0 ms is ruled out by the minimum; a missing one is read as 1000.
    branches.push_back(query_branch("timeline",
                                    object_of({
                                        {"bucket_ms", bounded("integer", "", 1)},
                                        {"filter", member("string", "")},
                                    }),
                                    {"kind"}));
    Json query = Json::object();
    // The type stands once here for the branches, which have none of their own.
    query["type"] = "object";
    query["description"] = "What to ask. Pick one `kind`.";
    // oneOf asks for exactly one fitting branch, which holds because the `kind` constants differ.
    query["oneOf"] = std::move(branches);

    // `query` is moved from in this call and must not be used after it. `capture_id` stays
    // optional, and the reader takes a null for it as well.
    tools.push_back(make(
        "query_capture",
        R"~(Query an open packet capture. START WITH `{"kind": "overview"}` — it is a precomputed digest (protocol mix, top talkers, conversations, TCP health, DNS/TLS/HTTP summaries, and deterministic findings) that costs the same whether the capture holds a thousand packets or ten million. Then drill in: `packets` for rows matching a view filter, `conversations` for the flow table, `flow` for one conversation's story, `packet` for one packet's fields, `findings` for the full problem list, `timeline` for rates over time. Findings carry a ready-made filter showing their evidence — use it. Filters use Corvane's syntax: `tcp.port == 443 and ip.src == 10.0.0.0/24 and dns.rcode != 0`. This tool reads a local file and changes nothing. It returns dissected fields and summaries only; packet payload is not available through it.)~",
        tool_input(object_of({
                       {"capture_id", member("string", "Which open capture. Omit when only one is open.")},
                       {"query", std::move(query)},
                   }),
                   {"query"})));

    return tools;
}

}  // namespace corvane::agent
