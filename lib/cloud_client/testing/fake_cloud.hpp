/*
 * Runs a small HTTP server on its own thread and answers by rules the test sets. Each routed
 * request is recorded first, then goes either to the token check and its canned answers or to the
 * token rotation. The test and the server's threads share the tokens, settings and counters, so
 * these sit behind one mutex or are atomic, and a condition variable wakes handlers that are held
 * back. start must come before port or origin is used.
 */
#pragma once

// A loopback stand-in for the cloud service (cpp-httplib), speaking its wire:
// bearer tokens of which only the current access token is valid, a rotating
// /auth/refresh with a call counter and a barrier, /me, the account calls,
// JSON error bodies and the model relays' event streams. Plain HTTP, or TLS
// with a certificate the test made.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace corvane::cloud_client::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string authorization;  // the header as sent, empty when absent
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;
};

class FakeCloud {
public:
    FakeCloud() : m_server(std::make_unique<httplib::Server>()) { routes(); }
    FakeCloud(const std::filesystem::path& cert, const std::filesystem::path& key)
        : m_server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), m_tls(true) {
        routes();
    }
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;
    // A std::thread destroyed while still joinable ends the program, so the destructor must stop
    // and join.
    ~FakeCloud() { stop(); }

    void start() {
        // Binding first makes the port known before the thread starts. The loop below ends only
        // when the server is running, so a test can connect at once.
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        {
            // Held handlers must be released before the server stops, or the join would go on
            // waiting for them. The lock is dropped before the join, as those handlers need it to
            // finish. m_released then stays true, and a second call finds no thread to join.
            std::lock_guard lock(m_mutex);
            m_released = true;
            m_cv.notify_all();
        }
        m_server->stop();
        if (m_thread.joinable()) m_thread.join();
    }
    int port() const { return m_port; }
    std::string origin(const std::string& host = "127.0.0.1") const {
        return std::string(m_tls ? "https://" : "http://") + host + ":" + std::to_string(m_port);
    }

    // The pair the service currently honours.
    void set_tokens(std::string access, std::string refresh) {
        // m_generation is left alone, so the first rotation gives "access-1" whatever pair is set
        // here.
        std::lock_guard lock(m_mutex);
        m_access = std::move(access);
        m_refresh = std::move(refresh);
    }
    std::pair<std::string, std::string> tokens() const {
        std::lock_guard lock(m_mutex);
        return {m_access, m_refresh};
    }
    // Every authenticated call answers 401, even with the current token.
    void reject_every_token(bool on) { m_reject_all = on; }
    // The refresh answers this instead of rotating.
    void set_refresh_reply(std::optional<Reply> reply) {
        std::lock_guard lock(m_mutex);
        m_refresh_reply = std::move(reply);
    }
    // The refresh waits until this many 401s were answered (or the fake stops).
    void hold_refresh_until_401s(int count) { m_refresh_barrier = count; }
    // What an authenticated path answers once the token was accepted.
    void set_reply(const std::string& path, Reply reply) {
        std::lock_guard lock(m_mutex);
        m_replies[path] = std::move(reply);
    }

    // An authenticated path answers 200 with this event stream, one write per
    // piece, once the token was accepted.
    void set_event_stream(const std::string& path, std::vector<std::string> pieces) {
        std::lock_guard lock(m_mutex);
        m_streams[path] = std::move(pieces);
    }
    // An authenticated path sends nothing, not even its head, until the fake
    // stops.
    void stall(const std::string& path) {
        std::lock_guard lock(m_mutex);
        m_stalled[path] = true;
    }

    int refresh_calls() const { return m_refresh_calls; }
    int unauthorized_replies() const {
        std::lock_guard lock(m_mutex);
        return m_401s;
    }
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::vector<SeenRequest> seen(const std::string& path) const {
        std::vector<SeenRequest> out;
        // seen() takes the lock and returns a copy; holding the lock here as well would deadlock,
        // as the mutex is not recursive.
        for (auto& r : seen())
            if (r.path == path) out.push_back(r);
        return out;
    }

    static std::string me_body(const std::string& user = "u-1") {
        // Holds just the members decode_me requires. The user is inserted as it is, so it must
        // need no JSON escaping.
        return R"({"user_id":")" + user +
               R"(","org_id":"o-1","usage":{"period_start":1700000000,"total_input_tokens":10,)"
               R"("total_output_tokens":20,"percent_of_budget":5}})";
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
    }

    void authenticated(const httplib::Request& req, httplib::Response& res) {
        // Recorded before the token check, so seen() also lists refused calls.
        record(req);
        std::string expected;
        {
            std::lock_guard lock(m_mutex);
            // Copied in a scope of its own, because the 401 branch below locks the same mutex
            // again.
            expected = "Bearer " + m_access;
        }
        if (m_reject_all || req.get_header_value("Authorization") != expected) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
            std::lock_guard lock(m_mutex);
            ++m_401s;
            m_cv.notify_all();
            return;
        }
        std::unique_lock lock(m_mutex);
        // A stall wins over a stream, and a stream over a set reply. The wait gives up the lock,
        // so other requests can go on meanwhile.
        if (m_stalled[req.path]) {
            m_cv.wait(lock, [&] { return m_released; });
            res.status = 503;
            return;
        }
        if (auto stream = m_streams.find(req.path); stream != m_streams.end()) {
            res.status = 200;
            // The pieces are copied into the provider, since it runs after this handler has
            // returned and released the lock. One run writes them all, and a failed write ends the
            // stream early.
            res.set_chunked_content_provider("text/event-stream",
                                             [pieces = stream->second](std::size_t, httplib::DataSink& sink) {
                                                 for (const auto& piece : pieces)
                                                     if (!sink.write(piece.data(), piece.size()))
                                                         return false;
                                                 sink.done();
                                                 return true;
                                             });
            return;
        }
        auto it = m_replies.find(req.path);
        Reply reply = it != m_replies.end() ? it->second
                      : req.path == "/me"   ? Reply{200, me_body()}
                                            : Reply{200, "{}"};
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    }

    void refresh(const httplib::Request& req, httplib::Response& res) {
        record(req);
        // Counted before the wait, so refresh_calls includes a refresh that is still held back.
        ++m_refresh_calls;
        std::unique_lock lock(m_mutex);
        // With a barrier of 5 the refresh waits for the fifth 401. m_401s is never reset, so later
        // refreshes then pass at once. After ten seconds the answer is sent anyway, which keeps a
        // failing test from hanging.
        if (m_refresh_barrier > 0)
            m_cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return m_released || m_401s >= m_refresh_barrier; });
        // A set reply skips the body check and the rotation, so the token pair stays as it was.
        if (m_refresh_reply) {
            res.status = m_refresh_reply->status;
            res.set_content(m_refresh_reply->body, "application/json");
            return;
        }
        const auto sent = nlohmann::json::parse(req.body, nullptr, false);
        // The body must be an object with the current refresh token and nothing else. This 401 is
        // not added to m_401s.
        if (!sent.is_object() || sent.size() != 1 || !sent.contains("refresh_token") ||
            sent["refresh_token"] != m_refresh) {
            res.status = 401;
            res.set_content(R"({"error":"invalid_refresh_token"})", "application/json");
            return;
        }
        // From 0 the first rotation gives "access-1" and "refresh-1", and the pair held before
        // stops working.
        ++m_generation;
        m_access = "access-" + std::to_string(m_generation);
        m_refresh = "refresh-" + std::to_string(m_generation);
        res.set_content(R"({"access_token":")" + m_access + R"(","refresh_token":")" + m_refresh +
                            R"(","expires_in":900})",
                        "application/json");
    }

    void routes() {
        // Paths not registered here get the library's 404 and are not recorded.
        auto auth = [this](const httplib::Request& req, httplib::Response& res) { authenticated(req, res); };
        m_server->Get("/me", auth);
        m_server->Post("/auth/signout", auth);
        m_server->Post("/account/accept-terms", auth);
        m_server->Post("/account/resume-spend-pause", auth);
        m_server->Post("/v1/messages", auth);
        m_server->Post("/v1/responses", auth);
        m_server->Post("/auth/refresh",
                       [this](const httplib::Request& req, httplib::Response& res) { refresh(req, res); });
    }

    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    std::thread m_thread;
    int m_port = 0;

    // Guards the plain fields below it; the atomic ones are read without it. It is mutable so that
    // const getters can lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    std::string m_access = "access-0";
    std::string m_refresh = "refresh-0";
    int m_generation = 0;
    std::atomic<bool> m_reject_all = false;
    std::optional<Reply> m_refresh_reply;
    std::atomic<int> m_refresh_barrier = 0;
    std::map<std::string, Reply> m_replies;
    std::map<std::string, std::vector<std::string>> m_streams;
    std::map<std::string, bool> m_stalled;
    std::atomic<int> m_refresh_calls = 0;
    int m_401s = 0;
    std::vector<SeenRequest> m_seen;
};

}  // namespace corvane::cloud_client::testing
