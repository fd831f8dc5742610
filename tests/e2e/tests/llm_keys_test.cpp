// Provider keys, endpoint tokens and the local-model status through corvane-ipc,
// against a real Secret Service and a fake Ollama speaking its HTTP API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "http/testing/loopback_server.hpp"
#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

using corvane::testing::read_file;
using corvane::testing::Succeeds;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Values that must never show up in a reply or a log line.
constexpr const char* canary_key = "sk-Canary-Key-5e1d07";
constexpr const char* canary_token = "Canary-Token-a93b4c";

// The keyring is shared by the whole suite, while each test gets its own directory, config file
// and driver process. Tests therefore start from a cleared keyring and an almost empty config, and
// pick the moment the driver starts by calling driver() themselves.
class LlmKeysE2E : public ::testing::Test {
protected:
    // Runs before the first fixture is constructed, because the constructor already needs a Secret
    // Service for secret-tool to talk to.
    static void SetUpTestSuite() { test_peers::secret_service(); }

    LlmKeysE2E() {
        // Keyring entries outlive a test, so what an earlier one stored is removed here. Without
        // this the first byok_status of the next test could report true. The results are ignored,
        // since having nothing to clear is the normal case.
        for (const char* entry : {"anthropic", "openai", "use_byok"})
            test_peers::run({"secret-tool", "clear", "service", "corvane-byok", "username", entry});
        // "lab" is the one endpoint id that tests give a token, so it is the one token entry to
        // clear.
        test_peers::run({"secret-tool", "clear", "service", "corvane-local-endpoint", "username", "lab"});
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any driver reads it.
        std::ofstream(config) << "[developer]\nlog_to_file = true\nlog_dir = \"" << (dir / "logs").string()
                              << "\"\n";
    }

    // `bus`: the D-Bus session the driver talks to; the test's Secret Service by default.
    IpcDriver& driver(std::optional<std::string> bus = {}, std::string local_models_url = "") {
        // emplace ends a driver left from an earlier call, so a reference returned before is no
        // longer valid. value_or evaluates its argument even when `bus` is set, so
        // secret_service() is called in either case.
        m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_CONFIG", config.string()},
            {"CORVANE_LOG_TO_FILE", ""},
            {"CORVANE_LOG", "trace"},
            {"CORVANE_LOCAL_MODELS_URL", local_models_url},
            {"HOME", (dir / "home").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.value_or(test_peers::secret_service().bus_address())},
        });
        return *m_driver;
    }

    // Everything the driver printed and logged; the driver has ended.
    std::string transcript() {
        // Needs an earlier driver() call, and finish() before it, so that the last log lines are
        // on disk. directory_iterator throws if the log directory does not exist, so a run that
        // logged nothing there cannot pass as one that leaked nothing.
        std::string all;
        for (const auto& line : m_driver->lines()) all += line + "\n";
        for (const auto& entry : fs::directory_iterator(dir / "logs")) all += read_file(entry.path());
        return all;
    }

    // Asks the keyring through a separate process instead of the driver, so a test sees what was
    // really stored. An absent entry comes back as the empty string, which the tests compare with
    // after a clear or delete.
    static std::string keyring_value(const char* service, const char* user) {
        return test_peers::run({"secret-tool", "lookup", "service", service, "username", user}).out;
    }

    // Carries no token: that goes in through local_endpoint_set_token, and the list only tells
    // whether there is one.
    static Json endpoint(const std::string& id) {
        return {{"id", id},
                {"name", "Lab " + id},
                {"kind", "openai_compat"},
                {"base_url", "https://models.example/v1"},
                {"context_length", 8192}};
    }

    // Declared before `config`, which is initialised from its path; members are initialised in
    // declaration order.
    corvane::testing::TempDir dir;
    const fs::path config = dir.path() / "config.toml";

private:
    // Empty until driver() is called, so that a test can first extend the config, stop the keyring
    // or bind a socket. Declared last, it is destroyed before `dir`, whose files the process uses.
    std::optional<IpcDriver> m_driver;
};

// Follows one key and one token from storing to removal, checking each step both in the replies
// and in the keyring itself, and ends by searching all output for the two secrets.
TEST_F(LlmKeysE2E, ProviderKeySetStatusClearNeverShowsTheKey) {
    auto& d = driver();
    const Json none = {{"anthropic", false}, {"openai", false}, {"use_byok", false}};
    EXPECT_EQ(d.call("byok_status"), none);

    // A setter that succeeds replies with null, so comparing with Json(nullptr) checks success and
    // that nothing is echoed.
    ASSERT_EQ(d.call("byok_set_key", {{"provider", "openai"}, {"value", canary_key}}), Json(nullptr));
    ASSERT_EQ(d.call("byok_set_use", {{"value", true}}), Json(nullptr));
    auto status = d.call("byok_status");
    ASSERT_THAT(status, Succeeds());
    EXPECT_EQ(*status, (Json{{"anthropic", false}, {"openai", true}, {"use_byok", true}}));
    EXPECT_EQ(keys_of(*status), (std::vector<std::string>{"anthropic", "openai", "use_byok"}));
    // Another keyring client finds it where the relay clients will look.
    EXPECT_EQ(keyring_value("corvane-byok", "openai"), canary_key);
    // The switch is kept in the keyring beside the keys, as the text "1".
    EXPECT_EQ(keyring_value("corvane-byok", "use_byok"), "1");

    // A capitalised provider is refused before the command runs; the value is not echoed.
    auto refused = d.call("byok_set_key", {{"provider", "Anthropic"}, {"value", canary_key}});
    // The message gives the type of the bad value, "string", and not its content.
    EXPECT_EQ(refused,
              std::unexpected(std::string("invalid args `provider` for command `byok_set_key`: "
                                          "invalid value: string, expected `anthropic` or `openai`")));
    // A value of only spaces and tabs counts as empty, so it never becomes a stored key.
    EXPECT_EQ(d.call("byok_set_key", {{"provider", "anthropic"}, {"value", " \t "}}),
              std::unexpected(std::string("BYOK key cannot be empty")));

    // An endpoint token takes the same care.
    ASSERT_EQ(d.call("local_endpoint_upsert", {{"endpoint", endpoint("lab")}}), Json(nullptr));
    // The endpoint is created first and its token set by id afterwards.
    ASSERT_EQ(d.call("local_endpoint_set_token", {{"id", "lab"}, {"value", canary_token}}), Json(nullptr));
    auto listed = d.call("local_endpoints_list");
    ASSERT_THAT(listed, Succeeds());
    EXPECT_EQ(listed->at(0).at("has_token"), true);
    EXPECT_EQ(keyring_value("corvane-local-endpoint", "lab"), canary_token);

    // Clearing a key leaves the switch alone: use_byok stays true although no provider has a key
    // any more.
    ASSERT_EQ(d.call("byok_clear_key", {{"provider", "openai"}}), Json(nullptr));
    EXPECT_EQ(d.call("byok_status"), (Json{{"anthropic", false}, {"openai", false}, {"use_byok", true}}));
    EXPECT_EQ(keyring_value("corvane-byok", "openai"), "");
    // Deleting an endpoint must take its token along; otherwise a secret would stay in the keyring
    // with no endpoint to show for it.
    ASSERT_EQ(d.call("local_endpoint_delete", {{"id", "lab"}}), Json(nullptr));
    EXPECT_EQ(keyring_value("corvane-local-endpoint", "lab"), "");

    EXPECT_EQ(d.finish(), 0);
    const std::string all = transcript();
    // The driver runs with CORVANE_LOG at trace, so this covers the most detailed log lines too.
    EXPECT_THAT(all, Not(HasSubstr(canary_key)));
    EXPECT_THAT(all, Not(HasSubstr(canary_token)));
}

// No Secret Service on the bus: the status views read as empty and say why in
// the log, the setters report the keyring's failure, and endpoints can still be
// edited. The secrets stay out of every reply and line.
TEST_F(LlmKeysE2E, WithoutAKeyringReadsAreEmptyAndWritesFail) {
    // Nothing is bound at this path, so connecting fails outright, unlike the silent bus further
    // down, where it succeeds and then hangs.
    auto& d = driver("unix:path=" + (dir.path() / "no-bus").string());
    EXPECT_EQ(d.call("byok_status"), (Json{{"anthropic", false}, {"openai", false}, {"use_byok", false}}));
    // The canary is sent although the write must fail, because error paths are a likely place for
    // a value to slip into a log.
    auto set = d.call("byok_set_key", {{"provider", "anthropic"}, {"value", canary_key}});
    ASSERT_FALSE(set.has_value());
    EXPECT_FALSE(set.error().empty());
    EXPECT_FALSE(d.call("byok_set_use", {{"value", true}}).has_value());

    ASSERT_EQ(d.call("local_endpoint_upsert", {{"endpoint", endpoint("lab")}}), Json(nullptr));
    auto listed = d.call("local_endpoints_list");
    ASSERT_THAT(listed, Succeeds());
    // An unreadable token is reported as absent, so the list still works; the reason goes to the
    // log only.
    EXPECT_EQ(listed->at(0).at("has_token"), false);
    EXPECT_FALSE(d.call("local_endpoint_set_token", {{"id", "lab"}, {"value", canary_token}}).has_value());
    // The delete succeeds even though the token could not be removed. The failed cleanup shows up
    // as a log line, checked below.
    ASSERT_EQ(d.call("local_endpoint_delete", {{"id", "lab"}}), Json(nullptr));

    EXPECT_EQ(d.finish(), 0);
    const std::string all = transcript();
    // Each failure above left its own line. The log writes the provider capitalised, unlike the
    // lower-case name the commands accept.
    EXPECT_THAT(all, HasSubstr("byok_status read failed provider=\"Anthropic\""));
    EXPECT_THAT(all, HasSubstr("byok_status read failed provider=\"Openai\""));
    EXPECT_THAT(all, HasSubstr("read_use_byok failed; defaulting to off"));
    EXPECT_THAT(all, HasSubstr("byok_set_key failed provider=\"Anthropic\""));
    EXPECT_THAT(all, HasSubstr("byok_set_use failed"));
    EXPECT_THAT(all, HasSubstr("endpoint token read failed endpoint=\"lab\""));
    EXPECT_THAT(all, HasSubstr("local_endpoint_set_token failed endpoint=\"lab\""));
    EXPECT_THAT(all, HasSubstr("endpoint token cleanup failed endpoint=\"lab\""));
    EXPECT_THAT(all, Not(HasSubstr(canary_key)));
    EXPECT_THAT(all, Not(HasSubstr(canary_token)));
}

// Callers assert that the result is above 0 before stopping it, since kill() takes 0 or a negative
// number to mean a group of processes.
pid_t keyring_daemon() {
    return test_peers::secret_service().keyring_pid();
}

// A keyring that stops answering (a locked keyring waiting on its prompt looks
// the same) holds up only the commands that wait for it.
TEST_F(LlmKeysE2E, AStalledKeyringHoldsUpNoOtherCommand) {
    // The driver starts while the keyring still answers, so the stall hits running commands and
    // not start-up, which the next test covers.
    auto& d = driver();
    ASSERT_EQ(d.call("local_endpoint_upsert", {{"endpoint", endpoint("lab")}}), Json(nullptr));
    const pid_t daemon = keyring_daemon();
    ASSERT_GT(daemon, 0);
    test_peers::StoppedProcess stopped(daemon);
    ASSERT_TRUE(stopped.stopped());

    // Each request uses its command name as its id, so every name may appear once, and wait_reply
    // can find the answer by it.
    const std::vector<std::pair<std::string, Json>> waiting = {
        {"byok_status", Json::object()},
        {"byok_set_key", {{"provider", "openai"}, {"value", "k"}}},
        {"local_endpoints_list", Json::object()},
    };
    // send_line does not wait for a reply as call does, so all three are pending when the next
    // command is sent.
    for (const auto& [cmd, args] : waiting)
        d.send_line(Json{{"id", cmd}, {"cmd", cmd}, {"args", args}}.dump());
    // 10 s is shorter than the keyring's 15 s timeout, so a command queued behind a waiting one
    // could not get through by outlasting it.
    EXPECT_THAT(d.call("get_local_models_settings", Json::object(), std::chrono::seconds(10)), Succeeds());
    for (const auto& [cmd, args] : waiting)
        for (const auto& line : d.lines())
            EXPECT_THAT(line, Not(HasSubstr("\"id\":\"" + cmd + "\"")))
                << "answered while the keyring was stopped";

    // The waiting commands must now finish with "ok", so they were held and not dropped. The
    // resume has to come before their own timeout turns them into errors.
    stopped.resume();
    for (const auto& [cmd, args] : waiting) EXPECT_TRUE(d.wait_reply(cmd).contains("ok")) << cmd;
}

// A keyring that never answers, from start-up on: start-up, the commands that
// need no secret and a chat message each end, the ones that needed the keyring
// with its timeout in their error, and the keyring serves again once it wakes.
TEST_F(LlmKeysE2E, AKeyringStoppedFromStartUpEndsEveryCallWithItsTimeout) {
    // The daemon is stopped before driver() is called, the reverse of the test above, so the very
    // first keyring access already gets no answer.
    const pid_t daemon = keyring_daemon();
    ASSERT_GT(daemon, 0);
    test_peers::StoppedProcess stopped(daemon);
    ASSERT_TRUE(stopped.stopped());
    // The bound below leaves room for 120 / 15 = 8 such waits one after another.
    const std::string timed_out = "the keyring did not answer within 15 s";
    // Generous: a few keyring timeouts in a row, on a loaded machine.
    const auto bound = std::chrono::seconds(120);

    auto& d = driver();
    EXPECT_THAT(d.call("list_devices", Json::object(), bound), Succeeds());

    auto availability = d.call("secret_backend_availability", Json::object(), bound);
    ASSERT_THAT(availability, Succeeds());
    // The command itself succeeds and carries the timeout inside its result, so the whole reply is
    // searched for the text.
    EXPECT_THAT(availability->dump(), HasSubstr(timed_out));

    auto chat = d.call("chat_create", {{"model", "claude-sonnet-4"}}, bound);
    ASSERT_THAT(chat, Succeeds());
    const std::string id = chat->get<std::string>();
    // Sending only starts the turn and succeeds; the keyring failure arrives later as an event on
    // the chat's own channel.
    ASSERT_THAT(d.call("chat_send_message", {{"chatId", id}, {"text", "hello"}}, bound), Succeeds());
    // The cloud sign-in is a secret the turn needed: its error names the timeout.
    const auto error = d.wait_event("chat:" + id + ":error", bound);
    EXPECT_EQ(error.payload.at("kind"), "other");
    EXPECT_THAT(error.payload.at("message").get<std::string>(), HasSubstr(timed_out));
    // A failed turn must still send its completed event, or whoever listens would wait for it
    // forever.
    d.wait_event("chat:" + id + ":completed", bound);

    stopped.resume();
    // The same driver process is used, so the earlier timeouts must not leave it with a keyring
    // connection it cannot use again.
    EXPECT_EQ(d.call("byok_set_use", {{"value", true}}, bound), Json(nullptr));
    EXPECT_EQ(keyring_value("corvane-byok", "use_byok"), "1");
    EXPECT_EQ(d.finish(), 0);
    // byok_status is not called in this test, so the line comes from start-up or one of the calls
    // above reading the switch.
    EXPECT_THAT(transcript(), HasSubstr("read_use_byok failed; defaulting to off"));
}

// A bus that accepts the connection and never says a word: the handshake
// itself is bounded, at start-up and on use.
TEST_F(LlmKeysE2E, ABusThatAcceptsAndStaysSilentIsBoundedByTheTimeout) {
    const fs::path socket_path = dir.path() / "silent-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Closes the socket on every way out, including the early return of a failing ASSERT.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_listener{listener};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strcpy checks no length. The strict comparison leaves one byte for the terminating zero.
    ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Connections complete in the kernel's backlog; nobody ever reads them.
    ASSERT_EQ(::listen(listener, 64), 0);
    const auto bound = std::chrono::seconds(120);

    auto& d = driver("unix:path=" + socket_path.string());
    auto availability = d.call("secret_backend_availability", Json::object(), bound);
    ASSERT_THAT(availability, Succeeds());
    EXPECT_THAT(availability->at("keyring").dump(), HasSubstr("the keyring did not answer within 15 s"));
    // The setter passes the timeout text on exactly, with nothing added.
    EXPECT_EQ(d.call("byok_set_use", {{"value", true}}, bound),
              std::unexpected(std::string("the keyring did not answer within 15 s")));
    EXPECT_EQ(d.finish(), 0);
}

// Fills the list with e0 to e7, has the ninth refused, then empties it again, watching the config
// file at both ends.
TEST_F(LlmKeysE2E, EndpointLimitAndTheLastDelete) {
    auto& d = driver();
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(d.call("local_endpoint_upsert", {{"endpoint", endpoint("e" + std::to_string(i))}}),
                  Json(nullptr));
    const std::string full = read_file(config);
    EXPECT_EQ(d.call("local_endpoint_upsert", {{"endpoint", endpoint("e8")}}),
              std::unexpected(std::string("at most 8 custom endpoints are supported")));
    // The file must be identical to the snapshot, so the limit is checked before anything is
    // written.
    EXPECT_EQ(read_file(config), full);

    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(d.call("local_endpoint_delete", {{"id", "e" + std::to_string(i)}}), Json(nullptr));
    const std::string text = read_file(config);
    // After the last delete the table itself stays, but the endpoints entry is gone altogether and
    // not left as an empty list.
    EXPECT_THAT(text, HasSubstr("[local_models]"));
    EXPECT_THAT(text, Not(HasSubstr("endpoints")));
    // With no endpoints, both views give an empty array, not null or an error.
    EXPECT_EQ(d.call("local_endpoints_list"), Json::array());
    EXPECT_EQ(d.call("local_endpoints_status"), Json::array());
}

// Serves three fixed answers over HTTP and compares the entire status reply, so an added, missing
// or renamed field fails the test.
TEST_F(LlmKeysE2E, LocalModelsStatusAgainstAnOllamaServer) {
    http::testing::LoopbackServer ollama;
    auto json = [](httplib::Response& res, const std::string& body) {
        res.set_content(body, "application/json");
    };
    ollama.server().Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
        json(res, R"({"version":"0.9.0"})");
    });
    ollama.server().Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
        // The two raw strings join into one JSON body. Only the first entry has a "model" field,
        // so the others must be read by "name" alone. The entry ending in "-cloud" is the one
        // expected to be hidden.
        json(res, R"({"models":[{"name":"llama3:8b","model":"llama3:8b","size":4661224676},)"
                  R"({"name":"gpt-oss:120b-cloud","size":384},{"name":"qwen3:4b","size":2497293918}]})");
    });
    ollama.server().Post("/api/show", [&](const httplib::Request& req, httplib::Response& res) {
        // Looks for the name anywhere in the request body, so qwen3:4b gets tools and llama3:8b
        // does not.
        const bool tools = req.body.find("qwen3") != std::string::npos;
        json(res,
             tools ? R"({"capabilities":["completion","tools"]})" : R"({"capabilities":["completion"]})");
    });
    ollama.start();
    // Appends, because the constructor has already written the [developer] table with the log
    // directory. It has to happen before driver() starts the process.
    std::ofstream(config, std::ios::app) << "[local_models]\nenabled = true\n";

    // The spaces around the URL are deliberate: base_url is expected without them.
    auto& d = driver({}, " " + ollama.url() + " ");
    auto status = d.call("local_models_status");
    ASSERT_THAT(status, Succeeds());
    // An id is "ollama:" plus the full name, so llama3:8b becomes ollama:llama3:8b with its own
    // colon kept. The cloud model appears by name in hidden_cloud_models and not among the models.
    // 4661224676 is above the 32-bit limit of 4294967295, so sizes must be carried in 64 bits.
    EXPECT_EQ(*status, (Json{{"enabled", true},
                             {"reachable", true},
                             {"base_url", ollama.url()},
                             {"version", "0.9.0"},
                             {"version_supported", true},
                             {"models",
                              {{{"id", "ollama:llama3:8b"},
                                {"name", "llama3:8b"},
                                {"size_bytes", 4661224676u},
                                {"tools_capable", false}},
                               {{"id", "ollama:qwen3:4b"},
                                {"name", "qwen3:4b"},
                                {"size_bytes", 2497293918u},
                                {"tools_capable", true}}}},
                             {"hidden_cloud_models", {"gpt-oss:120b-cloud"}},
                             {"error", nullptr},
                             {"warning", nullptr}}));
}

}  // namespace
}  // namespace corvane::e2e
