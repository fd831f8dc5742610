#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "http/testing/loopback_server.hpp"
#include "support/fake_model.hpp"
#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Fake = FakeModelServer;

std::string sh(const std::string& command) {
    auto out = test_peers::run({"/bin/sh", "-c", command});
    EXPECT_EQ(out.status, 0) << command << "\n" << out.err;
    return out.out;
}

// One request as the fake controller saw it.
struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

// A controller's HTTP API over plain HTTP on loopback: echoes what it got,
// logs in a vendor-shaped way, and records every request.
class FakeController {
public:
    FakeController() {
        auto& s = m_server.server();
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            Seen seen{req.method, req.target, {}, req.body};
            // Names as the controller matches them: without regard to case.
            for (const auto& [k, v] : req.headers) {
                std::string name = k;
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                seen.headers[name] = v;
            }
            std::lock_guard lock(m_mutex);
            m_seen.push_back(std::move(seen));
            return httplib::Server::HandlerResponse::Unhandled;
        });
        const auto echo = [](const httplib::Request& req, httplib::Response& res) {
            std::string text = req.method + " " + req.target + "\n";
            for (const char* h : {"Authorization", "X-API-KEY", "Cookie"})
                if (req.has_header(h)) text += std::string(h) + "=" + req.get_header_value(h) + "\n";
            res.set_content(text + req.body, "text/plain");
        };
        s.Get("/api/echo", echo);
        s.Get("/api/", echo);
        s.Post("/api/echo", echo);
        s.Get("/api/quiet",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        s.Get("/api/sites", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"data":[{"name":"Default site"}]})", "application/json");
        });
        s.Get("/api/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"error":"no such thing"})", "application/json");
        });
        // A login that reads its JSON or form body as a controller does.
        s.Post("/api/login", [](const httplib::Request& req, httplib::Response& res) {
            std::string user, pass;
            if (req.get_header_value("Content-Type") == "application/json") {
                auto body = Json::parse(req.body, nullptr, false);
                if (body.is_object() && body["username"].is_string() && body["password"].is_string()) {
                    user = body["username"];
                    pass = body["password"];
                }
            } else {
                user = req.get_param_value("username");
                pass = req.get_param_value("password");
            }
            const bool ok = user == login_user && pass == login_password;
            res.status = ok ? 200 : 401;
            if (ok) res.set_header("Set-Cookie", "TOKEN=session-cookie; Path=/");
            res.set_content(ok ? "welcome" : "denied", "text/plain");
        });
        m_server.start();
    }

    std::string base() const { return m_server.url("/api/"); }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    static constexpr const char* login_user = R"(ad"min)";
    static constexpr const char* login_password = R"(p"a\ss&w=rd {{username}})";

private:
    http::testing::LoopbackServer m_server;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

std::string api_session(const std::string& id, const std::string& kind_and_field, const std::string& auth,
                        const std::string& secret = "") {
    return "[[api_session]]\nid = \"" + id + "\"\nname = \"" + id + " controller\"\nvendor = \"unifi\"\n" +
           kind_and_field + "\nauth = " + auth + "\n" + (secret.empty() ? "" : "secret = " + secret + "\n") +
           "\n";
}

class ApiE2E : public ::testing::Test {
protected:
    ApiE2E() {
        std::ofstream(dir / "config.toml") << "";
        std::ofstream(dir / "corvane.toml") << "";
    }

    void write_inventory(const std::string& text) { std::ofstream(dir / "corvane.toml") << text; }

    void start(std::vector<std::pair<std::string, std::string>> extra = {}, std::string stderr_file = {}) {
        m_driver.reset();
        std::vector<std::pair<std::string, std::string>> env{
            {"CORVANE_INVENTORY", (dir / "corvane.toml").string()},
            {"CORVANE_KNOWN_HOSTS", (dir / "known_hosts.toml").string()},
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"HOME", (dir / "home").string()},
            {"CTRL_KEY", "k3y-from-env"},
            {"CTRL_PASSWORD", FakeController::login_password},
        };
        for (auto& e : extra) env.push_back(std::move(e));
        m_driver.emplace(std::move(env), std::move(stderr_file));
    }

    IpcDriver& d() { return *m_driver; }

    std::expected<Json, std::string> request(const std::string& id, const std::string& method,
                                             const std::string& path, const Json& headers = nullptr,
                                             const Json& body = nullptr) {
        return d().call(
            "api_send_request",
            {{"apiSessionId", id}, {"method", method}, {"path", path}, {"headers", headers}, {"body", body}});
    }

    corvane::testing::TempDir dir;
    FakeController controller;
    std::optional<IpcDriver> m_driver;
};

// Runs `openssl s_server -www` with a self-signed certificate made for this
// test, on every loopback address.
class OpenSslServer {
public:
    explicit OpenSslServer(const fs::path& folder) : port(http::testing::closed_loopback_port()) {
        const std::string key = (folder / "key.pem").string();
        const std::string cert = (folder / "cert.pem").string();
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
           "-addext 'subjectAltName=IP:127.0.0.1,IP:::1' -keyout '" +
           key + "' -out '" + cert + "' 2>/dev/null");
        const std::string sum = sh("openssl x509 -in '" + cert + "' -outform DER | sha256sum");
        sha256 = sum.substr(0, 64);
        m_child = test_peers::Child({"openssl", "s_server", "-accept", std::to_string(port), "-www", "-quiet",
                                     "-cert", cert, "-key", key});
        for (int i = 0; i < 2000 && !http::testing::loopback_accepts(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    int port;
    std::string sha256;

private:
    test_peers::Child m_child;
};

// A controller over TLS with a self-signed certificate made for the test, that
// keeps its connections open and records the API key of every request.
class TlsRecordingController {
public:
    explicit TlsRecordingController(const fs::path& folder) {
        const std::string key = (folder / "tls-key.pem").string();
        const std::string cert = (folder / "tls-cert.pem").string();
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
           "-addext 'subjectAltName=IP:127.0.0.1' -keyout '" +
           key + "' -out '" + cert + "' 2>/dev/null");
        sha256 = sh("openssl x509 -in '" + cert + "' -outform DER | sha256sum").substr(0, 64);
        m_server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        // Pooled connections stay usable however slowly the test goes on.
        m_server->set_keep_alive_timeout(300);
        m_server->set_keep_alive_max_count(100000);
        m_server->Get("/api/sites", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(m_mutex);
                m_keys.push_back(req.get_header_value("X-API-KEY"));
            }
            res.set_content(R"({"data":[]})", "application/json");
        });
        port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TlsRecordingController() {
        m_server->stop();
        m_thread.join();
    }

    std::vector<std::string> keys() const {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }

    int port = 0;
    std::string sha256;

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_keys;
};

// Two sessions of one controller, one pinned to its certificate and one to
// another: a connection the first opened is never lent to the second, whose
// key therefore never reaches a server its pin refuses.
TEST_F(ApiE2E, APinHoldsOnPooledConnectionsToo) {
    TlsRecordingController server(dir.path());
    const std::string base =
        "kind = \"generic\"\nbase_url = \"https://127.0.0.1:" + std::to_string(server.port) + "/api/\"";
    const std::string other_pin(64, 'e');
    write_inventory(api_session("trusting", base + "\npinned_cert_sha256 = \"" + server.sha256 + "\"",
                                "{ scheme = \"api_key\" }", "{ backend = \"env\", var = \"KEY_A\" }") +
                    api_session("wary", base + "\npinned_cert_sha256 = \"" + other_pin + "\"",
                                "{ scheme = \"api_key\" }", "{ backend = \"env\", var = \"KEY_B\" }"));
    start({{"KEY_A", "key-of-trusting"}, {"KEY_B", "key-of-wary"}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto ok = request("trusting", "GET", "sites");
        ASSERT_THAT(ok, Succeeds());
        EXPECT_EQ((*ok)["status"], 200);
        EXPECT_THAT(request("wary", "GET", "sites"), FailsWith(StartsWith("HTTP transport error: ")));
        EXPECT_THAT(d().call("api_pending_cert", {{"id", "wary"}}), HasValue(Json(server.sha256)));
    }
    EXPECT_THAT(server.keys(), ::testing::Each(std::string("key-of-trusting")));
    EXPECT_EQ(server.keys().size(), 2u);

    // Trusting the certificate for the wary session is what lets its key go.
    ASSERT_THAT(d().call("api_trust_cert", {{"id", "wary"}, {"sha256Hex", server.sha256}}), Succeeds());
    ASSERT_THAT(request("wary", "GET", "sites"), Succeeds());
    EXPECT_EQ(server.keys().back(), "key-of-wary");
    // The driver ends first: the server's stop waits for every connection it
    // keeps alive, and the driver's pool would hold one for minutes.
    m_driver.reset();
}

TEST_F(ApiE2E, ASelfSignedControllerIsTrustedOnlyThroughItsConfirmedPin) {
    OpenSslServer server(dir.path());
    ASSERT_TRUE(http::testing::loopback_accepts(server.port));
    const std::string port = std::to_string(server.port);
    write_inventory(api_session("lab", "kind = \"generic\"\nbase_url = \"https://127.0.0.1:" + port + "/\"",
                                "{ scheme = \"none\" }") +
                    api_session("local", "kind = \"network_local\"\nhost = \"[::1]:" + port + "\"",
                                "{ scheme = \"none\" }"));
    start();
    std::string upper = server.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* id : {"lab", "local"}) {
        SCOPED_TRACE(id);
        EXPECT_THAT(request(id, "GET", "sites"), FailsWith(StartsWith("HTTP transport error: ")));
        EXPECT_THAT(d().call("api_pending_cert", {{"id", id}}), HasValue(Json(server.sha256)));
        EXPECT_THAT(d().call("api_trust_cert", {{"id", id}, {"sha256Hex", "  " + upper + " \t"}}),
                    Succeeds());
        EXPECT_THAT(d().call("api_pending_cert", {{"id", id}}), HasValue(Json(nullptr)));
        auto ok = request(id, "GET", "sites");
        ASSERT_THAT(ok, Succeeds());
        EXPECT_EQ((*ok)["status"], 200);
    }
    auto rows = d().call("list_api_sessions");
    ASSERT_THAT(rows, Succeeds());
    EXPECT_EQ((*rows)[0]["pinned_cert_sha256"], server.sha256);
    EXPECT_EQ((*rows)[1]["pinned_cert_sha256"], server.sha256);
    EXPECT_THAT(d().call("api_trust_cert", {{"id", "lab"}, {"sha256Hex", "AB:CD"}}),
                FailsWith("cert fingerprint must be 64 hex characters (SHA-256)"));
    EXPECT_THAT(d().call("api_trust_cert", {{"id", "nope"}, {"sha256Hex", upper}}),
                FailsWith("api session 'nope' not found"));

    // A new process starts with an empty pin table: the stored pin is applied before its first request.
    start();
    for (const char* id : {"lab", "local"}) {
        auto ok = request(id, "GET", "sites");
        ASSERT_THAT(ok, Succeeds()) << id;
        EXPECT_EQ((*ok)["status"], 200);
    }
}

TEST_F(ApiE2E, EachAuthSchemeReachesTheControllerAsConfigured) {
    const std::string base = "kind = \"generic\"\nbase_url = \"" + controller.base() + "\"";
    const std::string env = "{ backend = \"env\", var = \"CTRL_KEY\" }";
    write_inventory(
        api_session("netbox", base,
                    "{ scheme = \"api_key\", header = \"Authorization\", value_prefix = \"Token \" }", env) +
        api_session("bearer", base, "{ scheme = \"bearer\" }", env) +
        api_session("basic", base, "{ scheme = \"basic\", username = \"admin\" }", env) +
        api_session("open", base, "{ scheme = \"none\" }", env) +
        api_session("default", base, "{ scheme = \"api_key\" }", env));
    start();
    struct Case {
        const char* id;
        const char* expected;
    };
    const Case cases[] = {
        {"netbox", "GET /api/echo\nAuthorization=Token k3y-from-env\n"},
        {"bearer", "GET /api/echo\nAuthorization=Bearer k3y-from-env\n"},
        {"basic", "GET /api/echo\nAuthorization=Basic YWRtaW46azN5LWZyb20tZW52\n"},
        {"open", "GET /api/echo\nAuthorization=mine\n"},
        {"default", "GET /api/echo\nAuthorization=mine\nX-API-KEY=k3y-from-env\n"},
    };
    for (const auto& c : cases) {
        auto reply = request(c.id, "GET", "echo", Json::array({Json::array({"Authorization", "mine"})}));
        ASSERT_THAT(reply, Succeeds()) << c.id;
        EXPECT_EQ((*reply)["body"], c.expected) << c.id;
        EXPECT_EQ(keys_of(*reply), (std::vector<std::string>{"status", "body", "truncated", "headers"}));
    }
}

TEST_F(ApiE2E, LoginsArriveIntactAndCredentialsNeverStandInThePath) {
    const std::string base = "kind = \"generic\"\nbase_url = \"" + controller.base() + "\"";
    write_inventory(api_session("ctrl", base, R"({ scheme = "login_credentials", username = "ad\"min" })",
                                "{ backend = \"env\", var = \"CTRL_PASSWORD\" }") +
                    api_session("open", base, "{ scheme = \"none\" }"));
    start();
    const Json json_type = Json::array({Json::array({"Content-Type", "application/json"})});
    const Json form_type = Json::array({Json::array({"Content-Type", "application/x-www-form-urlencoded"})});
    auto json_login = request("ctrl", "POST", "login", json_type,
                              R"({"username":"{{username}}","password":"{{password}}"})");
    ASSERT_THAT(json_login, Succeeds());
    EXPECT_EQ((*json_login)["status"], 200);
    auto form_login =
        request("ctrl", "POST", "login", form_type, "username={{username}}&password={{password}}");
    ASSERT_THAT(form_login, Succeeds());
    EXPECT_EQ((*form_login)["status"], 200);

    const auto sent = controller.seen().size();
    for (const char* id : {"ctrl", "open"})
        EXPECT_THAT(
            request(id, "GET", "login/{{password}}"),
            FailsWith("a credential must not be placed in a URL path — move {{password}} into the request "
                      "body or a header"));
    EXPECT_THAT(request("ctrl", "GET", "../../etc"),
                FailsWith("request path escapes the controller's API base `/api/`"));
    EXPECT_EQ(controller.seen().size(), sent);
}

TEST_F(ApiE2E, OpenSessionsKeepAByteExactHistoryUntilClosedOrDeleted) {
    const std::string base = "kind = \"generic\"\nbase_url = \"" + controller.base() + "\"";
    write_inventory(api_session("ctrl", base, "{ scheme = \"none\" }") +
                    api_session("other", base, "{ scheme = \"none\" }"));
    start();
    EXPECT_THAT(d().call("register_api_session", {{"id", "nope"}, {"endpoints", Json::array()}}), Succeeds());
    EXPECT_THAT(d().call("api_session_history", {{"id", "nope"}}), HasValue(Json("")));
    ASSERT_THAT(d().call("register_api_session",
                         {{"id", "ctrl"}, {"endpoints", Json::array({Json::array({"Sites", "sites"})})}}),
                Succeeds());
    ASSERT_THAT(request("ctrl", " GET ", "echo?x=1"), Succeeds());
    ASSERT_THAT(request("other", "GET", "echo"), Succeeds());
    EXPECT_THAT(d().call("api_session_history", {{"id", "ctrl"}}),
                HasValue(Json("> "
                              " GET "
                              " echo?x=1 -> HTTP 200\nGET /api/echo?x=1\n\n\n")));
    EXPECT_THAT(d().call("api_session_history", {{"id", "other"}}), HasValue(Json("")));

    struct AuthCase {
        const char* id;
        const char* header;
        const char* value;
        std::optional<std::string> error;
    };
    const AuthCase cases[] = {
        {"ctrl", "Cookie", "TOKEN=1", std::nullopt},
        {"ctrl", " Cookie", "TOKEN=1", std::nullopt},
        {"ctrl", "Set-Cookie", "TOKEN=1", std::nullopt},
        {"ctrl", "Cookie", "   ", std::nullopt},
        {"other", "Cookie", "TOKEN=1", std::nullopt},
        {"unsaved", "Cookie", "TOKEN=1", "api session 'unsaved' not found"},
    };
    for (const auto& c : cases) {
        auto r = d().call("api_set_session_auth",
                          {{"apiSessionId", c.id}, {"header", c.header}, {"value", c.value}});
        if (c.error)
            EXPECT_THAT(r, FailsWith(*c.error)) << c.header;
        else
            EXPECT_THAT(r, HasValue(Json(nullptr))) << c.header;
    }

    ASSERT_THAT(d().call("delete_api_session", {{"id", "ctrl"}}), Succeeds());
    EXPECT_THAT(d().call("api_session_history", {{"id", "ctrl"}}), HasValue(Json("")));
    EXPECT_THAT(d().call("delete_api_session", {{"id", "ctrl"}}), FailsWith("api session 'ctrl' not found"));
}

TEST_F(ApiE2E, TheCatalogueRefusesWithoutTouchingTheFileAndKeepsPinsAndReferences) {
    start({{"DBUS_SESSION_BUS_ADDRESS", test_peers::secret_service().bus_address()}});
    const Json keyring_input = {{"id", "kr"},
                                {"name", "Keyring"},
                                {"vendor", "netbox"},
                                {"kind", "generic"},
                                {"base_url", controller.base()},
                                {"secret", {{"backend", "keyring"}, {"key", "corvane/api-kr"}}}};
    ASSERT_THAT(d().call("add_api_session", {{"input", keyring_input}}), Succeeds());
    const std::string before = read_file(dir / "corvane.toml");
    const Json refused[] = {
        keyring_input,
        {{"id", "n"},
         {"name", "N"},
         {"vendor", "unifi"},
         {"kind", "generic"},
         {"base_url", controller.base()}},
        {{"id", "b"},
         {"name", "B"},
         {"vendor", "unifi"},
         {"kind", "network_local"},
         {"host", "  "},
         {"auth", {{"scheme", "none"}}}},
    };
    for (const auto& input : refused) {
        EXPECT_FALSE(d().call("add_api_session", {{"input", input}}).has_value()) << input.dump();
        EXPECT_EQ(read_file(dir / "corvane.toml"), before);
    }
    EXPECT_THAT(d().call("add_api_session", {{"input", refused[1]}}),
                FailsWith("a secret reference is required for this auth scheme"));

    // A password in the URL would be written to the file and listed in the clear.
    const std::string credentials_refused =
        "the base URL holds a user name or password — remove it from the URL and set the credential in the "
        "session's authentication settings, where it is kept in the keyring";
    for (const char* url : {"https://admin:Secr3t-pw@ctrl.example/api/", "https://admin@ctrl.example/",
                            "https://:Secr3t-pw@ctrl.example/", " HTTPS://admin:Secr3t-pw@ctrl.example "}) {
        SCOPED_TRACE(url);
        Json input = keyring_input;
        input["id"] = "with-password";
        input["base_url"] = url;
        EXPECT_THAT(d().call("add_api_session", {{"input", input}}), FailsWith(credentials_refused));
        input["id"] = "kr";
        EXPECT_THAT(d().call("update_api_session", {{"id", "kr"}, {"input", input}}),
                    FailsWith(credentials_refused));
        EXPECT_EQ(read_file(dir / "corvane.toml"), before);
    }

    ASSERT_THAT(d().call("enroll_api_session_secret", {{"apiSessionId", "kr"}, {"value", "enrolled-key"}}),
                Succeeds());
    auto reply = request("kr", "GET", "echo");
    ASSERT_THAT(reply, Succeeds());
    EXPECT_THAT((*reply)["body"].get<std::string>(), HasSubstr("X-API-KEY=enrolled-key"));

    // An update with no secret keeps the reference; the pin survives whatever the input says.
    ASSERT_THAT(d().call("api_trust_cert", {{"id", "kr"}, {"sha256Hex", std::string(64, 'a')}}), Succeeds());
    Json changed = keyring_input;
    changed["name"] = "Renamed";
    changed["secret"] = nullptr;
    ASSERT_THAT(d().call("update_api_session", {{"id", "kr"}, {"input", changed}}), Succeeds());
    auto rows = d().call("list_api_sessions");
    ASSERT_THAT(rows, Succeeds());
    EXPECT_EQ(
        (*rows)[0].dump(),
        R"({"id":"kr","name":"Renamed","vendor":"netbox","kind":"generic","host":null,"console_id":null,)"
        R"("base_url":")" +
            controller.base() +
            R"(","group":null,"color":null,"tags":[],"backend":"keyring",)"
            R"("auth":{"scheme":"api_key","header":"X-API-KEY"},"pinned_cert_sha256":")" +
            std::string(64, 'a') + R"("})");
    EXPECT_THAT(read_file(dir / "corvane.toml"), Not(HasSubstr("enrolled-key")));
}

TEST_F(ApiE2E, ACanaryKeyReachesOnlyTheController) {
    const std::string canary = "canary-4f1e9b2c7d";
    const std::string base = "kind = \"generic\"\nbase_url = \"" + controller.base() + "\"";
    write_inventory(
        api_session("ctrl", base, "{ scheme = \"bearer\" }", "{ backend = \"env\", var = \"CANARY\" }") +
        api_session("dead",
                    "kind = \"network_local\"\nhost = \"127.0.0.1:" +
                        std::to_string(http::testing::closed_loopback_port()) + "\"",
                    "{ scheme = \"bearer\" }", "{ backend = \"env\", var = \"CANARY\" }"));
    const fs::path log = dir / "stderr.log";
    start({{"CANARY", canary}, {"CORVANE_LOG", "trace"}}, log.string());
    ASSERT_THAT(d().call("register_api_session", {{"id", "ctrl"}, {"endpoints", Json::array()}}), Succeeds());
    ASSERT_THAT(request("ctrl", "GET", "quiet"), Succeeds());
    ASSERT_THAT(
        d().call("api_set_session_auth", {{"apiSessionId", "ctrl"}, {"header", "Cookie"}, {"value", canary}}),
        Succeeds());
    auto failed = request("dead", "GET", "quiet", Json::array({Json::array({"Cookie", canary})}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), Not(HasSubstr(canary)));
    auto history = d().call("api_session_history", {{"id", "ctrl"}});
    ASSERT_THAT(history, Succeeds());
    EXPECT_THAT(history->get<std::string>(), Not(HasSubstr(canary)));
    EXPECT_EQ(d().finish(), 0);
    EXPECT_THAT(read_file(log), Not(HasSubstr(canary)));
    EXPECT_THAT(read_file(dir / "corvane.toml"), Not(HasSubstr(canary)));
    EXPECT_EQ(controller.seen().back().headers["authorization"], "Bearer " + canary);
}

// A key typed into the base URL's query: the session still works, and the
// key goes neither to the controller nor into a refusal or the log.
TEST_F(ApiE2E, AKeyInTheBaseUrlQueryIsNeitherSentNorShown) {
    const std::string canary = "canary-q7e3a9";
    write_inventory(
        api_session("q",
                    "kind = \"generic\"\nbase_url = \"" + controller.base() + "?api_key=" + canary + "\"",
                    "{ scheme = \"none\" }") +
        api_session(
            "bad",
            "kind = \"generic\"\nbase_url = \"http://127.0.0.1:99999/api/?api_key=" + canary + "&v=2\"",
            "{ scheme = \"none\" }"));
    const fs::path log = dir / "stderr.log";
    start({{"CORVANE_LOG", "trace"}}, log.string());
    ASSERT_THAT(request("q", "GET", "echo"), Succeeds());
    EXPECT_EQ(controller.seen().back().target, "/api/echo");
    EXPECT_THAT(
        request("bad", "GET", "echo"),
        FailsWith(
            "invalid API endpoint: invalid base URL "
            "`http://127.0.0.1:99999/api/?api_key=[REDACTED:url-query-secret]&v=2`: invalid port number"));
    EXPECT_EQ(d().finish(), 0);
    EXPECT_THAT(read_file(log), Not(HasSubstr(canary)));
}

Fake::Answer api_call(const std::string& id, const std::string& session, const std::string& path) {
    return {{FakeModelServer::tool_call_chunk(0, id, "propose_api_call",
                                              Json{{"session_id", session}, {"path", path}}),
             FakeModelServer::finish_chunk("tool_calls")},
            std::nullopt};
}

// The agent's GET: proposed, approved by the user, sent once with the saved
// key and the replayed login, and its body (a 404's too) handed to the model.
TEST_F(ApiE2E, TheAgentReadsWithGetOnlyAfterTheUserApproves) {
    FakeModelServer model;
    std::ofstream(dir / "config.toml")
        << "[local_models]\nenabled = true\n"
        << "[[local_models.endpoints]]\nid = \"fake\"\nname = \"Fake\"\n"
        << "kind = \"openai_compat\"\nbase_url = \"" << model.base_url() << "\"\ncontext_length = 32768\n";
    const std::string base = "kind = \"generic\"\nbase_url = \"" + controller.base() + "\"";
    write_inventory(
        api_session("ctrl", base, "{ scheme = \"api_key\" }", "{ backend = \"env\", var = \"CTRL_KEY\" }"));
    start();
    ASSERT_THAT(d().call("register_api_session", {{"id", "ctrl"}, {"endpoints", Json::array()}}), Succeeds());
    ASSERT_THAT(d().call("api_set_session_auth",
                         {{"apiSessionId", "ctrl"}, {"header", "Cookie"}, {"value", "TOKEN=session-cookie"}}),
                Succeeds());
    auto chat = d().call("chat_create", {{"model", "endpoint:fake/lab-model"}});
    ASSERT_THAT(chat, Succeeds());
    const std::string chat_id = chat->get<std::string>();
    const auto completed = [&] {
        std::size_t n = 0;
        for (const auto& e : d().events()) n += e.name == "chat:" + chat_id + ":completed";
        return n;
    };
    const auto api_requests = [&] {
        std::vector<Json> out;
        for (const auto& e : d().events())
            if (e.name == "propose-api-call:request") out.push_back(e.payload);
        return out;
    };
    const auto turn = [&](std::vector<Fake::Answer> answers, bool approve) {
        const auto before = completed();
        const auto asked = api_requests().size();
        for (auto& a : answers) model.script(std::move(a));
        EXPECT_THAT(d().call("chat_send_message", {{"chatId", chat_id}, {"text", "look"}}), Succeeds());
        for (int i = 0; i < 600 && completed() == before; ++i) {
            if (approve && api_requests().size() > asked) {
                const auto request = api_requests().back();
                EXPECT_EQ(request["session_id"], "ctrl");
                EXPECT_THAT(
                    d().call("respond_propose_command",
                             {{"args",
                               {{"request_id", request["request_id"]}, {"verdict", {{"kind", "approve"}}}}}}),
                    Succeeds());
                approve = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GT(completed(), before);
        return api_requests().size() - asked;
    };
    const Fake::Answer done{{FakeModelServer::text_chunk("Done."), FakeModelServer::finish_chunk("stop")},
                            std::nullopt};

    const auto sent = controller.seen().size();
    EXPECT_EQ(turn({api_call("c1", "ctrl", "sites"), done}, true), 1u);
    auto seen = controller.seen();
    ASSERT_EQ(seen.size(), sent + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, "/api/sites");
    EXPECT_EQ(seen.back().headers["cookie"], "TOKEN=session-cookie");
    EXPECT_EQ(seen.back().headers["x-api-key"], "k3y-from-env");
    EXPECT_THAT(model.requests().back(), HasSubstr("Default site"));

    EXPECT_EQ(turn({api_call("c2", "ctrl", "missing"), done}, true), 1u);
    EXPECT_THAT(model.requests().back(), HasSubstr("no such thing"));
    auto history = d().call("api_session_history", {{"id", "ctrl"}});
    ASSERT_THAT(history, Succeeds());
    EXPECT_THAT(history->get<std::string>(), HasSubstr("> GET missing -> HTTP 404\n"));

    // Outside the base: nobody is asked and nothing is sent.
    const auto before_escape = controller.seen().size();
    EXPECT_EQ(turn({api_call("c3", "ctrl", "../../admin"), done}, false), 0u);
    EXPECT_EQ(controller.seen().size(), before_escape);
    EXPECT_THAT(model.requests().back(), HasSubstr("outside this controller"));
}

// A PAN-OS-style XML API changes state through GET: with GETs auto-approved,
// its restarts, configuration writes, commits, method overrides and logout
// never reach the controller, while a show command does, without a dialog.
TEST_F(ApiE2E, WritesThroughGetNeverReachAPanOsStyleController) {
    FakeModelServer model;
    std::ofstream(dir / "config.toml")
        << "[local_models]\nenabled = true\n"
        << "[[local_models.endpoints]]\nid = \"fake\"\nname = \"Fake\"\n"
        << "kind = \"openai_compat\"\nbase_url = \"" << model.base_url() << "\"\ncontext_length = 32768\n";
    write_inventory(
        "[[api_session]]\nid = \"fw\"\nname = \"fw controller\"\nvendor = \"pan_os\"\nkind = "
        "\"generic\"\nbase_url = \"" +
        controller.base() + "\"\nauth = { scheme = \"none\" }\n");
    start();
    ASSERT_THAT(d().call("register_api_session", {{"id", "fw"}, {"endpoints", Json::array()}}), Succeeds());
    auto chat = d().call("chat_create", {{"model", "endpoint:fake/lab-model"}});
    ASSERT_THAT(chat, Succeeds());
    const std::string chat_id = chat->get<std::string>();
    ASSERT_THAT(d().call("chat_set_auto_approve_gets", {{"chatId", chat_id}, {"enabled", true}}), Succeeds());

    const char* refused[] = {
        "?type=op&cmd=<request><restart><system></system></restart></request>",
        "?type=op&cmd=<set><cli><pager>off</pager></cli></set>",
        "?type=config&action=set&xpath=/config/devices&element=<x/>",
        "?type=config&action=delete&xpath=/config/devices",
        "?type=commit&cmd=<commit></commit>",
        "?type=op&cmd=<show><clock/></show>&_method=DELETE",
        "?type=keygen&user=admin&password=x",
        "logout",
        "?type=op&cmd=<show><system><info></info></system></show>&type=commit",
    };
    Fake::Answer calls;
    int n = 0;
    for (const char* path : refused) {
        calls.events.push_back(FakeModelServer::tool_call_chunk(n, fmt::format("c{}", n), "propose_api_call",
                                                                Json{{"session_id", "fw"}, {"path", path}}));
        ++n;
    }
    calls.events.push_back(FakeModelServer::tool_call_chunk(
        n, "show", "propose_api_call",
        Json{{"session_id", "fw"}, {"path", "?type=op&cmd=<show><system><info></info></system></show>"}}));
    calls.events.push_back(FakeModelServer::finish_chunk("tool_calls"));
    model.script(std::move(calls));
    model.script(
        {{FakeModelServer::text_chunk("Done."), FakeModelServer::finish_chunk("stop")}, std::nullopt});

    const auto sent = controller.seen().size();
    ASSERT_THAT(d().call("chat_send_message", {{"chatId", chat_id}, {"text", "look"}}), Succeeds());
    const auto completed = [&] {
        for (const auto& e : d().events())
            if (e.name == "chat:" + chat_id + ":completed") return true;
        return false;
    };
    for (int i = 0; i < 1200 && !completed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(completed());
    for (const auto& e : d().events()) EXPECT_NE(e.name, "propose-api-call:request");

    const auto seen = controller.seen();
    ASSERT_EQ(seen.size(), sent + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_THAT(seen.back().target, StartsWith("/api/?type=op&cmd="));
    EXPECT_THAT(seen.back().target, HasSubstr("show"));
    const std::string last = model.requests().back();
    EXPECT_THAT(last, HasSubstr("the controller never received it"));
    EXPECT_THAT(last, HasSubstr("GET /api/?type=op"));
}

}  // namespace
}  // namespace corvane::e2e
