/*
 * Checks how a conversation turns its stored messages into what the model is sent. Tests build one
 * over fixed session and capture lists, add calls and results with round, and read back
 * to_llm_messages, where large old tool outputs become short notes while the stored messages stay
 * whole. The notes take their details from the call with the same id and from the session list.
 * Other tests cover policy order and the system prompt, and the last two check that text is
 * redacted as it joins the conversation.
 */
#include "agent/conversation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;

// Hands out a fixed list, which notes use to find a device and the system prompt uses to list open
// sessions. Snapshots are not needed, since results are recorded directly.
class ListedSessions : public ScrollbackSource {
public:
    explicit ListedSessions(std::vector<SessionMeta> sessions) : m_sessions(std::move(sessions)) {}
    std::optional<ScrollbackSnapshot> snapshot(std::string_view) const override { return std::nullopt; }
    std::vector<SessionMeta> list() const override { return m_sessions; }

private:
    std::vector<SessionMeta> m_sessions;
};

class ListedCaptures : public CaptureSource {
public:
    explicit ListedCaptures(std::vector<CaptureMeta> captures) : m_captures(std::move(captures)) {}
    std::vector<CaptureMeta> list() const override { return m_captures; }
    // Only the listing matters to these tests; any query is answered as if no capture were open.
    std::expected<CaptureAnswer, CaptureQueryError> query(const std::optional<std::string>&,
                                                          const CaptureQueryKind&) const override {
        return std::unexpected(CaptureQueryError::none_open());
    }

private:
    std::vector<CaptureMeta> m_captures;
};

// Fields not set here keep their defaults. The system prompt test depends on that: it expects an
// empty opening time.
SessionMeta meta(std::string id, std::string device, std::optional<std::string> alias = std::nullopt) {
    SessionMeta m;
    m.session_id = std::move(id);
    m.device = std::move(device);
    m.vendor = Vendor::from_tag("junos");
    m.alias = std::move(alias);
    return m;
}

// The dispatcher is null because these tests record results themselves and run no tools.
Conversation make(std::vector<SessionMeta> sessions = {}, PolicyList policies = {}) {
    return Conversation(nullptr, std::make_shared<ListedSessions>(std::move(sessions)),
                        std::make_shared<redact::SharedConversationRedactor>(), std::move(policies));
}

// Device text of `size` bytes that no redaction row takes for a secret (a
// long run of one letter is a base64 blob).
std::string filler(std::size_t size) {
    std::string out(size, 'x');
    for (std::size_t i = 1; i < size; i += 2) out[i] = '.';
    return out;
}

// A scrollback result whose written JSON text is exactly `size` bytes.
tool_result::ReadScrollback scrollback_of_size(std::size_t size, bool truncated = false) {
    // Writes the same result with empty content to learn how many bytes the JSON around it takes.
    // The filler needs no escaping, so each of its bytes adds exactly one. The size must be at
    // least this overhead, or the subtraction below wraps around.
    const auto overhead = write_tool_result(tool_result::ReadScrollback{"", truncated, std::nullopt}).size();
    return tool_result::ReadScrollback{filler(size - overhead), truncated, std::nullopt};
}

// One round: a call with the given input and its result.
void round(Conversation& c, const std::string& id, std::string_view tool, const Json& input,
           ToolOutcome result) {
    // The call goes in before its result under the same id, which is how a note later finds the
    // tool input. Each round therefore adds two messages: result n is at index 2n + 1 of the
    // messages when nothing else was recorded.
    c.record_assistant_with_tools(std::nullopt, {llm::ToolUseBlock{id, std::string(tool), input}});
    c.record_tool_result(id, std::move(result));
}

// Leaves out the calls, so index 0 is the oldest result whatever lies between the results.
std::vector<std::string> tool_contents(const std::vector<llm::LlmMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (const auto* r = std::get_if<llm::message::ToolResult>(&m)) out.push_back(r->content);
    return out;
}

// Recognises a note by its opening words; the test texts never start this way themselves.
bool is_note(const std::string& content) {
    return content.starts_with("[Corvane pruned");
}

// Six results of 3000 bytes all stay whole; a seventh pushes only the oldest out of the window.
TEST(Conversation, KeepsTheNewestSixLargeResultsWhole) {
    for (const int count : {6, 7}) {
        auto c = make();
        for (int i = 0; i < count; ++i)
            round(c, "t" + std::to_string(i), "read_scrollback", Json::object(), scrollback_of_size(3000));
        const auto contents = tool_contents(c.to_llm_messages());
        ASSERT_EQ(contents.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(is_note(contents[0]), count == 7) << count;
        for (std::size_t i = 1; i < contents.size(); ++i) EXPECT_FALSE(is_note(contents[i]));
    }
}

// The limit is exclusive: 2048 bytes stay, 2049 are replaced. The six results after them are only
// 100 bytes each but still fill the window, so both large ones lie outside it.
TEST(Conversation, PrunesOnlyContentsAbove2048Bytes) {
    auto c = make();
    round(c, "exact", "read_scrollback", Json::object(), scrollback_of_size(2048));
    round(c, "over", "read_scrollback", Json::object(), scrollback_of_size(2049));
    for (int i = 0; i < 6; ++i)
        round(c, "n" + std::to_string(i), "read_scrollback", Json::object(), scrollback_of_size(100));
    const auto contents = tool_contents(c.to_llm_messages());
    EXPECT_EQ(contents[0].size(), 2048u);
    EXPECT_EQ(contents[1],
              "[Corvane pruned an earlier read_scrollback result: 2049 bytes elided to save context "
              "(truncated=false). Re-run read_scrollback on this session to see it again.]");
    // The conversation itself keeps the whole result.
    const auto& kept = std::get<conversation_message::ToolResult>(c.messages()[3]);
    EXPECT_EQ(write_tool_result(std::get<ToolResult>(kept.result)).size(), 2049u);
}

// The error, the answer and the listing are all older than the newest six and larger than the
// limit, yet go out whole. Only the old scrollback becomes a note.
TEST(Conversation, ErrorsQuestionsAndListingsAreNeverPrunedNorCounted) {
    auto c = make();
    const std::string big = filler(5000);
    round(c, "old", "read_scrollback", Json::object(), scrollback_of_size(3000));
    // A plain string is the error form of an outcome; it is what sets is_error on the message
    // below.
    round(c, "err", "read_scrollback", Json::object(), "session not found: " + big);
    round(c, "ask", "ask_user", Json::object(), tool_result::AskUser{big});
    // Sixty entries with a 40-character field each come to more than 2400 bytes, so size alone
    // would not spare this listing.
    round(c, "list", "list_open_sessions", Json::object(),
          tool_result::ListOpenSessions{
              std::vector<SessionSummary>(60, {"s1", big.substr(0, 40), "junos", "ssh", ""})});
    for (int i = 0; i < 6; ++i)
        round(c, "n" + std::to_string(i), "query_capture", Json::object(),
              tool_result::QueryCapture{big, 3, true});
    const auto messages = c.to_llm_messages();
    const auto contents = tool_contents(messages);
    // Only the oldest output-bearing result is beyond the newest six.
    EXPECT_TRUE(is_note(contents[0]));
    EXPECT_EQ(contents[1], "session not found: " + big);
    EXPECT_FALSE(is_note(contents[2]));
    EXPECT_FALSE(is_note(contents[3]));
    for (std::size_t i = 4; i < contents.size(); ++i) EXPECT_FALSE(is_note(contents[i]));
    // Index 3 is the result of the second round, "err"; index 5 is that of the third, "ask".
    const auto& error = std::get<llm::message::ToolResult>(messages[3]);
    EXPECT_EQ(error.tool_use_id, "err");
    EXPECT_TRUE(error.is_error);
    EXPECT_FALSE(std::get<llm::message::ToolResult>(messages[5]).is_error);
}

// The byte counts are those of the whole JSON text, not of the output alone: 3000 bytes of output
// with executed=true are written as 3054 bytes, and with false as 3055 because the word is one
// letter longer.
TEST(Conversation, NotesNameTheCallTheyReplace) {
    // After the two brackets, the backtick and the two control characters are dropped, "s2" and 60
    // letters remain, and 48 characters are kept: "s2" and 46 letters. Dropping them keeps a value
    // from closing the note's own bracket or backticks.
    const std::string sixty = "s2[]`\x01\x7f" + std::string(60, 'a');
    // Expected texts are compared as prefixes, so a case may stop once the part it is about has
    // been covered.
    const struct {
        std::string_view tool;
        Json input;
        ToolResult result;
        std::string note_start;
    } cases[] = {
        {"read_scrollback",
         {{"session_id", "s2"}},
         tool_result::ReadScrollback{filler(3000), true, 4},
         "[Corvane pruned an earlier read_scrollback result on s2 (R1): 3071 bytes elided to save context "
         "(truncated=true). Re-run read_scrollback on this session to see it again.]"},
        // The session's own id finds the device when it is no alias.
        {"propose_command",
         {{"session_id", "uuid-9"}, {"command", "show `route`"}},
         tool_result::ProposeCommand{filler(3000), true},
         "[Corvane pruned an earlier command output on uuid-9 (R9), command `show route`: 3054 bytes elided "
         "to "
         "save context (executed=true). The full output is in the device scrollback — re-run read_scrollback "
         "on "
         "this session to recover it.]"},
        {"propose_api_call",
         {{"session_id", "api"}, {"path", "/v1/sites?limit=[5]"}},
         tool_result::ProposeApiCall{filler(3000), false},
         "[Corvane pruned an earlier API response on api, GET /v1/sites?limit=5: 3056 bytes elided to save "
         "context (executed=false). Re-run read_scrollback on this API session to see it again.]"},
        // With both, only the command is named.
        {"propose_command",
         {{"session_id", "s2"}, {"command", "ping"}, {"path", "/x"}},
         tool_result::ProposeCommand{filler(3000), false},
         "[Corvane pruned an earlier command output on s2 (R1), command `ping`: 3055 bytes"},
        {"query_capture",
         {{"capture_id", "c1"}, {"session_id", "s2"}},
         tool_result::QueryCapture{filler(3000), std::nullopt, false},
         "[Corvane pruned an earlier query_capture result: 3073 bytes elided to save context "
         "(truncated=false). "
         "Re-run the same query_capture call to see it again.]"},
        // Control characters and brackets go before 48 characters are kept.
        {"read_scrollback",
         {{"session_id", sixty}},
         tool_result::ReadScrollback{filler(3000), false, {}},
         "[Corvane pruned an earlier read_scrollback result on s2" + std::string(46, 'a') + ": "},
        // No session id, or one that is not a text: no breadcrumb.
        {"read_scrollback",
         {{"session_id", 5}},
         tool_result::ReadScrollback{filler(3000), false, {}},
         "[Corvane pruned an earlier read_scrollback result: "},
        {"read_scrollback", Json::array(), tool_result::ReadScrollback{filler(3000), false, {}},
         "[Corvane pruned an earlier read_scrollback result: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note_start);
        // The alias "s2" leads to R1, while uuid-9 has no alias and is found by its id. A session
        // that is not listed, such as "api", is named without a device in brackets.
        auto conv = make({meta("uuid-1", "R1", "s2"), meta("uuid-9", "R9")});
        round(conv, "target", c.tool, c.input, c.result);
        // Six newer results of the kind that counts, so the target falls just outside the window
        // and is turned into a note.
        for (int i = 0; i < 6; ++i)
            round(conv, "n" + std::to_string(i), "read_scrollback", Json::object(), scrollback_of_size(3000));
        const auto note = tool_contents(conv.to_llm_messages())[0];
        EXPECT_TRUE(note.starts_with(c.note_start)) << note;
    }
}

// The 48 characters take 50 bytes. A cut after 48 bytes would leave one byte of the dash and so
// invalid UTF-8.
TEST(Conversation, BreadcrumbCutsCharactersNotBytes) {
    // 47 ASCII characters and a three-byte em dash make 48 characters.
    const std::string device = std::string(47, 'd') + "—" + "tail";
    auto conv = make({meta("uuid-1", device, "s1")});
    round(conv, "target", "read_scrollback", {{"session_id", "s1"}}, scrollback_of_size(3000));
    for (int i = 0; i < 6; ++i)
        round(conv, "n" + std::to_string(i), "read_scrollback", Json::object(), scrollback_of_size(3000));
    const auto note = tool_contents(conv.to_llm_messages())[0];
    EXPECT_TRUE(note.starts_with("[Corvane pruned an earlier read_scrollback result on s1 (" +
                                 std::string(47, 'd') + "—):"))
        << note;
}

// Two lookups that can match twice: the call id "dup" was used by two calls, and the alias "s1" by
// two sessions. The later entry is used in both.
TEST(Conversation, LaterCallWithTheSameIdAndLaterSessionWin) {
    auto conv = make({meta("uuid-1", "first", "s1"), meta("uuid-2", "second", "s1")});
    // This call gets no result of its own. Were it chosen for the note, the note would name "zz".
    conv.record_assistant_with_tools("text",
                                     {llm::ToolUseBlock{"dup", "read_scrollback", {{"session_id", "zz"}}}});
    round(conv, "dup", "read_scrollback", {{"session_id", "s1"}}, scrollback_of_size(3000));
    for (int i = 0; i < 6; ++i)
        round(conv, "n" + std::to_string(i), "read_scrollback", Json::object(), scrollback_of_size(3000));
    const auto messages = conv.to_llm_messages();
    EXPECT_TRUE(tool_contents(messages)[0].starts_with(
        "[Corvane pruned an earlier read_scrollback result on s1 (second):"));
    // Index 0 is still the earlier call: the repeated id affects only the note, and neither call
    // is dropped.
    const auto& first = std::get<llm::message::AssistantWithTools>(messages[0]);
    EXPECT_EQ(first.text, "text");
    EXPECT_EQ(first.tool_uses.size(), 1u);
}

// Restored messages come before those recorded afterwards. A call without text keeps its text
// absent rather than empty, and a result is sent as JSON that names its tool.
TEST(Conversation, ConvertsEveryMessageInOrder) {
    auto conv = make();
    conv.restore({conversation_message::User{"hi"}, conversation_message::Assistant{"hello"}});
    round(conv, "t1", "ask_user", {{"question", "q"}}, tool_result::AskUser{"yes"});
    const auto messages = conv.to_llm_messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(std::get<llm::message::User>(messages[0]).text, "hi");
    EXPECT_EQ(std::get<llm::message::Assistant>(messages[1]).text, "hello");
    EXPECT_FALSE(std::get<llm::message::AssistantWithTools>(messages[2]).text.has_value());
    const auto& result = std::get<llm::message::ToolResult>(messages[3]);
    EXPECT_EQ(result.content, R"({"tool":"ask_user","answer":"yes"})");
    EXPECT_EQ(result.tool_use_id, "t1");
}

// Needs a stable sort: the two junos entries must stay in the order they were given.
TEST(Conversation, SortsPoliciesByTagKeepingEqualTagsInOrder) {
    policy::PolicySummary first;
    first.phrasebook = {"first"};
    policy::PolicySummary second;
    second.phrasebook = {"second"};
    const auto conv = make({}, {{Vendor::from_tag("unifi"), {}},
                                {Vendor::from_tag("junos"), first},
                                {Vendor::from_tag("cisco_ios"), {}},
                                {Vendor::from_tag("junos"), second}});
    std::vector<std::string> tags;
    // The first phrase is appended to the tag, since the tags alone could not tell the two junos
    // entries apart.
    for (const auto& [vendor, summary] : conv.policies())
        tags.push_back(std::string(vendor.tag()) +
                       (summary.phrasebook.empty() ? "" : ":" + summary.phrasebook[0]));
    EXPECT_THAT(tags, ElementsAre("cisco_ios", "junos:first", "junos:second", "unifi"));
}

// Finds sections by position, so adding or moving one means changing the indexes: 5 holds the
// policies, 6 what is open. The double blank after "opened:" is the empty opening time of the test
// session.
TEST(Conversation, SystemPromptListsWhatIsOpenNow) {
    auto conv = make({meta("uuid-1", "R1", "s1")});
    EXPECT_TRUE(conv.system_prompt().sections[6].text.ends_with(
        "- session_id: s1, device: R1, vendor: junos, kind: ssh, opened:  (see Policies §junos)\n"));
    // Captures are listed after the sessions, so the same section now ends with the capture line.
    // Asking again gives a newly built prompt.
    conv = std::move(conv).with_captures(std::make_shared<ListedCaptures>(
        std::vector<CaptureMeta>{{"c1", "x.pcap", "00:00:01.000", 10, 100, false}}));
    EXPECT_TRUE(conv.system_prompt().sections[6].text.ends_with(
        "- capture_id: c1, name: x.pcap, 10 packets, 00:00:01.000\n"));
    // An open session whose vendor has no policy still gets a heading that says so, and the
    // session line refers to it.
    EXPECT_NE(conv.system_prompt().sections[5].text.find("### junos (no policy registered)"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::agent

namespace corvane::agent {
namespace {

// The conversation is the gate: whatever a producer hands it, of every result
// kind and as an error text, joins redacted, with one numbering for the turn.
TEST(ConversationGate, EveryResultKindAndErrorTextJoinsRedacted) {
    const std::string line = "snmp-server community S3cretC0mmunity RO";
    struct Case {
        std::string_view name;
        ToolOutcome handed;
    };
    const std::vector<Case> cases{
        {"read_scrollback", tool_result::ReadScrollback{line, false, std::nullopt}},
        {"propose_command", tool_result::ProposeCommand{line, true}},
        {"ask_user", tool_result::AskUser{line}},
        {"propose_api_call", tool_result::ProposeApiCall{R"({"text":")" + line + R"("})", true}},
        {"query_capture", tool_result::QueryCapture{line, std::nullopt, false}},
        {"error text", std::string("device said: ") + line},
    };
    auto c = make();
    for (const auto& k : cases) {
        // The returned outcome is the redacted one that was stored, not the one handed in, so a
        // caller showing it to the user shows what the model will see.
        const ToolOutcome& recorded = c.record_tool_result(std::string(k.name), k.handed);
        const std::string text = std::holds_alternative<std::string>(recorded)
                                     ? std::get<std::string>(recorded)
                                     : write_tool_result(std::get<ToolResult>(recorded));
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("S3cretC0mmunity"))) << k.name;
        // Always #1, although each case records the secret anew: the same value keeps its number
        // across results, so the model can tell that they are equal.
        EXPECT_THAT(text, ::testing::HasSubstr("[REDACTED:snmp-community#1]")) << k.name;
        // Redaction must not change the form: an error stays a string and a result stays a result,
        // because that decides is_error later.
        EXPECT_EQ(std::holds_alternative<std::string>(recorded), k.name == "error text") << k.name;
    }
    for (const auto& content : tool_contents(c.to_llm_messages()))
        EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr("S3cretC0mmunity")));

    // The user's own text and a restored history pass the same gate.
    c.record_user("my " + line);
    c.restore({conversation_message::User{line},
               conversation_message::ToolResult{"old", std::string(line), false}});
    for (const auto& m : c.to_llm_messages()) {
        // Gets the visible text from whichever message kind this is: a result has content, a call
        // has optional text, and the others have plain text.
        const std::string text = std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                // The lambda takes a const reference, so the type is decayed first; otherwise
                // neither comparison would match.
                if constexpr (std::is_same_v<T, llm::message::ToolResult>)
                    return v.content;
                else if constexpr (std::is_same_v<T, llm::message::AssistantWithTools>)
                    return v.text.value_or("");
                else
                    return v.text;
            },
            m);
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("S3cretC0mmunity")));
    }
}

// An API body is JSON wherever the agent reads it: a member that only its
// name marks as secret joins redacted from an API session's history as from
// an API call.
TEST(ConversationGate, ApiBodiesAreReadByMemberName) {
    const std::string body = R"({"cookie":"C00kieOnlyByName","credentials":["Cr3dOnlyByName"]})";
    // The scrollback text starts with a request line and so is not JSON as a whole; the body after
    // it must still be read as JSON. The last argument, true, marks the result as coming from an
    // API session.
    const std::vector<std::pair<std::string_view, ToolResult>> cases{
        {"propose_api_call", tool_result::ProposeApiCall{body, true}},
        {"read_scrollback of an API session",
         tool_result::ReadScrollback{"GET /api/v1/me 200\n" + body, false, std::nullopt, true}},
    };
    auto c = make();
    for (const auto& [name, handed] : cases) {
        const std::string text =
            write_tool_result(std::get<ToolResult>(c.record_tool_result(std::string(name), handed)));
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("C00kieOnlyByName"))) << name;
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Cr3dOnlyByName"))) << name;
        // A marker must be present, so text that merely lost the body would not pass.
        EXPECT_THAT(text, ::testing::HasSubstr("[REDACTED:")) << name;
    }
}

}  // namespace
}  // namespace corvane::agent
