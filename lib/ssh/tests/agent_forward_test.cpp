/*
 * Tests agent forwarding end to end: commands run on a real sshd reach a local ssh-agent through
 * the connection, and what they print is compared with local runs or fixed text. The sshd, the
 * agent and its ten keys are built once and shared by the suite, while each test has its own
 * runtime, client and pin file. Log lines are part of what is checked, so logging is set up before
 * anything else and LogCapture diverts standard error while a test needs it. The agent is found
 * through SSH_AUTH_SOCK in this process's environment, which the fixture sets before each test.
 */
#include "ssh/agent_forward.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/log.hpp"
#include "ssh/tests/remote.hpp"
#include "ssh/tests/support.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::ssh {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps what the engine logs while it lives: the process's log goes to
// standard error, which is sent to a file of its own meanwhile.
class LogCapture {
public:
    LogCapture() {
        // Text still buffered from before belongs to the old standard error, so it is flushed
        // before the descriptor is swapped.
        std::fflush(stderr);
        // mkstemp replaces the X's inside m_path itself, so text() and the destructor use the name
        // of the file that was really created.
        m_fd = ::mkstemp(m_path.data());
        // dup2 closes the old descriptor 2, so this copy is the only way back to it.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_fd, STDERR_FILENO);
    }
    ~LogCapture() {
        // Flushed before the swap back, or the last captured lines would come out on the real
        // standard error.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    // Reads through a stream of its own from the start of the file, so it can be called while
    // capturing goes on and returns everything logged so far.
    std::string text() {
        std::fflush(stderr);
        std::ifstream in(m_path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The engine's lines at the levels these tests read, on standard error.
    static void start_logging() {
        ::setenv("CORVANE_LOG", "warn,ssh::agent_forward=debug", 1);
        ::setenv("NO_COLOR", "1", 1);
        core::log::init(std::nullopt);
    }

private:
    std::string m_path = (fs::temp_directory_path() / "corvane-log-XXXXXX").string();
    int m_fd = -1;
    int m_saved = -1;
};

// One sshd and a local agent whose identity list is larger than one relay
// buffer, so a reply has to cross in several pieces.
class AgentForwardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LogCapture::start_logging();
        test_peers::secret_service();
        keys = new corvane::testing::TempDir();
        test_peers::make_key(*keys / "login", "ed25519");
        sshd = new test_peers::Sshd(test::quick_shell());
        sshd->authorize(*keys / "login");
        agent = new test_peers::SshAgent(*keys / "agent.sock");
        // Each comment is 1206 characters ("key 0 " and 1200 c's), so ten keys put 12,060 bytes of
        // comments alone into the agent's list.
        for (int i = 0; i < 10; ++i) {
            const fs::path key = *keys / ("forwarded" + std::to_string(i));
            const std::string comment = "key " + std::to_string(i) + " " + std::string(1200, 'c');
            if (test_peers::run(
                    {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", key.string()})
                    .status != 0)
                throw std::runtime_error("ssh-keygen failed");
            agent->add(key);
        }
    }
    static void TearDownTestSuite() {
        // The folder goes last because the agent's socket and the keys lie in it.
        delete agent;
        delete sshd;
        delete keys;
    }

    // Set again for each test, since one of them changes the variable. The ssh-add and script runs
    // on the local side read it too.
    AgentForwardTest() { ::setenv("SSH_AUTH_SOCK", agent->socket().c_str(), 1); }

    // A failure is recorded here with its error text and comes back as null, so callers assert on
    // the pointer before using it.
    std::shared_ptr<Connection> connect(bool forward_agent) {
        auto c = client.connect(sshd->port(), nullptr, forward_agent);
        EXPECT_TRUE(c.has_value()) << error_text(c);
        return c ? *c : nullptr;
    }

    // Runs `command` on the server on a channel that asks for agent forwarding.
    test::ExecResult run_forwarded(Connection& connection, std::string command) {
        test::Exec exec(std::move(command));
        exec.forward_agent = true;
        return test::run(runtime, connection, std::move(exec));
    }

    static inline corvane::testing::TempDir* keys = nullptr;
    static inline test_peers::Sshd* sshd = nullptr;
    static inline test_peers::SshAgent* agent = nullptr;

    rt::Runtime runtime{2, 4};
    corvane::testing::TempDir dir;
    // Built from runtime and dir, so it has to stay declared after them; it is also destroyed
    // before them.
    test::Client client{runtime, dir / "known_hosts.toml", *keys / "login"};
};

// The same three commands run locally and on the server, and their output must match byte for
// byte.
TEST_F(AgentForwardTest, RequestsAndRepliesCrossUnchanged) {
    const std::string local = test_peers::run({"ssh-add", "-L"}).out;
    // Guards the premise: a list that fitted into one buffer would cross in one piece and prove
    // nothing.
    ASSERT_GT(local.size(), agent_relay_buffer);
    // A sign request larger than a relay buffer. Ed25519 signatures are
    // deterministic, so the same signature from both sides means the agent
    // got the same bytes.
    const fs::path sign = dir / "sign.py";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before Python reads it. The script takes the first key from the list (type byte, 4-byte
    // count, 4-byte length, then the key from offset 9) and has 20000 bytes signed with it. The i
    // // 251 term keeps the data from repeating every 256 bytes, so lost or swapped pieces would
    // change the signature.
    std::ofstream(sign) << R"(import os, socket, struct
def string(b): return struct.pack(">I", len(b)) + b
def exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk: raise SystemExit("agent closed")
        out += chunk
    return out
def exchange(s, message):
    s.sendall(string(message))
    return exactly(s, struct.unpack(">I", exactly(s, 4))[0])
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["SSH_AUTH_SOCK"])
ids = exchange(s, b"\x0b")
size = struct.unpack(">I", ids[5:9])[0]
blob = ids[9:9 + size]
data = bytes((i * 7 + i // 251) & 0xff for i in range(20000))
print(exchange(s, b"\x0d" + string(blob) + string(data) + struct.pack(">I", 0)).hex())
)";
    const std::string signed_here = test_peers::run({"/usr/bin/python3", sign.string()}).out;
    ASSERT_THAT(signed_here, ::testing::StartsWith("0e"));  // a sign response

    // Declared before the connection and so destroyed after it: what is logged while the
    // connection goes down is still captured.
    LogCapture log;
    auto connection = connect(true);
    ASSERT_TRUE(connection);
    auto remote = run_forwarded(*connection, "ssh-add -L; ssh-add -l; /usr/bin/python3 " + sign.string());
    EXPECT_EQ(remote.error, "");
    EXPECT_EQ(remote.out, local + test_peers::run({"ssh-add", "-l"}).out + signed_here);
    EXPECT_EQ(remote.status, 0) << remote.err;
    // Each agent channel is relayed to its end: the request for the list is
    // 5 bytes and the list comes back whole.
    const std::string lines = log.text();
    // Five bytes are a 4-byte length and the request's type byte. The list needs at least five
    // digits, which the 12,060 bytes of comments already guarantee.
    EXPECT_THAT(lines,
                ContainsRegex(
                    "DEBUG ssh::agent_forward: agent-forward channel closed host=\"127\\.0\\.0\\.1\" port=" +
                    std::to_string(sshd->port()) + " from_remote=5 from_agent=[0-9]{5,}"));
    EXPECT_THAT(lines, Not(HasSubstr(" WARN ")));
}

TEST_F(AgentForwardTest, TheNinthChannelIsRefusedUntilOneOfTheEightEnds) {
    // Holds eight agent connections open on the server, each served; then
    // tries a ninth, lets one go and tries again.
    const fs::path script = dir / "nine.py";
    // A refusal does not show in dial(): the connection to the server's socket succeeds and is
    // then closed, so ask() counts an early end, or an error such as the 20 s timeout, as refused.
    // After one held connection is closed, the script retries up to 100 times, 0.1 s apart,
    // because the close has to travel to this side before the place is free.
    std::ofstream(script) << R"(import os, socket, struct, time
def ask(s):
    try:
        s.sendall(struct.pack(">IB", 1, 11))
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk: return False
            head += chunk
        want = struct.unpack(">I", head)[0]
        body = b""
        while len(body) < want:
            chunk = s.recv(want - len(body))
            if not chunk: return False
            body += chunk
        return body[0] == 12
    except OSError:
        return False
def dial():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(20)
    s.connect(os.environ["SSH_AUTH_SOCK"])
    return s
held = [dial() for _ in range(8)]
print("served", sum(ask(s) for s in held))
ninth = dial()
print("ninth", "served" if ask(ninth) else "refused")
ninth.close()
held.pop().close()
for _ in range(100):
    s = dial()
    if ask(s):
        print("after one ended: served")
        break
    s.close()
    time.sleep(0.1)
else:
    print("after one ended: refused")
)";
    LogCapture log;
    auto connection = connect(true);
    ASSERT_TRUE(connection);
    auto remote = run_forwarded(*connection, "/usr/bin/python3 " + script.string());
    EXPECT_EQ(remote.out, "served 8\nninth refused\nafter one ended: served\n") << remote.err;
    EXPECT_THAT(
        log.text(),
        HasSubstr(" WARN ssh::agent_forward: agent-forward channel flood: pump cap reached, rejecting "
                  "host=\"127.0.0.1\" "
                  "port=" +
                  std::to_string(sshd->port()) + " max=8\n"));
    // The connection itself is unharmed.
    EXPECT_EQ(test::run(runtime, *connection, "echo still here").out, "still here\n");
}

TEST_F(AgentForwardTest, ARefusedChannelLeavesTheConnectionWorking) {
    struct Case {
        const char* name;
        bool forward_agent;
        std::string auth_sock;  // empty: unset
        std::string warning;
    };
    // The first case has a reachable agent and fails on the setting alone; the other two allow
    // forwarding but have no agent to reach. The expected texts are matched as substrings and stop
    // where the rest of the line is left open.
    const Case cases[] = {
        {"forwarding is off for the device", false, agent->socket().string(),
         " WARN ssh::agent_forward: server attempted SSH agent forwarding while it is disabled for this "
         "device; "
         "rejecting host=\"127.0.0.1\""},
        {"no agent at SSH_AUTH_SOCK", true, (dir / "no-agent.sock").string(),
         " WARN ssh::agent_forward: agent forwarding: local agent unreachable; rejecting the server's "
         "channel "
         "host=\"127.0.0.1\" port=" +
             std::to_string(sshd->port()) +
             " error=\"backend 'ssh_agent' unavailable: could not connect to SSH agent via $SSH_AUTH_SOCK: "
             "Unable to connect to ssh-agent."},
        {"SSH_AUTH_SOCK unset", true, "",
         " WARN ssh::agent_forward: agent forwarding: local agent unreachable; rejecting the server's "
         "channel "
         "host=\"127.0.0.1\" port=" +
             std::to_string(sshd->port()) +
             " error=\"backend 'ssh_agent' unavailable: could not connect to SSH agent via $SSH_AUTH_SOCK: "
             "Environment variable `SSH_AUTH_SOCK` not found. "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto connection = connect(c.forward_agent);
        ASSERT_TRUE(connection) << c.name;
        // The variable changes only after the connection is up, which shows that the agent is
        // looked up when a channel arrives and not at connect time.
        if (c.auth_sock.empty())
            ::unsetenv("SSH_AUTH_SOCK");
        else
            ::setenv("SSH_AUTH_SOCK", c.auth_sock.c_str(), 1);
        // ssh-add exits with 1 when the agent fails its request and with 2 when it cannot reach an
        // agent. Status 1 therefore means the server did offer a socket and the channel behind it
        // was refused.
        auto remote = run_forwarded(*connection, "ssh-add -l; echo status $?");
        ::setenv("SSH_AUTH_SOCK", agent->socket().c_str(), 1);
        EXPECT_THAT(remote.out, HasSubstr("status 1")) << c.name << ": " << remote.err;
        EXPECT_THAT(log.text(), HasSubstr(c.warning)) << c.name;
        EXPECT_EQ(test::run(runtime, *connection, "echo still here").out, "still here\n") << c.name;
    }
}

TEST_F(AgentForwardTest, ARelayEndsWithItsConnection) {
    // A program on the server that keeps its agent connection open after one
    // answer and notes when the other side goes.
    const fs::path script = dir / "hold.py";
    const fs::path notes = dir / "hold.out";
    // "held" is written only after a whole answer (the 4-byte length and that many bytes) has
    // arrived, so the relay is known to work before it is cut. Line buffering makes each note
    // visible to the readers at once.
    std::ofstream(script) << R"(import os, socket, struct, sys
notes = open(sys.argv[1], "a", buffering=1)
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["SSH_AUTH_SOCK"])
s.sendall(struct.pack(">IB", 1, 11))
reply = b""
while len(reply) < 4 or len(reply) < 4 + struct.unpack(">I", reply[:4])[0]:
    chunk = s.recv(65536)
    if not chunk: break
    reply += chunk
notes.write("held\n")
s.settimeout(60)
try:
    notes.write("closed\n" if s.recv(1) == b"" else "data\n")
except socket.timeout:
    notes.write("still open\n")
)";
    auto read_notes = [&] { return test_peers::run({"cat", notes.string()}).out; };
    auto connection = connect(true);
    ASSERT_TRUE(connection);
    // setsid and the three redirections detach the script from the exec channel, so the command
    // can finish while the script lives on. The loop holds the command back until the script has
    // noted its answer.
    auto started =
        run_forwarded(*connection, "setsid /usr/bin/python3 " + script.string() + " " + notes.string() +
                                       " </dev/null >/dev/null 2>&1 & until grep -q held " + notes.string() +
                                       "; do sleep 0.1; done");
    ASSERT_EQ(started.status, 0) << started.err;
    // The exec channel has ended by now; the pause shows that the relay does not end with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(read_notes(), "held\n");

    connection.reset();
    // Polls for up to 10 s (100 times 100 ms), well within the script's own 60 s timeout, so a
    // relay left open shows as a missing "closed".
    for (int i = 0; i < 100 && read_notes() == "held\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_notes(), "held\nclosed\n");
}

}  // namespace
}  // namespace corvane::ssh
