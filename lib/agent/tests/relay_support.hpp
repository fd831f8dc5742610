#pragma once

// What the relay clients' tests share: feeding an answer to a parser in every
// split, and the loopback fake of the cloud service over TLS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/relay_common.hpp"
#include "agent/tests/fake_peer.hpp"
#include "cloud_client/client.hpp"
#include "cloud_client/testing/fake_cloud.hpp"
#include "cloud_client/testing/memory_token_store.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::agent::llm::testing {

inline std::string golden(std::string_view name) {
    std::string text = corvane::testing::read_file(
        std::string(CORVANE_SOURCE_DIR "/lib/agent/tests/golden/") + std::string(name));
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// What the parser yields, as the stream would: each piece pushed in turn and
// the items it completes taken before the next piece arrives.
template <class Parser>
std::vector<std::string> feed(const std::vector<std::string_view>& pieces) {
    Parser parser;
    std::vector<std::string> out;
    auto drain = [&] {
        for (;;) {
            relay::Poll polled = parser.poll();
            if (auto* item = std::get_if<LlmItem>(&polled)) {
                out.push_back(describe(*item));
                continue;
            }
            return std::holds_alternative<relay::NeedMore>(polled);
        }
    };
    for (auto piece : pieces)
        if (!drain() || (parser.push(piece), !drain())) return out;
    parser.finish();
    if (drain()) out.push_back("(still waiting after the body ended)");
    return out;
}

// The items of `body`, checked to come out the same whichever byte the
// body is split at, and when it arrives one byte at a time.
template <class Parser>
std::vector<std::string> items_split_anywhere(std::string_view body) {
    const auto whole = feed<Parser>({body});
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        auto split = feed<Parser>({body.substr(0, cut), body.substr(cut)});
        if (split != whole) {
            ADD_FAILURE() << "split at byte " << cut << " of\n" << body;
            return split;
        }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(feed<Parser>(bytes), whole) << "one byte at a time";
    return whole;
}

inline std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
inline std::string data(std::string_view text) {
    return "data: " + std::string(text) + "\n\n";
}

// A certificate for 127.0.0.1 made for the suite: the fake speaks TLS as the
// service does, and the client trusts only that certificate.
struct TestCertificate {
    TestCertificate() {
        const std::string d = dir.path().string();
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "/CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            d + "/key.pem' -out '" + d + "/cert.pem' 2>/dev/null";
        made = std::system(command.c_str()) == 0;
    }
    std::string cert_path() const { return (dir.path() / "cert.pem").string(); }
    std::string key_path() const { return (dir.path() / "key.pem").string(); }

    corvane::testing::TempDir dir;
    bool made = false;
};

class RelayServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_cert = new TestCertificate(); }
    static void TearDownTestSuite() {
        delete s_cert;
        s_cert = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(s_cert->made) << "openssl could not make the test certificate";
        m_fake = std::make_unique<cloud_client::testing::FakeCloud>(s_cert->cert_path(), s_cert->key_path());
    }

    // The service's client, trusting only the fake's certificate, with the
    // given tokens stored.
    std::shared_ptr<cloud_client::CorvaneCloudClient> cloud(
        std::shared_ptr<cloud_client::testing::MemoryTokenStore> store) {
        http::ClientConfig config;
        config.tls.anchors = http::TrustAnchors::pem;
        config.tls.anchors_pem = corvane::testing::read_file(s_cert->cert_path());
        return std::make_shared<cloud_client::CorvaneCloudClient>(m_fake->origin(), http::Client(config),
                                                                  std::move(store));
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(m_rt.executor(), std::move(op));
    }

    // One round: the call's error, or the stream's items described.
    std::vector<std::string> round(LlmClient& client, LlmRequest request) {
        return run([&]() -> asio::awaitable<std::vector<std::string>> {
            auto stream = co_await client.messages(std::move(request));
            if (!stream) co_return std::vector<std::string>{"call failed: " + stream.error().message()};
            co_return describe_all(co_await drain(**stream));
        }());
    }

    static inline TestCertificate* s_cert = nullptr;
    std::unique_ptr<cloud_client::testing::FakeCloud> m_fake;
    rt::Runtime m_rt{4, 2};
};

}  // namespace corvane::agent::llm::testing
