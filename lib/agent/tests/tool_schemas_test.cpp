#include "agent/tool_schemas.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "agent/tools.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

const Json& branch(const Json& query_capture_schema, std::string_view kind) {
    for (const auto& b : query_capture_schema["properties"]["query"]["oneOf"])
        if (b["properties"]["kind"]["const"] == kind) return b;
    throw std::runtime_error("no branch");
}

TEST(ToolSchemas, SixToolsInOrderWithTheirDescriptions) {
    const auto tools = standard_tool_schemas();
    std::vector<std::string> names;
    std::vector<std::size_t> sizes;
    for (const auto& t : tools) {
        names.push_back(t.name);
        sizes.push_back(t.description.size());
        EXPECT_EQ(t.description.find('\n'), std::string::npos) << t.name;
    }
    EXPECT_THAT(names, ElementsAre("list_open_sessions", "read_scrollback", "propose_command", "ask_user",
                                   "propose_api_call", "query_capture"));
    EXPECT_THAT(sizes, ElementsAre(480, 491, 634, 203, 619, 823));
    EXPECT_EQ(tools[1].input_schema["properties"]["match"]["description"].get<std::string>().size(), 183u);
    // Every call builds the same list.
    const auto again = standard_tool_schemas();
    for (std::size_t i = 0; i < tools.size(); ++i)
        EXPECT_EQ(tools[i].input_schema.dump(), again[i].input_schema.dump());
}

TEST(ToolSchemas, SerialisedWithSortedMembers) {
    const auto tools = standard_tool_schemas();
    EXPECT_EQ(tools[0].input_schema.dump(),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    const Json& read = tools[1].input_schema;
    EXPECT_THAT(keys(read), ElementsAre("additionalProperties", "properties", "required", "type"));
    EXPECT_THAT(keys(read["properties"]), ElementsAre("context_lines", "match", "max_bytes", "session_id"));
    EXPECT_EQ(
        read["properties"]["max_bytes"].dump(),
        R"({"description":"Maximum bytes to return. Defaults to 16384.","minimum":1,"type":"integer"})");
    EXPECT_EQ(read["required"].dump(), R"(["session_id"])");
    EXPECT_EQ(tools[2].input_schema["required"].dump(), R"(["session_id","command"])");
    EXPECT_EQ(tools[4].input_schema["required"].dump(), R"(["session_id","path"])");

    const Json& capture = tools[5].input_schema;
    EXPECT_EQ(capture["required"].dump(), R"(["query"])");
    EXPECT_THAT(keys(capture["properties"]["query"]), ElementsAre("description", "oneOf", "type"));
    std::vector<std::string> kinds;
    for (const auto& b : capture["properties"]["query"]["oneOf"]) {
        kinds.push_back(b["properties"]["kind"]["const"]);
        EXPECT_THAT(keys(b), ElementsAre("additionalProperties", "properties", "required"));
        EXPECT_EQ(b["additionalProperties"], false);
    }
    EXPECT_THAT(kinds, ElementsAre("list", "overview", "packets", "conversations", "flow", "packet",
                                   "findings", "timeline"));
    EXPECT_EQ(branch(capture, "timeline").dump(),
              R"({"additionalProperties":false,"properties":{"bucket_ms":{"minimum":1,"type":"integer"},)"
              R"("filter":{"type":"string"},"kind":{"const":"timeline"}},"required":["kind"]})");
    EXPECT_EQ(branch(capture, "packets")["properties"]["filter"]["description"],
              "View filter, e.g. `tcp.port == 443`.");
    EXPECT_EQ(branch(capture, "conversations")["properties"].dump(),
              R"({"by":{"enum":["bytes","packets","duration","retransmits","start"],"type":"string"},)"
              R"("kind":{"const":"conversations"},"limit":{"maximum":500,"minimum":1,"type":"integer"}})");
    EXPECT_EQ(branch(capture, "findings")["properties"]["severity"]["enum"].dump(),
              R"(["info","low","med","high"])");
    EXPECT_EQ(branch(capture, "flow")["required"].dump(), R"(["kind","flow_id"])");
    EXPECT_EQ(branch(capture, "packet")["required"].dump(), R"(["kind","number"])");
    for (const auto* kind : {"packets", "conversations", "findings"})
        EXPECT_EQ(branch(capture, kind)["properties"]["limit"].dump(),
                  R"({"maximum":500,"minimum":1,"type":"integer"})");
}

// A sample call of one tool and whether its schema should accept it.
struct Sample {
    std::string_view tool;
    std::string_view input;
    bool schema_valid;
};

// The meta-schema check and the samples run in python3-jsonschema, a
// validator that owes nothing to our code.
TEST(ToolSchemas, ValidJsonSchemasThatAcceptTheSampleCalls) {
    const Sample samples[] = {
        {"list_open_sessions", "{}", true},
        {"list_open_sessions", R"({"all":true})", false},
        {"read_scrollback", R"({"session_id":"s1"})", true},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":4096,"match":"BGP","context_lines":0})", true},
        {"read_scrollback", R"({"max_bytes":4096})", false},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":0})", false},
        {"read_scrollback", R"({"session_id":"s1","max_bytes":"4096"})", false},
        {"read_scrollback", R"({"session_id":"s1","lines":3})", false},
        {"propose_command", R"({"session_id":"s1","command":"show version"})", true},
        {"propose_command", R"({"session_id":"s1"})", false},
        {"ask_user", R"({"question":"Which VRF?"})", true},
        {"ask_user", R"({"question":"q","choices":[]})", false},
        {"propose_api_call", R"({"session_id":"s2","path":"/v1/sites"})", true},
        {"propose_api_call", R"({"session_id":"s2","path":"/v1/sites","method":"POST"})", false},
        {"query_capture", R"({"query":{"kind":"overview"}})", true},
        {"query_capture", R"({"capture_id":"c1","query":{"kind":"list"}})", true},
        {"query_capture", R"({"query":{"kind":"packets","filter":"tcp.port == 443","offset":0,"limit":500}})",
         true},
        {"query_capture", R"({"query":{"kind":"conversations","by":"retransmits","limit":1}})", true},
        {"query_capture", R"({"query":{"kind":"flow","flow_id":0}})", true},
        {"query_capture", R"({"query":{"kind":"packet","number":1}})", true},
        {"query_capture", R"({"query":{"kind":"findings","severity":"high","limit":20}})", true},
        {"query_capture", R"({"query":{"kind":"timeline","bucket_ms":100,"filter":"dns"}})", true},
        {"query_capture", R"({"capture_id":"c1"})", false},
        {"query_capture", R"({"query":{"kind":"conversations","filter":"tcp"}})", false},
        {"query_capture", R"({"query":{"kind":"packets","limit":501}})", false},
        {"query_capture", R"({"query":{"kind":"flow"}})", false},
        {"query_capture", R"({"query":{"kind":"findings","severity":"critical"}})", false},
        {"query_capture", R"({"query":{"kind":"packet","number":0}})", false},
        {"query_capture", R"({"query":{"kind":"nope"}})", false},
    };

    corvane::testing::TempDir dir;
    Json input = Json::object();
    input["tools"] = Json::array();
    for (const auto& t : standard_tool_schemas()) {
        Json tool = Json::object();
        tool["name"] = t.name;
        tool["input_schema"] = t.input_schema;
        input["tools"].push_back(std::move(tool));
    }
    input["samples"] = Json::array();
    for (const auto& s : samples) {
        Json sample = Json::object();
        sample["tool"] = s.tool;
        sample["input"] = Json::parse(s.input);
        input["samples"].push_back(std::move(sample));
    }
    corvane::testing::write_file(dir / "input.json", input.dump());

    const std::string command = "/usr/bin/python3 " CORVANE_SOURCE_DIR
                                "/lib/agent/tests/check_tool_schemas.py " +
                                (dir / "input.json").string() + " > " + (dir / "out.jsonl").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << corvane::testing::read_file(dir / "out.jsonl");

    std::istringstream lines(corvane::testing::read_file(dir / "out.jsonl"));
    std::string line;
    std::size_t seen = 0;
    while (std::getline(lines, line)) {
        const Json verdict = Json::parse(line);
        const auto& sample = samples[verdict["index"].get<std::size_t>()];
        SCOPED_TRACE(::testing::Message() << sample.tool << " " << sample.input << ": " << verdict["error"]);
        EXPECT_EQ(verdict["valid"].get<bool>(), sample.schema_valid);
        // What the schema lets through, the reader reads.
        Json call = Json::parse(sample.input);
        call["tool"] = sample.tool;
        if (sample.schema_valid) {
            EXPECT_THAT(read_tool_call(call), corvane::testing::Succeeds());
        }
        ++seen;
    }
    EXPECT_EQ(seen, std::size(samples));
}

TEST(ToolSchemas, ReaderRefusesWhatNoSchemaNames) {
    // Every member outside a schema's "properties" is refused by the reader too.
    for (const auto& t : standard_tool_schemas()) {
        Json call = Json::object();
        for (const auto& name : t.input_schema.value("required", Json::array()))
            call[name.get<std::string>()] = "x";
        if (t.name == "query_capture") call["query"] = Json::parse(R"({"kind":"list"})");
        call["tool"] = t.name;
        call["undeclared"] = 1;
        SCOPED_TRACE(t.name);
        EXPECT_THAT(read_tool_call(call),
                    corvane::testing::FailsWith(::testing::StartsWith("unknown field `undeclared`")))
            << t.name;
    }
}

}  // namespace
}  // namespace corvane::agent
