/*
 * Checks what a chat leaves on disk and what comes back from it. A save demands a UUID as chat id,
 * redacts message texts and tool inputs, and writes one private JSON file named after the id.
 * Loading filters by file name and type, drops files that are too large or break the strict
 * format, and then limits the number of chats by modification time and saved time. Tests of
 * loading alone write their files by hand, which lets them reach forms that a save would not
 * produce.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "app/chat/history.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app::chat {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* id_a = "0b7a1c52-3f0e-4c1a-9d2e-5f6a7b8c9d01";
// The community is recognised by the words around it, not by its value: the same value alone in a
// tool input is kept.
constexpr const char* secret_line = "snmp-server community Sup3rS3cretC0mm RO";

using corvane::testing::mode_of;

// Zero padding makes the ids sort as text in the order of n; uuid(7), for example, ends in
// "-000000000007".
std::string uuid(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

// A history file as another program might have left it.
std::string file_text(const std::string& id, std::uint64_t saved_at, const std::string& messages,
                      const std::string& version = "1") {
    // Doubled braces are fmt's way to write a single one. version and messages go in as raw JSON,
    // so a caller can pass a quoted "1" to get a version of the wrong type.
    return fmt::format(R"({{"version":{},"chat_id":"{}","model":"m","saved_at":{},"messages":{}}})", version,
                       id, saved_at, messages);
}

void set_mtime(const fs::path& file, int seconds_ago) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

std::vector<std::string> ids_of(const std::vector<RestoredChat>& chats) {
    std::vector<std::string> out;
    for (const auto& c : chats) out.push_back(c.chat_id);
    return out;
}

class ChatHistoryTest : public ::testing::Test {
protected:
    corvane::testing::TempDir temp;
    // The parent "data" is missing too, so a save has to create both folders.
    const fs::path folder = temp.path() / "data" / "chats";
};

TEST_F(ChatHistoryTest, SaveRedactsTextsAndToolInputsInAPrivateFileThatReadsBack) {
    std::vector<ChatMessage> messages{
        chat_message::User{secret_line},
        chat_message::ToolUse{"t1", "read_scrollback", JsonInput::parse(R"({"z":1,"a":"Sup3rS3cretC0mm"})"),
                              secret_line, false},
        // What the model asked for: a command that sets a secret, a body
        // with secret members as an object and as one string.
        chat_message::ToolUse{
            "t2", "propose_api_call",
            JsonInput::parse(
                R"({"command":"snmp-server community Sup3rS3cretC0mm RO","body":{"pass":"Hunter2Pw",)"
                R"("credentials":{"value":"Cr3dValue"},"pin":90210877,"auth_method":"local","name":"edge"},)"
                R"("raw":"{\"pwd\":\"RawPwd99\"}"})"),
            "ok", false},
        chat_message::Assistant{"ünïcode \x01 fine"}};
    ASSERT_THAT(persist_chat(folder, id_a, "endpoint:lab/m", messages), Succeeds());

    const fs::path file = folder / (std::string(id_a) + ".json");
    // Every folder the save made is private, and so is the file.
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    const std::string text = read_file(file);
    // MatchesRegex must match the whole text, so this also fixes the order of the leading keys,
    // with no spaces between them and no newline at the end.
    EXPECT_THAT(
        text, ::testing::MatchesRegex(
                  R"(\{"version":1,"chat_id":"[-0-9a-f]+","model":"endpoint:lab/m","saved_at":[0-9]+,.*\}\])"
                  R"(\})"));
    EXPECT_THAT(text,
                HasSubstr(R"({"role":"user","text":"snmp-server community [REDACTED:snmp-community] RO"})"));
    // Tool inputs keep their keys in byte order; a text that is no secret stays.
    EXPECT_THAT(text, HasSubstr(R"("input":{"a":"Sup3rS3cretC0mm","z":1},"output":"snmp-server community )"
                                R"([REDACTED:snmp-community] RO","is_error":false})"));
    // The first entry includes the word "community" because the bare value stays in t1's input
    // under "a". The others show that a member's name is enough for redaction: in a nested object,
    // for a number such as the pin, and inside JSON held in a string.
    for (const char* leaked : {"community Sup3rS3cretC0mm", "Hunter2Pw", "Cr3dValue", "90210877", "RawPwd99"})
        EXPECT_THAT(text, Not(HasSubstr(leaked)));
    // auth_method and name stand beside redacted members in the same body; redacting the body as a
    // whole would lose them.
    EXPECT_THAT(text, HasSubstr(R"("auth_method":"local")"));
    EXPECT_THAT(text, HasSubstr(R"("name":"edge")"));
    EXPECT_THAT(text, HasSubstr("\"ünïcode \\u0001 fine\""));

    auto restored = load_all(folder, 8);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].chat_id, id_a);
    EXPECT_EQ(restored[0].model, "endpoint:lab/m");
    ASSERT_EQ(restored[0].messages.size(), 4u);
    // Only the assistant message had nothing to redact, so it is the one that can equal its
    // original.
    EXPECT_EQ(to_json(restored[0].messages[3]).dump(), to_json(messages[3]).dump());
}

TEST_F(ChatHistoryTest, ChatIdsMustBeUuidsInOneOfTheirFourForms) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // The four forms are hyphenated, braced, prefixed with urn:uuid: and plain 32 digits. Hex
    // digits may be upper case but the urn prefix may not, and an opening brace needs its closing
    // one.
    const std::vector<Case> cases{
        {"0B7A1C52-3F0E-4C1A-9D2E-5F6A7B8C9D01", true},
        {"{0b7a1c52-3f0e-4c1a-9d2e-5f6a7b8c9d01}", true},
        {"urn:uuid:0b7a1c52-3f0e-4c1a-9d2e-5f6a7b8c9d01", true},
        {"0b7a1c523f0e4c1a9d2e5f6a7b8c9d01", true},
        {"abc", false},
        {"../0b7a1c52-3f0e-4c1a-9d2e-5f6a7b8c9d01", false},
        {"0b7a1c52-3f0e-4c1a-9d2e-5f6a7b8c9d0g", false},
        {"URN:UUID:0b7a1c52-3f0e-4c1a-9d2e-5f6a7b8c9d01", false},
        {"{0b7a1c52-3f0e-4c1a-9d2e-5f6a7b8c9d01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto saved = persist_chat(folder, c.id, "m", {chat_message::User{"hi"}});
        if (c.accepted) {
            EXPECT_THAT(saved, Succeeds());
            // The name is the id as given, with its case, braces or prefix, and not a normalised
            // form.
            EXPECT_TRUE(fs::exists(folder / (c.id + ".json")));
            EXPECT_THAT(delete_chat(folder, c.id), Succeeds());
            EXPECT_FALSE(fs::exists(folder / (c.id + ".json")));
        } else {
            EXPECT_THAT(saved, FailsWith(::testing::StartsWith("refusing a non-UUID chat id: \"")));
            EXPECT_THAT(delete_chat(folder, c.id), FailsWith(::testing::StartsWith("refusing a non-UUID")));
        }
    }
    // The id is checked even though the chat is empty and would write nothing. Quotes and newlines
    // in it are escaped, which keeps the message on one line.
    EXPECT_THAT(persist_chat(folder, "a\"b\n", "m", {}),
                FailsWith(R"(refusing a non-UUID chat id: "a\"b\n")"));
    // Accepted ids were deleted again and refused ones wrote nothing, so no file may be left.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ChatHistoryTest, AnEmptyChatWritesNothingAndDeletingAMissingFileSucceeds) {
    ASSERT_THAT(persist_chat(folder, id_a, "m", {chat_message::User{"first"}}), Succeeds());
    // Saving an empty chat reports success but leaves the earlier file in place; it neither
    // deletes nor blanks it.
    ASSERT_THAT(persist_chat(folder, id_a, "m", {}), Succeeds());
    EXPECT_THAT(read_file(folder / (std::string(id_a) + ".json")), HasSubstr("first"));
    EXPECT_THAT(delete_chat(folder, uuid(9)), Succeeds());
    EXPECT_THAT(delete_chat(temp.path() / "nowhere", uuid(9)), Succeeds());
}

TEST_F(ChatHistoryTest, ASaveOverAFileInThePlaceOfTheFolderFails) {
    write_file(folder, "not a folder");
    EXPECT_THAT(persist_chat(folder, id_a, "m", {chat_message::User{"x"}}),
                FailsWith(::testing::StartsWith("cannot create the history folder: ")));
}

TEST_F(ChatHistoryTest, UnusableFilesAreSkippedAndTheRestRestored) {
    const std::string user = R"([{"role":"user","text":"hi"}])";
    struct Case {
        const char* what;
        std::string text;
        bool restored;
    };
    // Unknown keys are tolerated at either level; a repeated key, or a tool use that lacks one, is
    // not. The nesting limit counts three levels around the input: the outer object, the messages
    // array and the message object. So 124 brackets make 127 and pass, while 125 make 128 and
    // fail.
    const std::vector<Case> cases{
        {"plain", file_text(uuid(1), 5, user), true},
        {"extra keys anywhere",
         R"({"x":1,"version":1,"chat_id":"q","model":"m","saved_at":5,"messages":)"
         R"([{"text":"hi","extra":[1],"role":"user"}]})",
         true},
        {"tool use with any input",
         file_text(uuid(1), 5,
                   R"([{"role":"tool_use","id":"i","name":"n","input":null,)"
                   R"("output":"o","is_error":true}])"),
         true},
        {"role system", file_text(uuid(1), 5, R"([{"role":"system","text":"hi"}])"), false},
        {"tool use without is_error",
         file_text(uuid(1), 5, R"([{"role":"tool_use","id":"i","name":"n","input":1,"output":"o"}])"), false},
        {"tool use without input",
         file_text(uuid(1), 5, R"([{"role":"tool_use","id":"i","name":"n","output":"o","is_error":false}])"),
         false},
        {"version as text", file_text(uuid(1), 5, user, "\"1\""), false},
        {"version 2", file_text(uuid(1), 5, user, "2"), false},
        {"negative time", R"({"version":1,"chat_id":"c","model":"m","saved_at":-1,"messages":[]})", false},
        {"fractional time",
         R"({"version":1,"chat_id":"c","model":"m","saved_at":1.5,"messages":)" + user + "}", false},
        {"duplicate key",
         R"({"version":1,"version":1,"chat_id":"c","model":"m","saved_at":1,"messages":)" + user + "}",
         false},
        {"duplicate key in a message", file_text(uuid(1), 5, R"([{"role":"user","text":"a","text":"b"}])"),
         false},
        {"text after the object", file_text(uuid(1), 5, user) + " x", false},
        {"no messages", file_text(uuid(1), 5, "[]"), false},
        {"not UTF-8", file_text(uuid(1), 5, "[{\"role\":\"user\",\"text\":\"\xff\"}]"), false},
        {"input nested 127 deep",
         file_text(uuid(1), 5,
                   R"([{"role":"tool_use","id":"i","name":"n","input":)" + std::string(124, '[') +
                       std::string(124, ']') + R"(,"output":"o","is_error":true}])"),
         true},
        {"input nested 128 deep",
         file_text(uuid(1), 5,
                   R"([{"role":"tool_use","id":"i","name":"n","input":)" + std::string(125, '[') +
                       std::string(125, ']') + R"(,"output":"o","is_error":true}])"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the folder, so a file from the round before cannot be counted.
        fs::remove_all(folder);
        write_file(folder / (uuid(7) + ".json"), c.text);
        auto restored = load_all(folder, 8);
        EXPECT_EQ(restored.size(), c.restored ? 1u : 0u);
        // The name gives the id, whatever the file says inside.
        if (c.restored && !restored.empty()) {
            EXPECT_EQ(restored[0].chat_id, uuid(7));
        }
    }
}

TEST_F(ChatHistoryTest, OnlyUuidNamedJsonFilesThatAreRegularAreRead) {
    // Every regular file below holds this same valid text, so the name alone decides which of them
    // is read.
    const std::string good = file_text(uuid(1), 5, R"([{"role":"user","text":"hi"}])");
    write_file(folder / (uuid(1) + ".json"), good);
    write_file(folder / "notes.json", good);
    write_file(folder / "notes.txt", good);
    write_file(folder / (uuid(2) + ".JSON"), good);
    write_file(folder / (uuid(3) + ".json.bak"), good);
    // A named pipe is skipped without waiting for a writer.
    ASSERT_EQ(::mkfifo((folder / (uuid(4) + ".json")).c_str(), 0600), 0);
    fs::create_directory(folder / (uuid(6) + ".json"));
    EXPECT_THAT(ids_of(load_all(folder, 8)), ElementsAre(uuid(1)));
    EXPECT_TRUE(load_all(temp.path() / "missing", 8).empty());
}

TEST_F(ChatHistoryTest, TheSizeLimitIsEightMebibytesInclusive) {
    const std::string head =
        R"({"version":1,"chat_id":"c","model":"m","saved_at":1,"messages":[{"role":"user","text":")";
    const std::string tail = "\"}]}";
    // The filler makes up the difference between the limit and the fixed parts, so the file hits
    // the limit exactly.
    const std::string exact =
        head + std::string(max_history_file_bytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), max_history_file_bytes);
    write_file(folder / (uuid(1) + ".json"), exact);
    // A trailing space is still valid JSON, so only the extra byte can be the cause of this file
    // being left out.
    write_file(folder / (uuid(2) + ".json"), exact + " ");
    EXPECT_THAT(ids_of(load_all(folder, 8)), ElementsAre(uuid(1)));
}

TEST_F(ChatHistoryTest, TheCapReadsTwiceItsCountByModificationTimeAndKeepsTheNewestBySavedTime) {
    // Ten files: file i is modified i seconds ago and was saved at time 100 - i,
    // except file 5, whose saved time is the newest of all.
    for (int i = 0; i < 10; ++i) {
        const fs::path file = folder / (uuid(i) + ".json");
        // File 5 is sixth by modification time, so a cap of 3, which reads six files, just reaches
        // it. One place further back and its saved time of 500 would not be seen.
        write_file(file, file_text(uuid(i), i == 5 ? 500 : 100 - i, R"([{"role":"user","text":"hi"}])"));
        set_mtime(file, i + 1);
    }
    // Files 0..5 are read (the six newest by modification time); of those the
    // three newest by saved time are 5, 0 and 1, given oldest first.
    EXPECT_THAT(ids_of(load_all(folder, 3)), ElementsAre(uuid(1), uuid(0), uuid(5)));
    EXPECT_TRUE(load_all(folder, 0).empty());
}

TEST_F(ChatHistoryTest, EqualSavedTimesAreOrderedByIdAndLongChatsKeepTheirLast400Messages) {
    std::string many = "[";
    for (int i = 0; i < 401; ++i) many += fmt::format(R"({}{{"role":"user","text":"m{}"}})", i ? "," : "", i);
    many += "]";
    // The file with the higher id is written first, so the order checked below cannot come from
    // the order of writing.
    write_file(folder / (uuid(2) + ".json"), file_text(uuid(2), 7, many));
    write_file(folder / (uuid(1) + ".json"), file_text(uuid(1), 7, R"([{"role":"assistant","text":"a"}])"));
    auto restored = load_all(folder, 8);
    ASSERT_THAT(ids_of(restored), ElementsAre(uuid(1), uuid(2)));
    ASSERT_EQ(restored[1].messages.size(), 400u);
    // Of the 401 messages m0 to m400 the oldest one goes, which leaves m1 at the front.
    EXPECT_EQ(std::get<chat_message::User>(restored[1].messages.front()).text, "m1");
    EXPECT_EQ(std::get<chat_message::User>(restored[1].messages.back()).text, "m400");
}

TEST_F(ChatHistoryTest, LogNamesShowOnlyTheLastComponent) {
    EXPECT_EQ(log_name("/home/u/secret/chats/x.json"), "x.json");
    // The byte 0xff is not valid UTF-8 and is shown as U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(log_name(fs::path("/tmp/a\xff.json")), "a\xEF\xBF\xBD.json");
    // The root path has no last component, so a placeholder takes its place.
    EXPECT_EQ(log_name("/"), "<unnamed>");
}

}  // namespace
}  // namespace corvane::app::chat
