#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/transport.hpp"

namespace corvane::agent::llm {
namespace {

TEST(TransportGuards, LoopbackAndTransportTable) {
    struct Case {
        std::string url;
        std::optional<std::string> loopback;   // loopback_violation
        std::optional<std::string> transport;  // transport_violation
    };
    auto non_loop = [](std::string u) {
        return "refusing non-loopback Ollama base URL `" + u +
               "` — the built-in Ollama integration is loopback-only (add a custom endpoint for a remote "
               "server)";
    };
    auto plain = [](std::string u) {
        return "refusing plain-HTTP endpoint `" + u +
               "` on a non-loopback host — device output would cross the network unencrypted; use https (the "
               "OS "
               "trust store, including enterprise CAs, is honored)";
    };
    auto bad_ollama = [](std::string u, std::string why) {
        return "invalid Ollama base URL `" + u + "`: " + why;
    };
    auto bad_endpoint = [](std::string u, std::string why) {
        return "invalid endpoint URL `" + u + "`: " + why;
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", {}, {}},
        {"https://127.8.9.10/", {}, {}},
        {"http://LocalHost:1/x", {}, {}},
        {"http://[::1]:11434", {}, {}},
        {"http://[0:0:0:0:0:0:0:1]/", {}, {}},
        {"http://127.1", {}, {}},
        {"http://0x7f000001/", {}, {}},
        {"http://user:pw@localhost/", {}, {}},
        {"HTTP://localhost", {}, {}},
        {"http://192.168.1.10:11434", non_loop("http://192.168.1.10:11434"),
         plain("http://192.168.1.10:11434")},
        {"http://127.0.0.1.evil.example/", non_loop("http://127.0.0.1.evil.example/"),
         plain("http://127.0.0.1.evil.example/")},
        {"http://localhost.evil.example", non_loop("http://localhost.evil.example"),
         plain("http://localhost.evil.example")},
        {"http://[::2]/", non_loop("http://[::2]/"), plain("http://[::2]/")},
        {"https://llm.example.com", non_loop("https://llm.example.com"), {}},
        {"ftp://localhost/",
         "refusing Ollama base URL `ftp://localhost/` — only http/https URLs are supported",
         "refusing endpoint `ftp://localhost/` — only http (loopback) or https URLs are supported"},
        {"localhost:11434", "refusing Ollama base URL `localhost:11434` — only http/https URLs are supported",
         "refusing endpoint `localhost:11434` — only http (loopback) or https URLs are supported"},
        {"127.0.0.1:11434", bad_ollama("127.0.0.1:11434", "relative URL without a base"),
         bad_endpoint("127.0.0.1:11434", "relative URL without a base")},
        {"", bad_ollama("", "relative URL without a base"), bad_endpoint("", "relative URL without a base")},
        {"http://", bad_ollama("http://", "empty host"), bad_endpoint("http://", "empty host")},
        {"http://localhost:99999", bad_ollama("http://localhost:99999", "invalid port number"),
         bad_endpoint("http://localhost:99999", "invalid port number")},
        {"http://localhost:8o", bad_ollama("http://localhost:8o", "invalid port number"),
         bad_endpoint("http://localhost:8o", "invalid port number")},
        {"http://[::1", bad_ollama("http://[::1", "invalid IPv6 address"),
         bad_endpoint("http://[::1", "invalid IPv6 address")},
        {"http://1.2.3.256/", bad_ollama("http://1.2.3.256/", "invalid IPv4 address"),
         bad_endpoint("http://1.2.3.256/", "invalid IPv4 address")},
        {"http://a b/", bad_ollama("http://a b/", "invalid domain character"),
         bad_endpoint("http://a b/", "invalid domain character")},
        // The loopback table: short IPv4 forms, bracketed ::1, but no mapped
        // IPv4, no trailing-dot localhost, no subdomain, no unspecified address.
        {"http://127.255.255.254:1/", {}, {}},
        {"http://LOCALHOST", {}, {}},
        {"http://[::ffff:127.0.0.1]/", non_loop("http://[::ffff:127.0.0.1]/"),
         plain("http://[::ffff:127.0.0.1]/")},
        {"http://localhost./", non_loop("http://localhost./"), plain("http://localhost./")},
        {"http://api.localhost/", non_loop("http://api.localhost/"), plain("http://api.localhost/")},
        {"http://0.0.0.0:11434", non_loop("http://0.0.0.0:11434"), plain("http://0.0.0.0:11434")},
        {"http://10.0.0.5/v1", non_loop("http://10.0.0.5/v1"), plain("http://10.0.0.5/v1")},
        {"https://localhost/", {}, {}},
        {"unix:///run/ollama.sock",
         "refusing Ollama base URL `unix:///run/ollama.sock` — only http/https URLs are supported",
         "refusing endpoint `unix:///run/ollama.sock` — only http (loopback) or https URLs are supported"},
        {"https://", bad_ollama("https://", "empty host"), bad_endpoint("https://", "empty host")},
        // Read as loopback by the URL standard, but libcurl would connect to
        // the host after the '@': refused.
        {"http://127.0.0.1\\@evil.example/", non_loop("http://127.0.0.1\\@evil.example/"),
         plain("http://127.0.0.1\\@evil.example/")},
        {"https://localhost:1\\@evil.example/", non_loop("https://localhost:1\\@evil.example/"), {}},
        {"http://127.0.0.1#@evil.example/", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback_violation(c.url), c.loopback) << c.url;
        EXPECT_EQ(transport_violation(c.url), c.transport) << c.url;
    }
}

}  // namespace
}  // namespace corvane::agent::llm
