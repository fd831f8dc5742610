/*
 * Runs real TLS handshakes against local fake servers to check which certificates the
 * application's clients accept. The openssl tool makes the certificates once for the suite; each
 * test then builds a client with certain anchors or pins and looks at the status or the error. A
 * 401 counts as success here, since it shows that the handshake passed and the server answered a
 * request without a token. The last test needs no server and checks the text form of pin keys.
 */
#include "cloud_client/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud_client/builtin_roots.hpp"
#include "cloud_client/client.hpp"
#include "cloud_client/testing/fake_cloud.hpp"
#include "cloud_client/testing/memory_token_store.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::cloud_client {
namespace {

namespace fs = std::filesystem;
using corvane::testing::block_on;
using corvane::testing::FailsWith;
using testing::FakeCloud;
using testing::MemoryTokenStore;

// A fatal assertion returns from this function alone, so the constructor below goes on to its next
// command after a failure.
void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
}

// A private root and a server certificate it signed for 127.0.0.1, and a
// self-signed certificate whose name matches no host.
struct Certificates {
    // The order matters: the root must exist before it can sign, and the signing step reads both
    // the request and the extension file. The address goes into subjectAltName because clients
    // match an IP address there and not against the common name.
    Certificates() {
        const std::string d = dir.path().string();
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestRoot "
           "-keyout '" +
           d + "/ca.key' -out '" + d + "/ca.pem'");
        sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout '" +
           d + "/server.key' -out '" + d + "/server.csr'");
        sh("printf 'subjectAltName=IP:127.0.0.1\\n' > '" + d + "/ext.cnf'");
        sh("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
           "/ca.key' -CAcreateserial -days 2 -extfile '" + d + "/ext.cnf' -out '" + d + "/server.pem'");
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=router "
           "-keyout '" +
           d + "/self.key' -out '" + d + "/self.pem'");
        // Pins are digests of the DER form, so the test needs those bytes besides the PEM file the
        // server loads.
        sh("openssl x509 -in '" + d + "/self.pem' -outform DER -out '" + d + "/self.der'");
    }
    fs::path path(const char* name) const { return dir.path() / name; }
    std::string read(const char* name) const { return corvane::testing::read_file(path(name)); }

    corvane::testing::TempDir dir;
};

class TlsTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(m_rt.executor(), std::move(op));
    }
    // Returns the HTTP status, or the transport error if no response came. The lambda captures by
    // reference, which is sound because run blocks until the coroutine ends, while the lambda and
    // both arguments are still alive.
    std::expected<long, http::HttpError> get(const http::Client& client, const std::string& url) {
        return run([&]() -> asio::awaitable<std::expected<long, http::HttpError>> {
            http::Request r;
            r.url = url;
            auto response = co_await client.send(std::move(r));
            if (!response) co_return std::unexpected(response.error());
            co_return response->status();
        }());
    }

    // Shared by the tests of the suite so that the keys are generated once; the runtime below is
    // new for each test.
    static inline Certificates* s_certs = nullptr;
    static void SetUpTestSuite() { s_certs = new Certificates(); }
    static void TearDownTestSuite() {
        delete s_certs;
        s_certs = nullptr;
    }
    rt::Runtime m_rt{2, 1};
};

// Needs Debian's ca-certificates files on the machine. The .crt files are counted and compared
// with the reported count and with the number of PEM blocks, so a root lost while joining the text
// shows up.
TEST_F(TlsTest, BuiltInRootsAreDebiansMozillaSetAndNothingElse) {
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator("/usr/share/ca-certificates/mozilla"))
        files += e.path().extension() == ".crt";
    EXPECT_EQ(builtin_root_count(), files);
    const std::string& pem = builtin_roots_pem();
    std::size_t begins = 0;
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++begins;
    EXPECT_EQ(begins, files);
}

TEST_F(TlsTest, StrictModeRefusesARootOutsideTheBuiltInSet) {
    FakeCloud fake(s_certs->path("server.pem"), s_certs->path("server.key"));
    fake.start();
    // The same server is fine for a client whose anchors are the built-in set
    // plus its root: only the anchors differ, and the whole set loads.
    http::ClientConfig trusting;
    trusting.tls.anchors = http::TrustAnchors::pem;
    trusting.tls.anchors_pem = builtin_roots_pem() + s_certs->read("ca.pem");
    ASSERT_EQ(get(http::Client(trusting), fake.origin() + "/me").value_or(0), 401);
    // Taken after the trusting client's request, so that the last check can show that the strict
    // client's request never reached the server.
    const std::size_t served = fake.seen().size();

    // A root an administrator or a proxy added through OpenSSL's own variables
    // does not count in strict mode either.
    ::setenv("SSL_CERT_FILE", s_certs->path("ca.pem").c_str(), 1);
    // The variable is set before the client is built and removed after the call, which covers a
    // read at either moment. The stored tokens let me() get past its sign-in check and on to the
    // connection.
    CorvaneCloudClient strict(fake.origin(), build_http_client(true),
                              std::make_shared<MemoryTokenStore>("access-0", "refresh-0"));
    auto result = run(strict.me());
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_THAT(result, FailsWith("TLS certificate not trusted (tls_trust)"));
    EXPECT_EQ(fake.seen().size(), served);
}

TEST_F(TlsTest, PinnedSelfSignedCertificateIsAcceptedOnlyForItsHostAndPort) {
    FakeCloud first(s_certs->path("self.pem"), s_certs->path("self.key"));
    FakeCloud second(s_certs->path("self.pem"), s_certs->path("self.key"));
    first.start();
    second.start();
    // The test and the verifier share both tables, so a pin set later takes effect without
    // building a new client.
    auto pins = std::make_shared<HostDigestTable>();
    auto rejected = std::make_shared<HostDigestTable>();
    http::ClientConfig config;
    config.tls = pinned_os_store_tls_config(pins, rejected);
    http::Client client(config);
    const std::string der = s_certs->read("self.der");
    const CertDigest digest = cert_sha256({reinterpret_cast<const unsigned char*>(der.data()), der.size()});
    // The port is part of the key, which is why the second server is refused although it presents
    // the same certificate.
    const std::string key = host_key("127.0.0.1", static_cast<std::uint16_t>(first.port()));

    // Unpinned: refused, and what was refused is recorded for the user to trust.
    auto refused = get(client, first.origin() + "/me");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_certificate_rejected());
    EXPECT_EQ(rejected->get(key), digest);

    pins->set(key, digest);
    EXPECT_EQ(get(client, first.origin() + "/me").value_or(0), 401);
    // The same certificate elsewhere: another port of the host, another name for it.
    for (const std::string& url :
         {second.origin() + "/me", "https://localhost:" + std::to_string(first.port()) + "/me"}) {
        SCOPED_TRACE(url);
        auto other = get(http::Client(config), url);
        ASSERT_FALSE(other.has_value());
        EXPECT_TRUE(other.error().is_certificate_rejected());
    }
    // A pin of another certificate for the host does not help.
    CertDigest wrong = digest;
    // Flips one bit and keeps the length, so the refusal has to come from comparing the bytes.
    wrong[0] ^= 1;
    pins->set(key, wrong);
    EXPECT_FALSE(get(http::Client(config), first.origin() + "/me").has_value());
}

// Equal hosts must give equal keys, or a pin would be missed. Long and short IPv6 spellings meet
// in one form, brackets return when a port follows, and lowering touches ASCII letters alone, so Ä
// stays while BC becomes bc.
TEST(HostKey, FollowsTheUsualTextForms) {
    struct Case {
        std::string host;
        std::optional<std::uint16_t> port;
        std::string key;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"Router.EXAMPLE.net", std::nullopt, "router.example.net"},
             {"[::1]", std::nullopt, "::1"},
             {"2001:0DB8:0000:0000:0000:0000:0000:0001", std::nullopt, "2001:db8::1"},
             {"[2001:db8::1]", 8443, "[2001:db8::1]:8443"},
             {"10.0.0.1", 443, "10.0.0.1:443"},
             {"ÄBC.example", std::nullopt, "Äbc.example"},
         })
        EXPECT_EQ(host_key(c.host, c.port), c.key) << c.host;
}

}  // namespace
}  // namespace corvane::cloud_client
