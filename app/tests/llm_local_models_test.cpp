// The local-model commands against fake Ollama and OpenAI-compatible servers on
// loopback (their real wire formats) and a real Secret Service for the tokens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>

#include "app/llm/local_models.hpp"
#include "app/tests/settings_test_support.hpp"
#include "auth/secret_service.hpp"
#include "http/testing/loopback_server.hpp"
#include "testing/expected.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::app::llm {
namespace {

namespace keyring = auth::secret_service;
using core::SecretString;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Taken from the application's constant rather than spelled out, because a token planted or read
// here must be the same keyring entry that the commands see.
const std::string token_service(endpoint_token_service);

// What a fake server was asked: "GET /api/tags", "POST /api/show llama3:8b", ...
class Requests {
public:
    // Called from the server's handlers while the test may be reading, hence the lock. Both lists
    // grow under the same lock, so entry i of m_authorization belongs to entry i of m_lines.
    void add(const httplib::Request& req) {
        std::lock_guard lock(m_mutex);
        std::string line = req.method + " " + req.path;
        // The path alone does not say which model was asked about, so the name from the body is
        // appended. A body without a model adds just the separating space.
        if (req.path == "/api/show") line += " " + JsonInput::parse(req.body).value("model", "");
        m_lines.push_back(std::move(line));
        // A request without the header is recorded as an empty string, so tests can tell "asked
        // without a token" from "not asked".
        m_authorization.push_back(req.get_header_value("Authorization"));
    }
    // Returns a copy made under the lock, so the caller can compare it while the server goes on
    // adding.
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> authorization() const {
        std::lock_guard lock(m_mutex);
        return m_authorization;
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_authorization;
};

// An Ollama server: /api/version, /api/tags and /api/show, where `show` maps a
// model name to its capabilities; a model not in it answers 404.
class FakeOllama {
public:
    // The handlers own copies of version, tags and show but reach the log through `this`, so the
    // object has to stay where it was built. The routes are registered before start(), so the
    // first request already finds them.
    FakeOllama(std::string version, Json tags, std::map<std::string, Json> show) {
        auto& s = m_server.server();
        s.Get("/api/version", [this, version](const httplib::Request& req, httplib::Response& res) {
            requests.add(req);
            res.set_content(Json{{"version", version}}.dump(), "application/json");
        });
        s.Get("/api/tags", [this, tags](const httplib::Request& req, httplib::Response& res) {
            requests.add(req);
            res.set_content(Json{{"models", tags}}.dump(), "application/json");
        });
        s.Post("/api/show", [this, show](const httplib::Request& req, httplib::Response& res) {
            requests.add(req);
            // A body without a model looks up the empty name, which gets the 404 unless the test
            // put it in the map.
            auto it = show.find(JsonInput::parse(req.body).value("model", ""));
            if (it == show.end()) {
                res.status = 404;
                res.set_content(R"({"error":"model not found"})", "application/json");
                return;
            }
            res.set_content(Json{{"capabilities", it->second}}.dump(), "application/json");
        });
        m_server.start();
    }
    std::string url() const { return m_server.url(); }

    // Declared before m_server and so destroyed after it: the handlers write here for as long as
    // the server exists.
    Requests requests;

private:
    http::testing::LoopbackServer m_server;
};

// An OpenAI-compatible server's model list.
class FakeOpenAi {
public:
    // Answers with the ids in the order given, which lets a test check that the order survives.
    // The entries say nothing about tool support, as the expected null for tools_capable reflects.
    explicit FakeOpenAi(std::vector<std::string> ids) {
        m_server.server().Get("/v1/models", [this, ids](const httplib::Request& req, httplib::Response& res) {
            requests.add(req);
            Json data = Json::array();
            for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "me"}});
            res.set_content(Json{{"object", "list"}, {"data", data}}.dump(), "application/json");
        });
        m_server.start();
    }
    // The base URL ends in /v1 while the route is /v1/models, so a probe gets an answer only if it
    // appends /models to the configured URL.
    std::string url() const { return m_server.url("/v1"); }

    Requests requests;

private:
    http::testing::LoopbackServer m_server;
};

// A loopback URL where nothing listens.
std::string dead_url() {
    // Has no trailing slash. Tests that add one do so to see the error text repeat the URL exactly
    // as configured.
    return "http://127.0.0.1:" + std::to_string(test_peers::free_port());
}

// One element of the TOML array of tables, so joined calls give endpoints in call order. In TOML,
// keys after such a header belong to that element, so plain [local_models] keys must come before
// the first call. Values are pasted in without escaping.
std::string endpoint_toml(const std::string& id, const std::string& kind, const std::string& url) {
    return fmt::format(
        "[[local_models.endpoints]]\nid = \"{}\"\nname = \"Name {}\"\nkind = \"{}\"\nbase_url = \"{}\"\n"
        "context_length = 8192\n",
        id, id, kind, url);
}

// The in-memory twin of endpoint_toml for an Ollama endpoint, with the same name pattern and
// context length. Two calls with the same id differ only in the URL, which the token tests rely
// on.
LocalEndpoint endpoint(const std::string& id, const std::string& url = "http://127.0.0.1:1") {
    return {id, "Name " + id, LocalEndpointKind::ollama, url, 8192};
}

// Runs the commands against a config file each test writes itself and a keyring shared by the
// whole suite. Tokens are planted and read directly, so the checks do not depend on the commands
// under test.
class LocalModelCommandsTest : public settings::testing::SettingsTest {
protected:
    // Has to happen before the first fixture is constructed, because the constructor already uses
    // the keyring.
    static void SetUpTestSuite() { test_peers::secret_service(); }

    // The keyring outlives each test: no token is left from another.
    LocalModelCommandsTest() {
        // A test that stores a token under an id not in this list must add it here, or the token
        // can reach the next test. The result is ignored, since usually there is nothing to clear.
        for (const char* id : {"lab", "oai", "down", "ghost", "e3", "e8", "nope"})
            keyring::clear(token_service, id);
    }

    // Bypasses the command and its check of the endpoint list, so a test can plant a token for an
    // id that has no endpoint. A failed ASSERT here leaves only this helper, not the calling test.
    static void store_token(const std::string& id, std::string_view token) {
        ASSERT_THAT(keyring::store(token_service, id, SecretString(token)), Succeeds());
    }
    static std::string stored_token(const std::string& id) {
        auto v = keyring::lookup(token_service, id);
        return v ? std::string(v->view()) : "<none>";
    }

    // Converts the reply to JSON so that tests compare the field names and nulls the caller
    // receives, not only the C++ values.
    Json status() { return Json(run(local_models_status())); }
    Json endpoints_list() { return Json(run(local_endpoints_list())); }
};

// The answer has three states: true, false, or no value when either version cannot be read.
// Numbers are compared as numbers, so 0.10.0 counts as newer than 0.6.4 although it sorts before
// it as text.
TEST(VersionAtLeast, ComparesNumberByNumber) {
    struct Case {
        const char* have;
        std::optional<bool> result;
    };
    // Outer blanks, leading lower-case v's and everything from a '-' on are ignored, and a '+' may
    // precede a number. That is why "0.6.-1" has no answer: cutting at the '-' leaves an empty
    // third number. "0.6" is merely older, as it runs out of numbers before the 4.
    const Case cases[] = {
        {"0.6.4", true},   {"  v0.6.4 ", true}, {"0.6.4-rc1", true},
        {"0.6.4.1", true}, {"0.7.0", true},     {"0.10.0", true},
        {"vv0.6.5", true}, {"+0.+6.+4", true},  {"0.6", false},
        {"0.6.3", false},  {"0.5.99", false},   {"0.6.x", {}},
        {"V0.6.4", {}},    {"0.6.4+git", {}},   {"", {}},
        {"0..4", {}},      {"0.6.-1", {}},      {"18446744073709551616", {}},
    };
    // The last case is 2^64, one more than an unsigned 64-bit number holds: it must give no answer
    // rather than wrap to 0 and look old.
    for (const auto& c : cases)
        EXPECT_EQ(version_at_least(c.have, "0.6.4"), c.result) << '"' << c.have << '"';
    // 2^64 - 1 is the largest number that still fits, so it is compared normally.
    EXPECT_EQ(version_at_least("18446744073709551615", "0.6.4"), true);
    // An unreadable minimum gives no answer either, even though the version at hand is fine.
    EXPECT_EQ(version_at_least("0.6.4", "0.6.x"), std::nullopt);
}

TEST_F(LocalModelCommandsTest, StatusWhileOffContactsNothing) {
    // The server is up and configured, so any contact would be logged; without it, an empty log
    // would prove nothing.
    FakeOllama fake("0.6.4", Json::array(), {});
    // num_ctx 100 lies below the allowed minimum of 1024. The warning about it must appear even
    // while local models are off.
    write_config("[local_models]\nenabled = false\nnum_ctx = 100\nbase_url = \"" + fake.url() + "\"\n");
    EXPECT_EQ(status(), (Json{{"enabled", false},
                              {"reachable", false},
                              {"base_url", fake.url()},
                              {"version", nullptr},
                              {"version_supported", nullptr},
                              {"models", Json::array()},
                              {"hidden_cloud_models", Json::array()},
                              {"error", nullptr},
                              {"warning", "ignoring configured num_ctx 100 (allowed 1024–262144)"}}));
    EXPECT_THAT(fake.requests.lines(), IsEmpty());
}

TEST_F(LocalModelCommandsTest, StatusListsTheServersModelsAndHidesCloudOnes) {
    // 4661224676 is more than 32 bits can hold, so a narrowed size would show up. qwen3:4b has
    // neither a size nor an entry in the show map, which covers the fallback to 0 bytes and no
    // tools.
    FakeOllama fake("0.6.3",
                    Json::array({{{"name", "llama3:8b"}, {"size", 4661224676u}, {"digest", "abc"}},
                                 {{"name", "gpt-oss:120b-cloud"}, {"size", 384}},
                                 {{"name", "qwen3:4b"}}}),
                    {{"llama3:8b", Json::array({"completion", "tools"})}});
    // The trailing slash must come back unchanged in base_url, yet the logged paths must not start
    // with a double slash.
    write_config("[local_models]\nenabled = true\nbase_url = \"" + fake.url() + "/\"\n");
    // Version 0.6.3 counts as unsupported, but that is only reported: the models are still listed.
    EXPECT_EQ(status(), (Json{{"enabled", true},
                              {"reachable", true},
                              {"base_url", fake.url() + "/"},
                              {"version", "0.6.3"},
                              {"version_supported", false},
                              {"models", Json::array({{{"id", "ollama:llama3:8b"},
                                                       {"name", "llama3:8b"},
                                                       {"size_bytes", 4661224676u},
                                                       {"tools_capable", true}},
                                                      // Its /api/show answered 404: listed, without tools.
                                                      {{"id", "ollama:qwen3:4b"},
                                                       {"name", "qwen3:4b"},
                                                       {"size_bytes", 0},
                                                       {"tools_capable", false}}})},
                              {"hidden_cloud_models", Json::array({"gpt-oss:120b-cloud"})},
                              {"error", nullptr},
                              {"warning", nullptr}}));
    // Nothing is asked about the cloud model.
    EXPECT_THAT(fake.requests.lines(), ElementsAre("GET /api/version", "GET /api/tags",
                                                   "POST /api/show llama3:8b", "POST /api/show qwen3:4b"));
}

TEST_F(LocalModelCommandsTest, StatusReportsVersionSupportAndFailures) {
    FakeOllama new_server("v0.7.0", Json::array(), {});
    // Dropping "-dev" leaves "0.6.x", whose last part is no number. Support is then unknown, so
    // null is expected and not false.
    FakeOllama odd_version("0.6.x-dev", Json::array(), {});
    const std::string dead = dead_url();
    struct Case {
        std::string url;
        bool reachable;
        Json version_supported;
        Json error;
    };
    // The first two servers are reachable and give no error, whatever their version. Only the dead
    // one sets error, and there version_supported is null as well.
    const Case cases[] = {
        {new_server.url(), true, true, nullptr},
        {odd_version.url(), true, nullptr, nullptr},
        {dead + "/", false, nullptr, "cannot reach Ollama at " + dead + "/ — is `ollama serve` running?"},
    };
    // One fixture serves all cases, so this also needs status() to pick up the rewritten file on
    // each call.
    for (const auto& c : cases) {
        write_config("[local_models]\nenabled = true\nbase_url = \"" + c.url + "\"\n");
        const Json s = status();
        EXPECT_EQ(s.at("reachable"), c.reachable) << c.url;
        EXPECT_EQ(s.at("version_supported"), c.version_supported) << c.url;
        EXPECT_EQ(s.at("error"), c.error) << c.url;
        EXPECT_EQ(s.at("models"), Json::array()) << c.url;
    }
}

TEST_F(LocalModelCommandsTest, EndpointStatusProbesEachKindItsOwnWay) {
    // qwen3:4b has "tools" as its only capability, which is enough for tools_capable. kimi:cloud
    // must land in the hidden list under its bare name, without an endpoint id.
    FakeOllama ollama("0.6.4", Json::array({{{"name", "qwen3:4b"}}, {{"name", "kimi:cloud"}}}),
                      {{"qwen3:4b", Json::array({"tools"})}});
    FakeOpenAi openai({"gpt-local", "coder"});
    const std::string dead = dead_url();
    // The reply must keep this order, and the dead endpoint must not spoil the entries of the two
    // that answer.
    write_config("[local_models]\n" + endpoint_toml("lab", "ollama", ollama.url()) +
                 endpoint_toml("oai", "openai_compat", openai.url()) +
                 endpoint_toml("down", "openai_compat", dead));
    // The Ollama endpoint has a token too, so the empty Authorization values checked at the end
    // show that it was held back, not that it was missing.
    store_token("lab", "never-sent");
    // The leading space must survive: "Bearer " followed by " tok-1" gives the two spaces expected
    // below.
    store_token("oai", " tok-1");

    const Json reply = Json(run(local_endpoints_status()));
    EXPECT_EQ(
        reply,
        Json::array(
            {{{"id", "lab"},
              {"name", "Name lab"},
              {"kind", "ollama"},
              {"reachable", true},
              {"error", nullptr},
              {"models",
               Json::array(
                   {{{"id", "endpoint:lab/qwen3:4b"}, {"name", "qwen3:4b"}, {"tools_capable", true}}})},
              {"hidden_cloud_models", Json::array({"kimi:cloud"})}},
             {{"id", "oai"},
              {"name", "Name oai"},
              {"kind", "openai_compat"},
              {"reachable", true},
              {"error", nullptr},
              {"models",
               Json::array(
                   {{{"id", "endpoint:oai/gpt-local"}, {"name", "gpt-local"}, {"tools_capable", nullptr}},
                    {{"id", "endpoint:oai/coder"}, {"name", "coder"}, {"tools_capable", nullptr}}})},
              {"hidden_cloud_models", Json::array()}},
             {{"id", "down"},
              {"name", "Name down"},
              {"kind", "openai_compat"},
              {"reachable", false},
              {"error", "cannot reach the endpoint at " + dead + " — is the server running?"},
              {"models", Json::array()},
              {"hidden_cloud_models", Json::array()}}}));
    // The token goes, exactly as entered, only to the endpoint it belongs to.
    EXPECT_THAT(openai.requests.authorization(), ElementsAre("Bearer  tok-1"));
    // Each() also holds for an empty list; the models found above are what prove that this server
    // was asked.
    EXPECT_THAT(ollama.requests.authorization(), ::testing::Each(""));
}

TEST_F(LocalModelCommandsTest, TokensAreCheckedSetListedAndCleared) {
    EXPECT_EQ(endpoints_list(), Json::array());
    // Both the id and the token are wrong here, and the message names the id: the endpoint is
    // looked up before the token is checked.
    EXPECT_THAT(run(local_endpoint_set_token("nope", "")), FailsWith("no endpoint with id `nope`"));

    write_config("[local_models]\n" + endpoint_toml("lab", "ollama", "http://127.0.0.1:1") +
                 endpoint_toml("oai", "openai_compat", "https://models.example/v1"));
    for (const char* blank : {"", "  ", "\t"})
        EXPECT_THAT(run(local_endpoint_set_token("lab", blank)), FailsWith("token cannot be empty"));
    // With a usable token the unknown id is still refused, and the next check makes sure that
    // nothing reached the keyring on the way.
    EXPECT_THAT(run(local_endpoint_set_token("nope", "tok")), FailsWith("no endpoint with id `nope`"));
    EXPECT_EQ(stored_token("nope"), "<none>");

    // Only a token made up entirely of blanks is refused; blanks around or inside a token are part
    // of it and are stored untrimmed.
    ASSERT_THAT(run(local_endpoint_set_token("oai", "  tok 2 ")), Succeeds());
    EXPECT_EQ(stored_token("oai"), "  tok 2 ");
    // The list tells whether there is a token through has_token and does not contain the token
    // itself.
    EXPECT_EQ(endpoints_list(), Json::array({{{"id", "lab"},
                                              {"name", "Name lab"},
                                              {"kind", "ollama"},
                                              {"base_url", "http://127.0.0.1:1"},
                                              {"context_length", 8192},
                                              {"has_token", false}},
                                             {{"id", "oai"},
                                              {"name", "Name oai"},
                                              {"kind", "openai_compat"},
                                              {"base_url", "https://models.example/v1"},
                                              {"context_length", 8192},
                                              {"has_token", true}}}));

    // Clearing does not look at the list; a missing entry is success.
    ASSERT_THAT(run(local_endpoint_clear_token("oai")), Succeeds());
    // The second call finds no entry any more and still has to succeed.
    ASSERT_THAT(run(local_endpoint_clear_token("oai")), Succeeds());
    ASSERT_THAT(run(local_endpoint_clear_token("nope")), Succeeds());
    EXPECT_EQ(endpoints_list().at(1).at("has_token"), false);
}

TEST_F(LocalModelCommandsTest, UpsertReplacesInPlaceAndRefusesANinth) {
    // e0 to e7 fill the list to its limit of eight, so the next new id is the ninth.
    for (int i = 0; i < 8; ++i)
        ASSERT_THAT(run(local_endpoint_upsert(endpoint("e" + std::to_string(i)))), Succeeds());
    const std::string full = config_text();
    // The refused id keeps whatever the keyring holds for it.
    store_token("e8", "orphan");
    // The refusal must come before anything is changed. An accepted new endpoint would have
    // dropped the planted token, so finding it afterwards shows that the keyring was not touched.
    EXPECT_THAT(run(local_endpoint_upsert(endpoint("e8"))),
                FailsWith("at most 8 custom endpoints are supported"));
    EXPECT_EQ(config_text(), full);
    EXPECT_EQ(stored_token("e8"), "orphan");

    // The list is still full, yet the message is about the id: its form is checked before the
    // count. The upper-case B is what breaks the rule.
    EXPECT_THAT(run(local_endpoint_upsert(endpoint("Bad"))),
                FailsWith("endpoint id must be 1–32 chars of a-z, 0-9, or '-' (starting alphanumeric)"));
    EXPECT_EQ(config_text(), full);

    // e3 exists already, so the limit does not apply. The blanks around the name are meant to come
    // back as they are.
    LocalEndpoint changed{"e3", " Renamed ", LocalEndpointKind::openai_compat, "https://x.example", 8192};
    ASSERT_THAT(run(local_endpoint_upsert(changed)), Succeeds());
    // Read back through the settings reader, to check what was saved and not what the command was
    // given. Index 3 shows that the entry kept its place instead of moving to the end.
    auto list = settings::resolve_local_endpoints();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[3], changed);
}

TEST_F(LocalModelCommandsTest, ATokenNeverFollowsItsIdToAnotherHost) {
    ASSERT_THAT(run(local_endpoint_upsert(endpoint("lab", "https://a.example"))), Succeeds());
    ASSERT_THAT(run(local_endpoint_set_token("lab", "tok-a")), Succeeds());

    // Same host: the token stays across edits of the other fields.
    LocalEndpoint renamed = endpoint("lab", "https://a.example");
    // Name and kind both change while the URL stays, so neither may count as a reason to drop the
    // token.
    renamed.name = "Renamed";
    renamed.kind = LocalEndpointKind::openai_compat;
    ASSERT_THAT(run(local_endpoint_upsert(renamed)), Succeeds());
    EXPECT_EQ(stored_token("lab"), "tok-a");

    // Another base URL: the token goes with the old one.
    ASSERT_THAT(run(local_endpoint_upsert(endpoint("lab", "https://b.example"))), Succeeds());
    // Otherwise the secret entered for a.example would be sent to b.example on the next probe.
    EXPECT_EQ(stored_token("lab"), "<none>");
    EXPECT_EQ(endpoints_list().at(0).at("has_token"), false);

    // A token left under an id no endpoint has (a failed cleanup, another
    // program) is not inherited by a new endpoint of that id.
    store_token("ghost", "left-over");
    ASSERT_THAT(run(local_endpoint_upsert(endpoint("ghost"))), Succeeds());
    EXPECT_EQ(stored_token("ghost"), "<none>");
}

TEST_F(LocalModelCommandsTest, DeleteWritesTheListAndDropsTheToken) {
    // The comment line and the entry with the upper-case id are there to be lost: the reader skips
    // "Skipped", and the rewrite keeps only what was read.
    write_config("# a comment\n[local_models]\nenabled = true\n" +
                 endpoint_toml("lab", "ollama", "http://127.0.0.1:1") +
                 endpoint_toml("Skipped", "ollama", "http://127.0.0.1:1"));
    store_token("lab", "tok");
    store_token("ghost", "tok");

    // An id no endpoint has: the list is written back (entries the reader
    // skips do not survive), and a token under that id still goes.
    ASSERT_THAT(run(local_endpoint_delete("ghost")), Succeeds());
    EXPECT_EQ(stored_token("ghost"), "<none>");
    EXPECT_EQ(stored_token("lab"), "tok");
    // Compared as exact text: the comment is gone, the keys of the endpoint are in alphabetical
    // order, and `enabled`, which has nothing to do with the endpoints, is kept.
    EXPECT_EQ(
        config_text(),
        "[local_models]\nenabled = true\n\n[[local_models.endpoints]]\nbase_url = \"http://127.0.0.1:1\"\n"
        "context_length = 8192\nid = \"lab\"\nkind = \"ollama\"\nname = \"Name lab\"\n");

    // The last one: no `endpoints` key is left, the section stays.
    ASSERT_THAT(run(local_endpoint_delete("lab")), Succeeds());
    EXPECT_EQ(config_text(), "[local_models]\nenabled = true\n");
    EXPECT_EQ(stored_token("lab"), "<none>");
    EXPECT_EQ(endpoints_list(), Json::array());
}

TEST_F(LocalModelCommandsTest, FailedWriteLeavesFileAndTokenAlone) {
    // The section header lacks its closing bracket, so the file does not parse and neither command
    // may rewrite it.
    const std::string broken = "[local_models\n" + endpoint_toml("lab", "ollama", "http://127.0.0.1:1");
    write_config(broken);
    store_token("lab", "tok");
    EXPECT_THAT(run(local_endpoint_delete("lab")),
                FailsWith(::testing::StartsWith("existing config.toml is malformed: ")));
    // A successful change to b.example would drop the token. It must survive here, which requires
    // the file to be written before the keyring is touched.
    EXPECT_THAT(run(local_endpoint_upsert(endpoint("lab", "https://b.example"))),
                FailsWith(::testing::StartsWith("existing config.toml is malformed: ")));
    EXPECT_EQ(config_text(), broken);
    EXPECT_EQ(stored_token("lab"), "tok");
}

}  // namespace
}  // namespace corvane::app::llm
