/*
 * Sends real requests through ApiClient to servers on the loopback address and checks what
 * arrives, what comes back and which errors result. FakeController speaks TLS with a fresh
 * self-signed certificate, so a test must pin that certificate before its requests can succeed.
 * LoopbackServer serves the cases where TLS doesn't matter, such as reply limits and timeouts. The
 * fixture turns the client's coroutines into blocking calls, and the last test checks the port
 * hint without any network.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <httplib.h>

#include "api/client.hpp"
#include "cloud_client/tls.hpp"
#include "http/testing/loopback_server.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::api {
namespace {

using core::SecretString;
using corvane::testing::block_on;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The largest body the client is expected to return, 8388608 bytes; the server builds its replies
// from the same constant.
constexpr std::size_t mib8 = 8 * 1024 * 1024;

// What a controller answers: an echo, a redirect, bodies at and over the
// limit, too many and too long headers. Every request counts.
void add_routes(httplib::Server& s, std::atomic<int>& connections) {
    // Writes back the method, the path, the listed headers that were present, and the body. A
    // missing header leaves no line, so comparing the whole text also proves that a header was not
    // sent.
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
        std::string text = req.method + " " + req.path + "\n";
        for (const char* h : {"Authorization", "X-API-KEY", "Cookie", "Content-Type"})
            if (req.has_header(h)) text += std::string(h) + "=" + req.get_header_value(h) + "\n";
        text += req.body;
        res.set_content(text, "text/plain");
    };
    s.Get("/api/echo", echo);
    s.Post("/api/echo", echo);
    // Runs before a route is chosen, so requests to unknown paths count too. Returning Unhandled
    // lets the normal routing go on.
    s.set_pre_routing_handler([&connections](const httplib::Request&, httplib::Response&) {
        ++connections;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/api/redirect", [](const httplib::Request&, httplib::Response& res) {
        // The .invalid domain is reserved and never resolves, so a client that followed this
        // redirect would fail instead of returning the 302.
        res.status = 302;
        res.set_header("Location", "https://elsewhere.invalid/");
    });
    s.Get("/api/big", [](const httplib::Request& req, httplib::Response& res) {
        const std::size_t size = mib8 + (req.has_param("plus") ? 1 : 0);
        res.set_content(std::string(size, 'b'), "application/octet-stream");
    });
    s.Get("/api/latin1", [](const httplib::Request&, httplib::Response& res) {
        // A lone 0xE9 is not valid UTF-8, while the three bytes after the space encode U+20AC. One
        // reply thus tests both replacement and preservation.
        res.set_content("caf\xe9 \xe2\x82\xac", "text/plain");
    });
    s.Get("/api/headers", [](const httplib::Request&, httplib::Response& res) {
        // The value is longer than the 4096 characters the client keeps, and the 150 further
        // headers exceed its limit of 100.
        res.set_header("X-Long", std::string(5000, 'h'));
        for (int i = 0; i < 150; ++i) res.set_header("X-N" + std::to_string(i), std::to_string(i));
        res.set_content("ok", "text/plain");
    });
}

// A controller over TLS with a self-signed certificate made for this run.
class FakeController {
public:
    // The order matters: the certificate files must exist before the server loads them, the port
    // must be bound before base() can name it, and the constructor returns only once the server
    // reports that it is running, so the first request of a test cannot come too early.
    FakeController() {
        const std::string key = (m_dir.path() / "key.pem").string();
        const std::string cert = (m_dir.path() / "cert.pem").string();
        const std::string der = (m_dir.path() / "cert.der").string();
        // The subjectAltName carries the IP address, because clients match an address against that
        // field. With -nodes the key has no passphrase to ask for. The certificate is also
        // exported as DER, the binary form over which its SHA-256 digest is taken.
        const std::string make =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' 2>/dev/null && openssl x509 -in '" + cert + "' -outform DER -out '" +
            der + "'";
        // Needs the openssl command on the PATH; any step that fails gives a nonzero result.
        EXPECT_EQ(std::system(make.c_str()), 0);
        std::ifstream in(der, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        digest = cloud_client::cert_sha256(
            std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        m_server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        add_routes(*m_server, connections);
        // Port 0 would not do as an address, so the system's choice of free port is kept for
        // base().
        port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeController() {
        // Stopping makes listen_after_bind return, so the join can finish. Destroying a thread
        // that is still joinable would end the process.
        m_server->stop();
        m_thread.join();
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port) + "/api/"; }

    cloud_client::CertDigest digest{};
    int port = 0;
    std::atomic<int> connections{0};

private:
    // Declared first and so destroyed last, after the server that was given the paths inside it.
    corvane::testing::TempDir m_dir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
};

class ApiClientTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> op) {
        // Blocks the test's thread until the operation has finished on the runtime's executor.
        return block_on(m_rt.executor(), std::move(op));
    }

    std::expected<ApiResponse, ApiError> send(const ApiClient& client, const Endpoint& endpoint,
                                              std::string method, std::string path, HeaderPairs headers = {},
                                              std::optional<std::string> body = std::nullopt,
                                              const AppliedAuth& auth = AppliedAuth::none()) {
        // The client, endpoint, headers and auth go in as references or local objects. They stay
        // alive for the whole operation because run does not return before it is done.
        return run(
            client.send_human(endpoint, std::move(method), std::move(path), headers, std::move(body), auth));
    }

    // The controller's certificate pinned the way the user confirms it.
    void pin(ApiClient& client, const Endpoint& endpoint) {
        // The first request is meant to fail: it is what makes the client record the certificate
        // it was shown. That digest is compared with the one computed from the DER file, then
        // trusted, which must also clear the pending entry.
        auto refused = send(client, endpoint, "GET", "echo");
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error().message(), StartsWith("HTTP transport error: "));
        const auto pending = client.pending_cert(pin_host_key(endpoint));
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(*pending, m_fake.digest);
        client.trust_pin(pin_host_key(endpoint), *pending);
        EXPECT_FALSE(client.pending_cert(pin_host_key(endpoint)));
    }

    // GoogleTest builds a new fixture for each test, so pins, request counts and certificates
    // don't carry over.
    rt::Runtime m_rt{2, 1};
    FakeController m_fake;
};

TEST_F(ApiClientTest, ASelfSignedControllerIsReachedOnlyOnceItsCertificateIsPinned) {
    ApiClient client;
    auto endpoint = Endpoint::generic(m_fake.base());
    ASSERT_THAT(endpoint, Succeeds());
    pin(client, *endpoint);
    auto ok = send(client, *endpoint, "GET", "echo");
    ASSERT_THAT(ok, Succeeds());
    EXPECT_EQ(ok->status, 200);
    // A different digest for the same host is not trust.
    ApiClient other;
    cloud_client::CertDigest wrong = m_fake.digest;
    // Flipping one bit is sure to give a different digest, and one bit must be enough for the
    // connection to fail.
    wrong[0] ^= 1;
    other.trust_pin(pin_host_key(*endpoint), wrong);
    EXPECT_FALSE(send(other, *endpoint, "GET", "echo").has_value());
}

TEST_F(ApiClientTest, RepliesAreBoundedAndRedirectsReturned) {
    // Plain HTTP: the limits are the client's, whatever the transport.
    http::testing::LoopbackServer plain;
    std::atomic<int> connections{0};
    add_routes(plain.server(), connections);
    plain.start();
    ApiClient client;
    auto endpoint = Endpoint::generic(plain.url("/api/"));
    ASSERT_THAT(endpoint, Succeeds());

    // Exactly 8388608 bytes is still within the limit, so nothing is cut and the flag stays false.
    auto exact = send(client, *endpoint, "GET", "big");
    ASSERT_THAT(exact, Succeeds());
    EXPECT_EQ(exact->body.size(), mib8);
    EXPECT_FALSE(exact->truncated);
    // One byte more is not an error: the reply arrives cut to the limit, with the truncated flag
    // set.
    auto over = send(client, *endpoint, "GET", "big?plus=1");
    ASSERT_THAT(over, Succeeds());
    EXPECT_EQ(over->body.size(), mib8);
    EXPECT_TRUE(over->truncated);

    // Bytes that are not UTF-8 become U+FFFD; valid text arrives as sent.
    auto latin1 = send(client, *endpoint, "GET", "latin1");
    ASSERT_THAT(latin1, Succeeds());
    EXPECT_EQ(latin1->body, "caf\uFFFD \u20AC");

    auto headers = send(client, *endpoint, "GET", "headers");
    ASSERT_THAT(headers, Succeeds());
    // The server sends more than 150 headers, of which 100 are kept.
    EXPECT_EQ(headers->headers.size(), 100u);
    const auto long_header = std::find_if(headers->headers.begin(), headers->headers.end(),
                                          [](const auto& h) { return h.first == "x-long"; });
    ASSERT_NE(long_header, headers->headers.end());
    // The 5000 characters are cut to 4096 and an ellipsis marks the cut. The search above uses
    // lower case because reply header names are returned that way.
    EXPECT_EQ(long_header->second, std::string(4096, 'h') + "\u2026");

    auto redirect = send(client, *endpoint, "GET", "redirect");
    ASSERT_THAT(redirect, Succeeds());
    EXPECT_EQ(redirect->status, 302);
}

TEST_F(ApiClientTest, TheMethodIsCheckedAndTheAuthWinsOverTheUsersHeader) {
    ApiClient client;
    auto endpoint = Endpoint::generic(m_fake.base());
    ASSERT_THAT(endpoint, Succeeds());
    pin(client, *endpoint);
    // Spaces around the method are trimmed, but one inside it makes it invalid, and the error
    // quotes it.
    auto trimmed = send(client, *endpoint, " GET ", "echo");
    ASSERT_THAT(trimmed, Succeeds());
    EXPECT_THAT(trimmed->body, StartsWith("GET /api/echo\n"));
    EXPECT_THAT(send(client, *endpoint, "GE T", "echo"), FailsWith("invalid HTTP method `GE T`"));

    auto bearer =
        send(client, *endpoint, "POST", "echo", {{"Authorization", "mine"}, {"Content-Type", "text/plain"}},
             std::string("hi"), AppliedAuth::bearer(SecretString("tok")));
    ASSERT_THAT(bearer, Succeeds());
    // The user's own Authorization value is gone, and Content-Type, which the auth doesn't own, is
    // still there. The header order is that of the echo route's list, not of the request.
    EXPECT_EQ(bearer->body, "POST /api/echo\nAuthorization=Bearer tok\nContent-Type=text/plain\nhi");
    // Nothing leaves the API base, and nothing is sent for a refused path.
    const int before = m_fake.connections.load();
    EXPECT_THAT(send(client, *endpoint, "GET", "../x"),
                FailsWith("request path escapes the controller's API base `/api/`"));
    EXPECT_EQ(m_fake.connections.load(), before);
}

TEST_F(ApiClientTest, ASilentControllerTimesOut) {
    http::testing::LoopbackServer silent;
    http::testing::Gate release;
    silent.server().Get("/api/silent", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the reply back far longer than the 300 ms the client allows; the 30 seconds only
        // keep a failed test from hanging forever.
        release.wait(std::chrono::seconds(30));
        res.set_content("late", "text/plain");
    });
    silent.start();
    ApiLimits limits;
    limits.exchange = std::chrono::milliseconds(300);
    ApiClient client(limits);
    auto endpoint = Endpoint::generic(silent.url("/api/"));
    ASSERT_THAT(endpoint, Succeeds());
    EXPECT_THAT(send(client, *endpoint, "GET", "silent"), FailsWith("API request timed out"));
    // Lets the waiting handler return, so that shutting the server down doesn't have to sit out
    // the 30 seconds.
    release.open();
}

TEST_F(ApiClientTest, ClosedPortsGiveTheHintOnlyForTheDefaultPortAndNoProxyIsUsed) {
    http::testing::LoopbackServer proxy;
    std::atomic<int> proxied{0};
    proxy.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++proxied;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    proxy.start();
    // Set before the client is created, so the variables would be noticed whether they were read
    // at construction or at each request.
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        ::setenv(var, proxy.url().c_str(), 1);
    ApiClient client;

    // The hint depends on a refused connection to port 443, which can't happen where a service
    // already answers there.
    if (http::testing::loopback_accepts(443)) GTEST_SKIP() << "something listens on 127.0.0.1:443 here";
    auto local = Endpoint::network_local("127.0.0.1");
    ASSERT_THAT(local, Succeeds());
    EXPECT_THAT(
        send(client, *local, "GET", "sites"),
        FailsWith(StartsWith("nothing is listening on 127.0.0.1:443 — did you mean 127.0.0.1:8443?")));
    // A port the user typed is taken as intended, so its failure gives the plain transport error
    // without a suggestion.
    auto explicit_port =
        Endpoint::network_local("127.0.0.1:" + std::to_string(http::testing::closed_loopback_port()));
    ASSERT_THAT(explicit_port, Succeeds());
    EXPECT_THAT(send(client, *explicit_port, "GET", "sites"),
                FailsWith(StartsWith("HTTP transport error: ")));
    // The fake is reached directly although every proxy variable names the listener.
    auto endpoint = Endpoint::generic(m_fake.base());
    ASSERT_THAT(endpoint, Succeeds());
    pin(client, *endpoint);
    EXPECT_THAT(send(client, *endpoint, "GET", "echo"), Succeeds());
    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // proxy settings.
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        ::unsetenv(var);
    EXPECT_EQ(proxied.load(), 0);
}

TEST(PortHint, OnlyHttpsOnTheDefaultPortOfAControllerHost) {
    // The URLs below are valid literals, so the parse result is used without a check.
    const auto hint = [](const char* url, SocketFailure f) {
        auto parsed = http::Url::parse(url);
        return default_port_hint(*parsed, f);
    };
    EXPECT_EQ(hint("https://10.0.0.5/x", SocketFailure::refused)->kind(), ApiErrorKind::nothing_listening);
    // Writing :443 explicitly is the same as leaving it out. A timeout gives no_response, whereas
    // a refused connection gives nothing_listening.
    EXPECT_EQ(hint("https://10.0.0.5:443/x", SocketFailure::timed_out)->kind(), ApiErrorKind::no_response);
    EXPECT_THAT(hint("https://[fd00::1]/x", SocketFailure::timed_out)->message(),
                StartsWith("no response from [fd00::1]:443 — if the controller"));
    // No hint for a port other than 443, for plain HTTP, for the cloud host in any letter case, or
    // for a failure that is neither a refusal nor a timeout.
    EXPECT_FALSE(hint("https://10.0.0.5:8443/x", SocketFailure::refused));
    EXPECT_FALSE(hint("http://10.0.0.5/x", SocketFailure::refused));
    EXPECT_FALSE(hint("https://API.UI.COM/x", SocketFailure::refused));
    EXPECT_FALSE(hint("https://10.0.0.5/x", SocketFailure::other));
}

}  // namespace
}  // namespace corvane::api
