/*
 * Runs the tunnel code against real sshd processes on loopback, chained as client, jump and
 * target. The bulk tests send a computable byte pattern and compare sizes and SHA-256 digests, so
 * they need not keep the stream in memory. The others break one part on purpose, by refusing
 * forwarding, killing session processes or freezing the jump, and check how the hop fails.
 * ChainTest keeps the servers and the key for a whole suite, while the runtime, known-hosts file
 * and client are new for each test.
 */
#include "ssh/tunnel.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ssh/tests/remote.hpp"
#include "ssh/tests/support.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::ssh {
namespace {

namespace fs = std::filesystem;
using test::error_kind;
using test::error_text;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Hashes a stream piece by piece, so block boundaries do not affect the result: the sender may add
// 1 MiB blocks and the receiver whatever sizes arrive.
class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    void add(std::string_view bytes) { EVP_DigestUpdate(m_ctx, bytes.data(), bytes.size()); }
    // Finalises the context, so it is called once, after the last add().
    std::string hex() {
        unsigned char digest[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &n);
        std::string out;
        // Two digits per byte keep leading zeros (10 becomes `0a`), which the comparison with
        // sha256sum's output needs.
        for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// The bytes a stream carries in these tests: a position-dependent pattern, so a
// lost, repeated or reordered block changes the hash.
char pattern_byte(std::uint64_t i) {
    // The product's bits 7 to 14 become the low byte, so that term alone would repeat every 32768
    // bytes; XOR with i >> 12 shifts the pattern at each 4096-byte step. For i = 1 the product
    // shifted by 7 is 20737779, whose low byte is 0xf3, and the second term is 0.
    return static_cast<char>((i * 2654435761u >> 7) ^ (i >> 12));
}

// Client → jump → target, each an sshd of its own on loopback.
class ChainTest : public ::testing::Test {
protected:
    // Both servers accept the same key, so one client identity serves the jump and the target.
    // TunnelKeepaliveTest inherits this function, so it runs again for that suite, after the
    // earlier suite's teardown has deleted the first set.
    static void SetUpTestSuite() {
        test_peers::secret_service();
        keys = new corvane::testing::TempDir();
        test_peers::make_key(*keys / "id", "ed25519");
        jump = new test_peers::Sshd(test::quick_shell());
        target = new test_peers::Sshd(test::quick_shell());
        jump->authorize(*keys / "id");
        target->authorize(*keys / "id");
    }
    static void TearDownTestSuite() {
        delete target;
        delete jump;
        delete keys;
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. A failed connect
    // gives null, which callers must check before use.
    std::shared_ptr<Connection> connect_jump() {
        auto c = client.connect(jump->port());
        EXPECT_TRUE(c.has_value()) << error_text(c);
        return c ? *c : nullptr;
    }

    static inline corvane::testing::TempDir* keys = nullptr;
    static inline test_peers::Sshd* jump = nullptr;
    static inline test_peers::Sshd* target = nullptr;

    // Declared before the client that refers to it, so it is destroyed after the client.
    rt::Runtime runtime{2, 4};
    corvane::testing::TempDir dir;
    test::Client client{runtime, dir / "known_hosts.toml", *keys / "id"};
};

TEST_F(ChainTest, AHundredMegabytesCrossTheChainIntactBothWays) {
    // 104857600 bytes, a whole number of the 1 MiB blocks below, so the loop writes exactly this
    // size in 100 rounds.
    constexpr std::uint64_t size = 100ull << 20;
    const fs::path file = dir / "payload";
    Sha256 expected;
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::uint64_t at = 0; at < size; at += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_byte(at + i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            expected.add(block);
        }
    }
    const std::string digest = expected.hex();
    auto via = connect_jump();
    ASSERT_TRUE(via);
    auto hop = client.connect(target->port(), via);
    ASSERT_TRUE(hop.has_value()) << error_text(hop);

    // The target runs on this machine and sees the same file, so `cat` sends it down the chain and
    // the digest is built here as the bytes arrive.
    Sha256 received;
    std::uint64_t received_size = 0;
    test::Exec cat("cat " + file.string());
    cat.output = [&](std::string_view bytes) {
        received.add(bytes);
        received_size += bytes.size();
    };
    auto down = test::run(runtime, **hop, std::move(cat));
    EXPECT_EQ(down.error, "");
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(received_size, size);
    EXPECT_EQ(received.hex(), digest);

    std::ifstream in(file, std::ios::binary);
    test::Exec sum("sha256sum");
    // Hands out the file as the command asks for input; once it is exhausted, gcount() gives 0.
    sum.input = [&](char* buffer, std::size_t n) {
        in.read(buffer, static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount());
    };
    auto up = test::run(runtime, **hop, std::move(sum));
    EXPECT_EQ(up.error, "");
    // The upload is hashed at the far end. sha256sum prints the digest, two spaces and `-` for
    // standard input.
    EXPECT_EQ(up.out, digest + "  -\n");
}

// A TCP service on loopback that the test drives by hand.
class Listener {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back. That
    // avoids clashes with other services on the machine.
    Listener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_fd.get(), 4) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listener");
        m_port = ntohs(addr.sin_port);
    }
    std::uint16_t port() const { return m_port; }
    // Gives up after 20 seconds with an empty descriptor, so a tunnel that never arrives fails the
    // test instead of hanging it.
    core::UniqueFd accept() {
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return core::UniqueFd();
        return core::UniqueFd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    core::UniqueFd m_fd;
    std::uint16_t m_port = 0;
};

// True also when poll reports a hang-up or an error, so the caller's next recv or send has to tell
// which it was.
bool wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Writes `total` pattern bytes starting at `from`, waiting for room; false
// when the fd stays full for `stall_ms`.
bool write_pattern(int fd, std::uint64_t& from, std::uint64_t total, int stall_ms) {
    char block[16384];
    while (from < total) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, total - from));
        // Built anew from `from` on each round, because send may take part of a block. If 5000 of
        // 16384 bytes go out, the next block starts 5000 further on. `from` is the caller's
        // variable, so a later call resumes at the exact byte.
        for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(from + i);
        // Must not block, or a full tunnel would hang here instead of reaching the stall timeout.
        // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE that kills
        // the test program.
        const ssize_t w = ::send(fd, block, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            from += static_cast<std::uint64_t>(w);
            continue;
        }
        if (errno != EAGAIN || !wait_for(fd, POLLOUT, stall_ms)) return false;
    }
    return true;
}

// Reads to the end of the stream into a hash; the byte count.
std::uint64_t read_to_end(int fd, Sha256& hash) {
    std::uint64_t total = 0;
    char block[65536];
    for (;;) {
        // Silence for 20 seconds also ends the read; the short count then fails the caller's size
        // check.
        if (!wait_for(fd, POLLIN, 20000)) return total;
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return total;
        hash.add(std::string_view(block, static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
    }
}

TEST_F(ChainTest, ASlowReaderHoldsTheWriterBackAndNothingIsLost) {
    auto via = connect_jump();
    ASSERT_TRUE(via);
    Listener service;
    auto tunnel = testing::block_on(runtime.executor(), open_tunnel(*via, "127.0.0.1", service.port()));
    ASSERT_TRUE(tunnel.has_value()) << error_text(tunnel);
    // Borrowed: tunnel->fd still owns the descriptor and must outlive its use here.
    const int ours = tunnel->fd.get();
    core::UniqueFd theirs = service.accept();
    ASSERT_TRUE(theirs);

    // Nobody reads at the service: the writer must come to a stop well before
    // the whole stream is buffered somewhere on the way.
    constexpr std::uint64_t total = 128ull << 20;
    std::uint64_t written = 0;
    // False is the wanted result: one second without room means the writer was held back. Less
    // than half of the 128 MiB may have been taken by then.
    EXPECT_FALSE(write_pattern(ours, written, total, 1000));
    EXPECT_LT(written, 64ull << 20);

    // Hashes the whole pattern from byte 0, because the reader will also receive what was buffered
    // during the stall.
    Sha256 sent;
    for (std::uint64_t i = 0; i < total; i += 65536) {
        std::string block(65536, '\0');
        for (std::size_t j = 0; j < block.size(); ++j) block[j] = pattern_byte(i + j);
        sent.add(block);
    }
    Sha256 got;
    std::uint64_t got_size = 0;
    // Has to read while the main thread writes; with nobody draining the service end, the rest of
    // the stream could not fit. got_size and got are looked at after join(), so they need no lock.
    std::thread reader([&] { got_size = read_to_end(theirs.get(), got); });
    EXPECT_TRUE(write_pattern(ours, written, total, 20000));
    // Our end of the stream reaches the service as its end.
    ::shutdown(ours, SHUT_WR);
    reader.join();
    EXPECT_EQ(got_size, total);
    EXPECT_EQ(got.hex(), sent.hex());

    // The other way, and the service's close reaches us after its last byte.
    const std::string reply = "bye from the service";
    ASSERT_EQ(::send(theirs.get(), reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
    // Closed straight after the send, so the loop below checks that the reply is delivered before
    // the end of stream.
    theirs.reset();
    std::string back;
    char buffer[256];
    for (;;) {
        ASSERT_TRUE(wait_for(ours, POLLIN, 20000));
        const ssize_t n = ::recv(ours, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EAGAIN) continue;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        back.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, reply);
}

TEST_F(ChainTest, ARefusedTunnelNamesTheJumpAndTheTarget) {
    auto options = test::quick_shell();
    options.config.push_back("AllowTcpForwarding no");
    // Authorized like the shared jump, so login succeeds and the refusal comes from opening the
    // tunnel.
    test_peers::Sshd no_forwarding(options);
    no_forwarding.authorize(*keys / "id");
    struct Case {
        const char* name;
        std::uint16_t jump_port;
        std::uint16_t target_port;
    };
    // Both cases must give the same message. In the first the jump is willing but the target port
    // has no listener; in the second the target is up but the jump refuses.
    const Case cases[] = {
        {"nothing listens at the target", jump->port(), test_peers::free_port()},
        {"the jump forbids forwarding", no_forwarding.port(), target->port()},
    };
    for (const auto& c : cases) {
        auto via = client.connect(c.jump_port);
        ASSERT_TRUE(via.has_value()) << c.name << ": " << error_text(via);
        auto hop = client.connect(c.target_port, *via);
        EXPECT_THAT(error_text(hop), MatchesRegex(fmt::format(
                                         "jump host 127\\.0\\.0\\.1:{} would not open a tunnel to "
                                         "127\\.0\\.0\\.1:{} \\(.+\\) — check the jump's sshd allows TCP "
                                         "forwarding \\(`AllowTcpForwarding yes`\\) and that the target is "
                                         "reachable FROM the jump host\\.",
                                         c.jump_port, c.target_port)))
            << c.name;
        // The jump itself is unharmed.
        EXPECT_EQ(test::run(runtime, **via, "true").status, 0) << c.name;
    }
}

TEST_F(ChainTest, ClosingEitherEndOfATunnelClosesTheOther) {
    auto via = connect_jump();
    ASSERT_TRUE(via);
    // sshd serves a connection in child processes, so a count of zero means no session is left on
    // the target.
    auto serving = [] { return test_peers::descendants(target->pid()).size(); };
    // Polls up to 200 times at 50 ms, about 10 seconds, since processes end some time after the
    // socket closes. The last check decides the result.
    auto eventually = [](auto condition) {
        for (int i = 0; i < 200 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return condition();
    };

    // Our side goes: the target's session ends as well.
    {
        auto hop = client.connect(target->port(), via);
        ASSERT_TRUE(hop.has_value()) << error_text(hop);
        // Running a command first proves the session is really up, so the later count of zero
        // means it ended and not that it had yet to start.
        ASSERT_EQ(test::run(runtime, **hop, "true").status, 0);
        EXPECT_GT(serving(), 0u);
    }
    EXPECT_TRUE(eventually([&] { return serving() == 0; }));

    // The target's side goes: our hop sees a closed connection at once.
    auto hop = client.connect(target->port(), via);
    ASSERT_TRUE(hop.has_value()) << error_text(hop);
    // Kills the session processes and spares the listening sshd, which the suite still owns.
    for (const pid_t p : test_peers::descendants(target->pid())) ::kill(p, SIGKILL);
    EXPECT_TRUE(eventually([&] { return serving() == 0; }));
    const auto before = std::chrono::steady_clock::now();
    auto channel = testing::block_on(runtime.executor(), (*hop)->open_session_channel());
    EXPECT_THAT(error_text(channel), StartsWith("ssh error: channel_open_session: "));
    EXPECT_EQ(error_kind(channel), SshError::Kind::channel_open_failed);
    // The bound shows that the failure comes from the closed tunnel and not from a long timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The jump is still there for the next hop.
    EXPECT_EQ(test::run(runtime, *via, "true").status, 0);
}

class TunnelKeepaliveTest : public ChainTest {
protected:
    // Short intervals, so that probes go out and a silent peer is given up within the seconds
    // these tests take.
    TunnelKeepaliveTest() { client.use_keepalive({std::chrono::milliseconds(250), 3}); }
};

TEST_F(TunnelKeepaliveTest, AHopOverATunnelHearsTheAnswersToItsProbes) {
    auto via = connect_jump();
    ASSERT_TRUE(via);
    auto hop = client.connect(target->port(), via);
    ASSERT_TRUE(hop.has_value()) << error_text(hop);
    // Ten probe intervals with nothing else on the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The pause lasted far longer than the three intervals allowed for missed answers, so a hop
    // that did not hear them would be gone by now.
    EXPECT_EQ(test::run(runtime, **hop, "echo alive").out, "alive\n");
}

TEST_F(TunnelKeepaliveTest, WhenASilentJumpIsGivenUpItsHopFailsCleanly) {
    auto via = connect_jump();
    ASSERT_TRUE(via);
    auto hop = client.connect(target->port(), via);
    ASSERT_TRUE(hop.has_value()) << error_text(hop);
    test::ExecResult result;
    const auto start = std::chrono::steady_clock::now();
    // Runs on its own thread because it blocks until the command ends, while this thread freezes
    // the jump.
    std::thread command([&] { result = test::run(runtime, **hop, "sleep 20"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Kept in a variable so that exactly the stopped processes are continued later.
    const auto frozen = test_peers::descendants(jump->pid());
    // SIGSTOP leaves the sockets open, so nothing reports a close and the silence itself has to be
    // noticed.
    for (const pid_t p : frozen) ::kill(p, SIGSTOP);
    command.join();
    // Continued before the test ends, since a stopped process cannot act on an ordinary request to
    // terminate.
    for (const pid_t p : frozen) ::kill(p, SIGCONT);
    // The command's channel ends early, without an exit status.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result.status, -1);
}

}  // namespace
}  // namespace corvane::ssh
