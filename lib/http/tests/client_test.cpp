/*
 * Runs an asynchronous HTTP client against servers on loopback and checks what each side saw. A
 * test adds routes, starts the server, then blocks its own thread while a coroutine sends requests
 * and reads the reply. Handlers run on the server's threads and reach the test's locals by
 * reference, so shared flags and counters are atomics and recorded requests sit behind a mutex.
 * Gates order the two sides by events, and bounded waits turn a hang into a failed check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/client.hpp"
#include "http/testing/loopback_server.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "testing/block_on.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::http {
namespace {

using corvane::testing::block_on;
using http::testing::Gate;
using http::testing::LoopbackServer;
using ::testing::HasSubstr;

// Handlers capture locals of the test body, but the fixture stops the server only in its own
// destructor, after those locals are gone. A test whose handler may still be running at its end
// therefore has to stop the server, or wait for the handler, itself.
class ClientTest : public ::testing::Test {
protected:
    // Blocks the test thread until `op` has finished. The tests rely on this: they call a
    // capturing lambda in the argument, and a coroutine reaches captures through the lambda
    // object, which lives only until the end of the full expression. Started without waiting, such
    // a coroutine would read destroyed captures.
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(m_rt.executor(), std::move(op));
    }

    // Declared before the runtime, so it is destroyed after it: client work ends while the server
    // is still there.
    LoopbackServer m_fake;
    rt::Runtime m_rt{2, 1};
};

// Leaves every other field at its default. The GET routes below depend on the default method;
// tests for other methods overwrite it afterwards.
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// Server and client move in lock step, so a client that held the body back until its end could not
// pass: the second piece waits for the first to be read.
TEST_F(ClientTest, BodyPiecesArriveWhileTheServerIsStillSending) {
    Gate first_seen;
    // Written on a server thread and read on the test thread. It stays false if the gate's
    // five-second limit runs out.
    std::atomic<bool> waited_ok = false;
    m_fake.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("first", 5);
            // The second piece is only sent once the client has seen the first.
            waited_ok = first_seen.wait();
            sink.write("second", 6);
            sink.done();
            return true;
        });
    });
    m_fake.start();
    Client client;
    auto result = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> pieces;
        auto response = co_await client.send(get(m_fake.url("/stream")));
        EXPECT_TRUE(response.has_value());
        // Inside a coroutine the fatal ASSERT macros do not compile, since they expand to a plain
        // `return`; hence EXPECT followed by an explicit `co_return`.
        if (!response) co_return pieces;
        EXPECT_EQ(response->status(), 200);
        for (;;) {
            auto piece = co_await response->read_some();
            EXPECT_TRUE(piece.has_value());
            // Two levels: an empty outer value is a read error, an empty inner one is the regular
            // end of the body.
            if (!piece || !*piece) break;
            pieces.push_back(**piece);
            // Opened again for the second piece, which changes nothing: the gate stays open once
            // raised.
            first_seen.open();
        }
        co_return pieces;
    }());
    EXPECT_TRUE(waited_ok);
    // The pieces cannot have merged on the way, because "second" was written only after "first"
    // had been handed to the reader.
    EXPECT_THAT(result, ::testing::ElementsAre("first", "second"));
}

// The reply to the first request must reach the caller untouched, and the request must carry no
// headers that libcurl would add by itself.
TEST_F(ClientTest, RedirectIsReturnedNotFollowedAndNoExpectOrAcceptIsAdded) {
    std::atomic<int> target_hits = 0;
    httplib::Headers seen;
    std::mutex seen_mutex;
    m_fake.server().Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seen_mutex);
            seen = req.headers;
        }
        // A 307 keeps method and body, so a client that followed it would POST to `/target` and
        // raise the counter there.
        res.status = 307;
        res.set_header("Location", "/target");
    });
    m_fake.server().Post("/target", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
    m_fake.start();
    Client client;
    Request post;
    post.method = "POST";
    post.url = m_fake.url("/moved");
    post.headers = {{"Content-Type", "application/json"}};
    post.body = std::string(200000, 'x');  // large enough for libcurl's Expect by default
    auto status = run([&]() -> asio::awaitable<long> {
        auto response = co_await client.send(std::move(post));
        // No real status is -1, so a failed send shows up as a mismatch in the check below.
        co_return response ? response->status() : -1;
    }());
    EXPECT_EQ(status, 307);
    EXPECT_EQ(target_hits, 0);
    // The handler wrote `seen` on a server thread; the same lock makes that write visible here.
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen.count("Expect"), 0u);
    EXPECT_EQ(seen.count("Accept"), 0u);
    EXPECT_EQ(seen.count("User-Agent"), 0u);
    EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
}

// What arrives is what the request said: a GET keeps a body it was given, and
// an empty body of a method that may carry one is announced as such.
TEST_F(ClientTest, BodiesAreSentAsGivenAndEmptyOnesAnnounced) {
    struct Seen {
        std::string method, body, length;
    };
    std::mutex seen_mutex;
    std::vector<Seen> seen;
    // One handler for all five methods. "none" keeps a missing Content-Length apart from one that
    // says "0", which is the distinction the table tests.
    const auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(seen_mutex);
        seen.push_back({req.method, req.body,
                        req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "none"});
        res.set_content("ok", "text/plain");
    };
    m_fake.server().Get("/x", record);
    m_fake.server().Put("/x", record);
    m_fake.server().Delete("/x", record);
    m_fake.server().Patch("/x", record);
    m_fake.server().Post("/x", record);
    m_fake.start();
    struct Case {
        const char* method;
        const char* body;
        const char* length;
    };
    // A GET without a body announces no length, while PUT, DELETE, PATCH and POST announce "0".
    // Given bodies are announced by their byte count: `{"q":1}` is 7 bytes and `{"id":2}` is 8.
    const Case cases[] = {
        {"GET", "", "none"},
        {"GET", R"({"q":1})", "7"},
        {"PUT", "", "0"},
        {"DELETE", "", "0"},
        {"PATCH", "", "0"},
        {"POST", "", "0"},
        {"DELETE", R"({"id":2})", "8"},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        Request r = get(m_fake.url("/x"));
        r.method = c.method;
        r.body = c.body;
        auto status = run([&]() -> asio::awaitable<long> {
            auto response = co_await client.send(std::move(r));
            co_return response ? response->status() : -1;
        }());
        ASSERT_EQ(status, 200);
        std::lock_guard lock(seen_mutex);
        // Requests go out one after another, so the last record belongs to this case.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, c.method);
        // The test server reads no body of a GET; its length tells it arrived.
        if (std::string_view(c.method) != "GET") {
            EXPECT_EQ(seen.back().body, c.body);
        }
        EXPECT_EQ(seen.back().length, c.length);
    }
    // A HEAD request with a body must fail in `send` with an explanation. The text "sent" stands
    // for a request that went through and cannot match the expected message.
    Request head = get(m_fake.url("/x"));
    head.method = "HEAD";
    head.body = "x";
    auto refused = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.send(std::move(head));
        co_return response ? std::string("sent") : response.error().message();
    }());
    EXPECT_THAT(refused, HasSubstr("a HEAD request cannot carry a body"));
}

// Bodies past the reader's 1 MiB pause, gathered whole or cut at a cap: a cap
// the transfer did not take as its own pause would leave the reader waiting.
TEST_F(ClientTest, CappedReadGathersTheBodyOrCutsIt) {
    constexpr std::size_t mib = 1 << 20;
    std::string pattern(3 * mib, '\0');
    // The letters repeat every 26 bytes, which does not divide the 64 KiB blocks written below:
    // 65536 leaves 16 over. A lost or repeated block therefore shifts what follows and shows in
    // the comparison.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
    // A cut read leaves the server writing from `pattern`: it stops before that goes.
    struct StopFirst {
        LoopbackServer& server;
        // Locals are destroyed in reverse order, so this runs before `pattern` goes, also when an
        // ASSERT leaves the test early. The fixture's later second `stop` finds no thread left to
        // join.
        ~StopFirst() { server.stop(); }
    } stop_first{m_fake};
    // `set_content` announces the full length up front; the chunked route below does not, so the
    // reader learns of the end only when it comes.
    m_fake.server().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(pattern, "application/octet-stream");
    });
    m_fake.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
                // The provider is called again with the bytes written so far as `offset`. 3 MiB in
                // blocks of 64 KiB takes 48 calls, and the next one, at the full size, ends the
                // body.
                if (offset >= pattern.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(pattern.data() + offset,
                                  std::min<std::size_t>(64 * 1024, pattern.size() - offset));
            });
    });
    m_fake.start();
    struct Case {
        const char* path;
        std::size_t cap;
        std::size_t size;
        bool truncated;
    };
    // The edge lies at the body's own size: a cap of exactly 3 MiB returns everything and is not
    // truncated, one byte less returns 3 MiB - 1 bytes and is. Caps of 2 and 3 MiB also lie beyond
    // the 1 MiB pause.
    const Case cases[] = {
        {"/announced", 8 * mib, 3 * mib, false},        {"/announced", 3 * mib, 3 * mib, false},
        {"/announced", 3 * mib - 1, 3 * mib - 1, true}, {"/chunked", 8 * mib, 3 * mib, false},
        {"/chunked", 2 * mib, 2 * mib, true},
    };
    Client client;
    for (const auto& c : cases) {
        auto read = run([&]() -> asio::awaitable<std::expected<Response::CappedBody, std::string>> {
            // A separate coroutine, so that the time limit below covers sending and reading
            // together. Errors travel as text for the assertion to print.
            auto op = [&]() -> asio::awaitable<std::expected<Response::CappedBody, std::string>> {
                auto response = co_await client.send(get(m_fake.url(c.path)));
                if (!response) co_return std::unexpected(response.error().message());
                auto body = co_await response->read_capped(c.cap);
                if (!body) co_return std::unexpected(body.error().message());
                co_return std::move(*body);
            };
            // An empty `bounded` means the minute ran out; otherwise it holds the inner result,
            // which may itself be an error.
            auto bounded = co_await rt::timeout(std::chrono::seconds(60), op());
            if (!bounded) co_return std::unexpected(std::string("no body within a minute"));
            co_return std::move(*bounded);
        }());
        ASSERT_TRUE(read.has_value()) << c.path << " " << c.cap << ": " << read.error();
        EXPECT_EQ(read->truncated, c.truncated) << c.path << " " << c.cap;
        EXPECT_EQ(read->bytes.size(), c.size) << c.path << " " << c.cap;
        // Compared as a plain bool, so that a mismatch does not print megabytes.
        EXPECT_TRUE(read->bytes == std::string_view(pattern).substr(0, c.size)) << c.path << " " << c.cap;
    }
}

// Work that wants to run beside the pool asks for its loop: the one its first
// request bound, whichever loop the caller offers, and the pool answers
// requests sent from there.
TEST_F(ClientTest, PoolLoopIsTheOneItsFirstRequestBound) {
    m_fake.server().Get(
        "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    m_fake.start();
    const auto status_of = [&](const Client& client) -> asio::awaitable<long> {
        auto response = co_await client.send(get(m_fake.url("/ok")));
        co_return response ? response->status() : 0;
    };
    // The test says something only if two successive calls give different executors, hence the
    // assertion that follows.
    const auto first = m_rt.executor();
    const auto second = m_rt.executor();
    ASSERT_TRUE(first != second);

    // A request sent from `first` binds the pool there; offering `second` afterwards does not move
    // it.
    Client bound_by_request;
    EXPECT_EQ(block_on(first, status_of(bound_by_request)), 200);
    EXPECT_TRUE(bound_by_request.executor(second) == first);

    // Asking for the executor binds too, with no request made yet: the first offer stays and a
    // later one is ignored. Requests are then answered from the bound loop and from another one.
    Client bound_by_asking;
    EXPECT_TRUE(bound_by_asking.executor(second) == second);
    EXPECT_TRUE(bound_by_asking.executor(first) == second);
    EXPECT_EQ(block_on(second, status_of(bound_by_asking)), 200);
    EXPECT_EQ(block_on(first, status_of(bound_by_asking)), 200);
}

TEST_F(ClientTest, BearerTokenIsSentAsAuthorization) {
    std::string auth;
    m_fake.server().Get("/m", [&](const httplib::Request& req, httplib::Response& res) {
        auth = req.get_header_value("Authorization");
        res.set_content("{}", "application/json");
    });
    m_fake.start();
    Request r = get(m_fake.url("/m"));
    r.bearer_token.emplace(std::string_view("tok-123"));
    auto body = run([&]() -> asio::awaitable<std::string> {
        // The temporary client is destroyed once the response is there, so the body below is read
        // from a response that has outlived its client.
        auto response = co_await Client().send(std::move(r));
        // Failures come back as the body text, which makes the comparison below print the reason.
        if (!response) co_return "send failed";
        auto all = co_await response->read_all(100);
        co_return all ? *all : all.error().message();
    }());
    EXPECT_EQ(body, "{}");
    EXPECT_EQ(auth, "Bearer tok-123");
}

// Starting and stopping the server yields a port that was just free and no longer has a listener,
// so the connection is refused. An unexpected response gives an empty kind, which fails the check.
TEST_F(ClientTest, RefusedConnectionIsAConnectError) {
    m_fake.start();
    std::string url = m_fake.url("/");
    m_fake.stop();
    auto kind = run([&]() -> asio::awaitable<std::optional<HttpErrorKind>> {
        auto response = co_await Client().send(get(url));
        if (response) co_return std::nullopt;
        co_return response.error().kind();
    }());
    EXPECT_EQ(kind, HttpErrorKind::connect);
}

TEST_F(ClientTest, UntrustedServerCertificateIsRejectedAsSuch) {
    // A self-signed certificate made for this run: no trust store holds it.
    corvane::testing::TempDir dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    // Needs the `openssl` command on the machine. `-nodes` leaves the key without a passphrase, so
    // the server can load it unattended.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    tls.Get("/",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
    // Binding comes before the thread so that the port is known, and the wait for `is_running`
    // comes before the request so that the later `stop` meets a running server.
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto error = run([&]() -> asio::awaitable<std::optional<HttpError>> {
        auto response = co_await Client().send(get("https://127.0.0.1:" + std::to_string(port) + "/"));
        if (response) co_return std::nullopt;
        co_return response.error();
    }());
    // Stopping and joining come before the first ASSERT: leaving the test early with a joinable
    // `std::thread` would terminate the process.
    tls.stop();
    serve.join();
    ASSERT_TRUE(error.has_value());
    // A rejected certificate has the same kind as a refused connection; the separate flag tells
    // the two apart.
    EXPECT_EQ(error->kind(), HttpErrorKind::connect);
    EXPECT_TRUE(error->is_certificate_rejected());
}

TEST_F(ClientTest, TotalTimeoutEndsASilentBody) {
    Gate release;
    m_fake.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("x", 1);
            // Ten times the 300 ms limit, so the client has to give up first, yet bounded in case
            // the gate is not opened.
            release.wait(std::chrono::seconds(3));
            sink.done();
            return true;
        });
    });
    m_fake.start();
    // The client's own limit, and a request's limit in place of a client without one.
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> client_limit;
        std::optional<std::chrono::milliseconds> request_limit;
    };
    // Each case sets exactly one of the two limits to 300 ms and leaves the other empty, so the
    // time-out can only come from the one named.
    for (const auto& c : {Case{"client", std::chrono::milliseconds(300), std::nullopt},
                          Case{"request", std::nullopt, std::chrono::milliseconds(300)}}) {
        SCOPED_TRACE(c.name);
        Client client(
            ClientConfig{.proxy = ProxyUse::none, .connect_timeout = {}, .total_timeout = c.client_limit});
        auto error = run([&]() -> asio::awaitable<std::optional<HttpError>> {
            Request request = get(m_fake.url("/silent"));
            request.total_timeout = c.request_limit;
            auto response = co_await client.send(std::move(request));
            // The limit covers the whole exchange, so it may strike in `send` or in the read;
            // either error is taken.
            if (!response) co_return response.error();
            auto all = co_await response->read_all(1000);
            if (all) co_return std::nullopt;
            co_return all.error();
        }());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), HttpErrorKind::timeout) << error->message();
    }
    // Lets waiting handlers go at once instead of after their three seconds. It has to precede the
    // `stop`, which joins the server thread.
    release.open();
    // The handlers still waiting on the gate end before it goes.
    m_fake.stop();
}

// The client object stays alive throughout, so what closes the connection is the response going
// away when its coroutine returns.
TEST_F(ClientTest, DroppingTheResponseClosesTheConnection) {
    std::atomic<bool> write_failed = false;
    Gate dropped;
    Gate server_done;
    m_fake.server().Get("/long", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("x", 1);
            dropped.wait();
            // The first writes after the peer has closed can still succeed into the socket buffer,
            // hence repeated tries. 200 rounds of 10 ms last about 2 s, within the 5 s the test
            // waits.
            for (int i = 0; i < 200 && !write_failed; ++i) {
                if (!sink.write("more", 4) || !sink.is_writable()) write_failed = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            server_done.open();
            return false;
        });
    });
    m_fake.start();
    Client client;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client.send(get(m_fake.url("/long")));
        EXPECT_TRUE(response.has_value());
        if (response) (void)co_await response->read_some();
    }());
    dropped.open();
    EXPECT_TRUE(server_done.wait());
    EXPECT_TRUE(write_failed);
}

// A caller that stops waiting (here through a time-out around the read)
// leaves no transfer behind: the server sees the connection close.
TEST_F(ClientTest, CancelledReadAbortsTheTransfer) {
    Gate server_done;
    std::atomic<bool> write_failed = false;
    m_fake.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("x", 1);
            // Trickles a byte every 10 ms for up to 3 s. The body thus neither ends within the 200
            // ms time-out nor nears the read limit of 1 MiB, which leaves cancellation as the only
            // way out.
            for (int i = 0; i < 300 && !write_failed; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!sink.is_writable() || !sink.write("y", 1)) write_failed = true;
            }
            server_done.open();
            return false;
        });
    });
    m_fake.start();
    Client client;
    bool elapsed = run([&]() -> asio::awaitable<bool> {
        auto read_forever = [&]() -> asio::awaitable<bool> {
            auto response = co_await client.send(get(m_fake.url("/slow")));
            if (!response) co_return false;
            (void)co_await response->read_all(1 << 20);
            co_return true;
        };
        auto r = co_await rt::timeout(std::chrono::milliseconds(200), read_forever());
        // True only if the time-out struck: a failed send returns false inside `r`, so `r` has a
        // value and the test fails.
        co_return !r.has_value();
    }());
    EXPECT_TRUE(elapsed);
    EXPECT_TRUE(server_done.wait());
    EXPECT_TRUE(write_failed);
}

TEST_F(ClientTest, LargeBodyReadSlowlyArrivesWhole) {
    std::string big(5 * 1024 * 1024, 'a');
    // Marks the start of each 4096-byte page with a letter that changes from page to page, 1280
    // pages in all, so that swapped neighbours do not go unnoticed.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    m_fake.server().Get(
        "/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "x/y"); });
    m_fake.start();
    Client client;
    auto body = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.send(get(m_fake.url("/big")));
        if (!response) co_return "";
        std::string all;
        // The timer runs on the coroutine's own executor, so waiting suspends this reader without
        // blocking the loop's thread.
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            // A slow reader: the transfer pauses meanwhile instead of buffering.
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
            auto piece = co_await response->read_some();
            if (!piece || !*piece) break;
            all += **piece;
        }
        co_return all;
    }());
    EXPECT_EQ(body.size(), big.size());
    EXPECT_TRUE(body == big);
}

TEST_F(ClientTest, ReadAllRefusesABodyPastItsLimit) {
    m_fake.server().Get("/b", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1000, 'z'), "x/y");
    });
    m_fake.start();
    auto kind = run([&]() -> asio::awaitable<std::optional<HttpErrorKind>> {
        auto response = co_await Client().send(get(m_fake.url("/b")));
        if (!response) co_return response.error().kind();
        // One byte below the body's 1000. Unlike the capped read, which cuts, this one must fail.
        auto all = co_await response->read_all(999);
        if (all) co_return std::nullopt;
        co_return all.error().kind();
    }());
    EXPECT_EQ(kind, HttpErrorKind::too_large);
}

// A proxy named by the environment: a guarded client must send it nothing,
// while a client that honours the environment goes through it (which shows
// the recording proxy works).
TEST_F(ClientTest, EnvironmentProxyIsIgnoredUnlessAskedFor) {
    LoopbackServer proxy;
    std::atomic<int> proxied = 0;
    // Answers before any routing, whatever the target, so each request that reaches the proxy is
    // counted and recognisable by its 502.
    proxy.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
        ++proxied;
        res.status = 502;
        return httplib::Server::HandlerResponse::Handled;
    });
    proxy.start();
    m_fake.server().Get(
        "/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "x/y"); });
    m_fake.start();

    std::string proxy_url = proxy.url();
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
    ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto status_via = [&](ProxyUse use) {
        return run([&]() -> asio::awaitable<long> {
            Client client(ClientConfig{.proxy = use, .connect_timeout = {}, .total_timeout = {}});
            auto response = co_await client.send(get(m_fake.url("/direct")));
            co_return response ? response->status() : -1;
        }());
    };
    // The guarded client goes first and the count is saved before the second runs; otherwise a
    // leaked request could not be told from the intended one.
    long guarded = status_via(ProxyUse::none);
    int after_guarded = proxied;
    long from_env = status_via(ProxyUse::from_environment);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");

    EXPECT_EQ(guarded, 200);
    EXPECT_EQ(after_guarded, 0);
    EXPECT_EQ(from_env, 502);
    EXPECT_EQ(proxied, 1);
}

TEST(CleanServerText, DropsControlsAndCuts) {
    // Dropped are U+0001, the line feed, DEL and U+0085, the last sent as the two bytes C2 85. The
    // literal is split because a hex escape would swallow a following "b" or "d".
    EXPECT_EQ(clean_server_text("a\x01"
                                "b\nc\x7f\xC2\x85"
                                "d"),
              "abcd");
    // The default limit is 160. A limit counts characters and not bytes: with 1, the first of two
    // three-byte euro signs is kept whole. An invalid byte becomes U+FFFD.
    EXPECT_EQ(clean_server_text(std::string(300, 'x')).size(), 160u);
    EXPECT_EQ(clean_server_text("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
    EXPECT_EQ(clean_server_text("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::http
