#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "redact/tests/corpus.hpp"
#include "support/fake_model.hpp"
#include "support/ipc_driver.hpp"
#include "support/ssh_lab.hpp"
#include "support/terminal.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
namespace corpus = corvane::redact::corpus;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::Not;
using Fake = FakeModelServer;

// Every string inside a JSON text, decoded, one per line: what a reader of the
// request or the file would see, escapes undone. A string that is itself JSON
// (a tool result inside a model request) is read the same way.
std::string strings_of(const std::string& json_text) {
    std::string out;
    const auto walk = [&](const auto& self, const JsonInput& j) -> void {
        if (j.is_string()) {
            const auto& text = j.get_ref<const std::string&>();
            out += text;
            out += '\n';
            if (text.starts_with('{') || text.starts_with('[')) {
                const JsonInput inner = JsonInput::parse(text, nullptr, false);
                if (!inner.is_discarded()) self(self, inner);
            }
        } else if (j.is_structured()) {
            for (const auto& item : j) self(self, item);
        }
    };
    walk(walk, JsonInput::parse(json_text));
    return out;
}

// For each family, the excerpt with the most secrets.
std::vector<corpus::Excerpt> one_per_family() {
    std::map<std::string, corpus::Excerpt> best;
    for (auto& e : corpus::load(corpus::directory())) {
        auto [it, added] = best.emplace(e.file, e);
        if (!added && e.marks.size() > it->second.marks.size()) it->second = e;
    }
    std::vector<corpus::Excerpt> out;
    for (auto& [file, e] : best) out.push_back(std::move(e));
    return out;
}

// A real device prints one excerpt per family; the agent reads its scrollback
// through the scripted model; the user saves the output, logs and exports the
// session. No secret reaches the model or any file; the rest reaches the model
// as the device printed it.
TEST(RedactionE2E, TheFamiliesSecretsReachNoSinkAndTheirNearMissesReachTheModel) {
    SshLab lab;
    auto& sshd = lab.start();
    Fake fake;
    corvane::testing::TempDir dir;
    corvane::testing::TempDir printed;  // the device's files, outside what is searched for canaries

    const auto excerpts = one_per_family();
    std::string files;
    for (const auto& e : excerpts) {
        const fs::path file = printed / (e.file + ".txt");
        std::ofstream(file, std::ios::binary) << e.text;
        files += " " + file.string();
    }

    std::ofstream(dir / "corvane.toml") << SshLab::device("lab", sshd.port()) << lab.auth();
    std::ofstream(dir / "config.toml")
        << "[local_models]\nenabled = true\n"
        << "[[local_models.endpoints]]\nid = \"fake\"\nname = \"Fake\"\nkind = \"openai_compat\"\n"
        << "base_url = \"" << fake.base_url() << "\"\ncontext_length = 32768\n"
        << "[agent_chat]\npersist_history = true\nhistory_dir = \"" << (dir / "chats").string() << "\"\n"
        << "[developer]\nlog_to_file = true\nlog_dir = \"" << (dir / "logs").string() << "\"\n";
    auto env = lab_env(dir.path());
    env.emplace_back("XDG_CONFIG_HOME", (dir / "config").string());
    IpcDriver d(env);

    auto connected = connect_device(d, "lab");
    ASSERT_THAT(connected, Succeeds());
    const std::string session = *connected;
    const fs::path log = dir / "session" / "lab.log";
    fs::create_directories(log.parent_path());
    ASSERT_THAT(
        d.call("start_session_log", {{"args", {{"session_id", session}, {"destination", log.string()}}}}),
        Succeeds());

    type(d, session, "cat" + files + "; echo corpus-d''one\n");
    ASSERT_TRUE(output_shows(d, session, "corpus-done"));
    // The terminal itself shows what the device printed.
    EXPECT_THAT(output_of(d, session), HasSubstr(corpus::canaries(excerpts.front().marks.front()).front()));

    auto saved = d.call("capture_command", {{"sessionId", session}, {"command", "cat" + files}});
    ASSERT_THAT(saved, Succeeds());
    auto saved_text = d.call("read_capture", {{"id", (*saved)["id"]}});
    ASSERT_THAT(saved_text, Succeeds());

    fake.script({{Fake::tool_call_chunk(0, "call_1", "read_scrollback",
                                        Json{{"session_id", session}, {"max_bytes", 16384}}),
                  Fake::finish_chunk("tool_calls")},
                 std::nullopt});
    fake.script({{Fake::text_chunk("Read it."), Fake::finish_chunk("stop")}, std::nullopt});
    auto chat = d.call("chat_create", {{"model", "endpoint:fake/lab-model"}});
    ASSERT_THAT(chat, Succeeds());
    const std::string chat_id = chat->get<std::string>();
    ASSERT_THAT(d.call("chat_send_message", {{"chatId", chat_id}, {"text", "what did the device print?"}}),
                Succeeds());
    const Event completed = d.wait_event("chat:" + chat_id + ":completed");
    EXPECT_EQ(completed.payload["stop_reason"], "end_turn");
    auto messages = d.call("chat_messages", {{"chatId", chat_id}});
    ASSERT_THAT(messages, Succeeds());
    ASSERT_TRUE(test_peers::wait_for_path(dir / "chats" / (chat_id + ".json")));

    ASSERT_THAT(d.call("stop_session_log", {{"sessionId", session}}), Succeeds());
    const fs::path exported = dir / "out" / "lab.txt";
    ASSERT_THAT(
        d.call("export_session", {{"args", {{"session_id", session}, {"destination", exported.string()}}}}),
        Succeeds());
    EXPECT_THAT(d.call("disconnect_session", {{"sessionId", session}}), ::testing::_);
    EXPECT_EQ(d.finish(), 0);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string to_model;
    for (const auto& body : requests) to_model += strings_of(body);
    std::map<std::string, std::string> sinks = {
        {"the model's requests", to_model},
        {"the chat's messages", strings_of(messages->dump())},
        {"the saved output", saved_text->get<std::string>()},
    };
    // Every file the program wrote: chat history, saved output, session log,
    // export and its own log.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file()) sinks.emplace(entry.path().string(), read_file(entry.path()));
    for (const char* must : {"chats", "captures", "lab.log", "lab.txt"})
        EXPECT_TRUE(std::ranges::any_of(sinks, [&](const auto& s) {
            return s.first.find(must) != std::string::npos;
        })) << must;

    for (const auto& e : excerpts)
        for (const auto& mark : e.marks)
            for (const auto& canary : corpus::canaries(mark))
                for (const auto& [sink, text] : sinks)
                    EXPECT_THAT(text, Not(HasSubstr(canary))) << e.file << ": " << e.title << " in " << sink;

    // What was not a secret reaches the model as printed, and each secret as
    // its numbered marker.
    const std::string tool_output = strings_of(requests[1]);
    for (const auto& e : excerpts) {
        std::istringstream lines(e.text);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || e.redacted.find(line) == std::string::npos) continue;
            EXPECT_THAT(tool_output, HasSubstr(line)) << e.file << ": " << e.title;
        }
        for (const auto& mark : e.marks) EXPECT_THAT(tool_output, HasSubstr("[REDACTED:" + mark.name + "#"));
    }
}

}  // namespace
}  // namespace corvane::e2e
