/*
 * Runs connection attempts against real sshds and scripted servers and checks which credentials
 * log in, what the user is asked, what lands in the pin file and how failures are worded. Most
 * attempts go through SshdTest::connect(), which turns an Attempt into ConnectParams and serves
 * the two question channels from the test's Bridge while the attempt runs. The sshd, keys and
 * agent are shared by a suite, but the runtime, store and pin file are new for each test, so a
 * test starts with no host pinned. Derived fixtures add servers with weak algorithms, small groups
 * or scripted behaviour, or set a short keepalive.
 */
#include "ssh/connection.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "rt/rt.hpp"
#include "ssh/shell.hpp"
#include "ssh/tests/support.hpp"
#include "testing/block_on.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::ssh {
namespace {

namespace fs = std::filesystem;
namespace secret = core::inventory::secret;
using test::error_kind;
using test::error_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Answers the engine's questions the way a test says, and keeps what was asked.
struct Bridge {
    std::function<bool(const HostKeyConfirmRequest&)> host_key = [](const HostKeyConfirmRequest&) {
        return true;
    };
    // A KbiAnswers without a value stands for a user who cancels, so a test that expects questions
    // has to replace this.
    std::function<KbiAnswers(const KbiPromptRequest&)> kbi = [](const KbiPromptRequest&) {
        return KbiAnswers{};
    };
    // Guards the two lists while the serving tasks append to them from the runtime's threads.
    std::mutex mutex;
    std::vector<HostKeyConfirmRequest> host_key_asked;  // without their reply senders
    std::vector<KbiPromptRequest> kbi_asked;
};

// Port 0 stands for the suite's own sshd; connect() fills in the real one. Tests name only the
// fields that differ from these defaults.
struct Attempt {
    std::string user = "root";
    std::uint16_t port = 0;
    bool allow_weak_crypto = false;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

// One sshd, keys of each kind, the keyring and an agent, shared by the suite;
// each test gets its own pin file.
class SshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_peers::secret_service();
        keys = new corvane::testing::TempDir();
        sshd = new test_peers::Sshd();
        test_peers::make_key(*keys / "ed25519", "ed25519");
        test_peers::make_key(*keys / "rsa", "rsa");
        test_peers::make_key(*keys / "protected", "ed25519", "hunter2");
        test_peers::make_key(*keys / "agent_rsa", "rsa");
        test_peers::make_key(*keys / "stranger", "ed25519");
        // "stranger" is left out on purpose: it is a valid key that the server does not know, for
        // the tests of refused logins.
        for (const char* k : {"ed25519", "rsa", "protected", "agent_rsa"}) sshd->authorize(*keys / k);
        agent = new test_peers::SshAgent(*keys / "agent.sock");
        // The agent holds two keys of different types, so a login through it has to pick the one
        // whose fingerprint was asked for.
        agent->add(*keys / "agent_rsa");
        agent->add(*keys / "ed25519");
        ::setenv("SSH_AUTH_SOCK", agent->socket().c_str(), 1);
        ::setenv("CORVANE_TEST_SSH_PASSWORD", sshd->password().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete agent;
        delete sshd;
        delete keys;
    }

    SshdTest() {
        registry = auth::SecretRegistry::create(std::make_shared<auth::KeyringBackend>(),
                                                std::make_shared<auth::OpBackend>(std::nullopt),
                                                std::make_shared<auth::SshAgentBackend>());
        // The cfg folder does not exist yet. Opening must work all the same, and tests rely on the
        // file staying absent until a pin is written.
        store = open_store(pins);
    }

    std::shared_ptr<HostKeyStore> open_store(const fs::path& path) {
        auto opened = testing::block_on(runtime.executor(), HostKeyStore::open(path));
        EXPECT_TRUE(opened.has_value());
        return opened ? *opened : nullptr;
    }

    // Runs one whole attempt and blocks until it has succeeded or failed. Questions are answered
    // by two tasks on the same runtime, which is why the attempt can wait for an answer while this
    // thread is blocked.
    std::expected<std::shared_ptr<Connection>, SshError> connect(auth::SecretRef secret, Attempt a = {}) {
        if (a.port == 0) a.port = sshd->port();
        auto [tofu_tx, tofu_rx] = rt::Mpsc<HostKeyConfirmRequest>::channel(4);
        auto [kbi_tx, kbi_rx] = rt::Mpsc<KbiPromptRequest>::channel(4);
        // The lambdas capture nothing: a coroutine keeps its parameters in its own frame, while
        // captures would stay behind in the lambda object, which is gone once connect() returns.
        auto serve_tofu = [](rt::Mpsc<HostKeyConfirmRequest>::Receiver rx,
                             Bridge* b) -> asio::awaitable<void> {
            while (auto r = co_await rx.recv()) {
                const bool answer = b->host_key(*r);
                // The reply sender is taken out first because the request itself is moved into the
                // list. The request is recorded before the answer is sent, so a test that counts
                // questions after connect() finds each answered one there.
                auto reply = std::move(r->reply);
                {
                    std::lock_guard lock(b->mutex);
                    b->host_key_asked.push_back(std::move(*r));
                }
                (void)reply.send(answer);
            }
        };
        auto serve_kbi = [](rt::Mpsc<KbiPromptRequest>::Receiver rx, Bridge* b) -> asio::awaitable<void> {
            while (auto r = co_await rx.recv()) {
                auto answer = b->kbi(*r);
                auto reply = std::move(r->reply);
                {
                    std::lock_guard lock(b->mutex);
                    b->kbi_asked.push_back(std::move(*r));
                }
                (void)reply.send(std::move(answer));
            }
        };
        auto t1 = rt::spawn(runtime.executor(), serve_tofu(std::move(tofu_rx), &bridge));
        auto t2 = rt::spawn(runtime.executor(), serve_kbi(std::move(kbi_rx), &bridge));
        // The values are matched to the members by position, so they must follow the order in
        // ConnectParams. The keepalive is read at this point: a test that wants another one sets
        // it before calling connect().
        ConnectParams params{"127.0.0.1",
                             a.user,
                             std::move(secret),
                             registry,
                             store,
                             std::move(tofu_tx),
                             std::move(kbi_tx),
                             nullptr,
                             a.port,
                             a.allow_weak_crypto,
                             false,
                             a.timeout,
                             keepalive};
        auto result = testing::block_on(runtime.executor(), Connection::connect(std::move(params)));
        // Questions come only while an attempt runs, so both tasks are stopped whether it
        // succeeded or not.
        t1.abort();
        t2.abort();
        return result;
    }

    // Opens one session channel on the connection, through its actor.
    bool opens_a_channel(const std::shared_ptr<Connection>& c) {
        auto channel = testing::block_on(runtime.executor(), c->open_session_channel());
        EXPECT_TRUE(channel.has_value()) << error_text(channel);
        // Two things can be missing: the result may be an error, or the handle in it may hold no
        // channel.
        return channel.has_value() && (*channel)->get() != nullptr;
    }

    // A missing file reads as empty text.
    std::string pin_file() {
        return fs::exists(pins) ? test_peers::run({"cat", pins.string()}).out : std::string();
    }

    static inline corvane::testing::TempDir* keys = nullptr;
    static inline test_peers::Sshd* sshd = nullptr;
    static inline test_peers::SshAgent* agent = nullptr;

    // Declared first and so destroyed last, after the registry and the store that were used on its
    // executor.
    rt::Runtime runtime{2, 4};
    corvane::testing::TempDir dir;
    fs::path pins = dir / "cfg" / "known_hosts.toml";
    std::shared_ptr<auth::SecretRegistry> registry;
    std::shared_ptr<HostKeyStore> store;
    // The keepalive of the connections connect() makes.
    Keepalive keepalive;
    Bridge bridge;
};

// One connection per credential kind, all to the same server and with the same store. Opening a
// channel afterwards shows that the login is usable and not just reported.
TEST_F(SshdTest, EveryCredentialKindLogsIn) {
    // The protected key's case fetches its passphrase from the keyring, so it has to be enrolled
    // before the loop.
    ASSERT_TRUE(testing::block_on(runtime.executor(), registry->enroll(secret::Keyring{"ssh-test-passphrase"},
                                                                       core::SecretString("hunter2")))
                    .has_value());
    struct Case {
        const char* name;
        auth::SecretRef secret;
    };
    const Case cases[] = {
        {"ed25519 key", secret::SshKey(*keys / "ed25519")},
        {"RSA key", secret::SshKey(*keys / "rsa")},
        {"passphrase-protected key",
         secret::SshKey(*keys / "protected", secret::Keyring{"ssh-test-passphrase"})},
        {"password", secret::Env{"CORVANE_TEST_SSH_PASSWORD"}},
        {"agent RSA key", secret::SshAgent{test_peers::key_fingerprint(*keys / "agent_rsa")}},
        {"agent ed25519 key", secret::SshAgent{test_peers::key_fingerprint(*keys / "ed25519")}},
    };
    for (const auto& c : cases) {
        auto connection = connect(c.secret);
        ASSERT_TRUE(connection.has_value()) << c.name << ": " << error_text(connection);
        EXPECT_TRUE(opens_a_channel(*connection)) << c.name;
    }
    // Only the first connection was asked about the new host key.
    EXPECT_EQ(bridge.host_key_asked.size(), 1u);
}

TEST_F(SshdTest, EveryKindOfPuttyKeySignsIn) {
    ::setenv("CORVANE_TEST_PPK_PASSPHRASE", "ppk pass", 1);
    // Five kinds, two file versions, and locked or plain make 20 keys. ed25519 has one fixed size,
    // hence 0 bits.
    const struct {
        const char* type;
        int bits;
    } kinds[] = {{"rsa", 2048}, {"ecdsa", 256}, {"ecdsa", 384}, {"ecdsa", 521}, {"ed25519", 0}};
    std::vector<auth::SecretRef> secrets;
    for (const auto& kind : kinds)
        for (int version : {2, 3})
            for (bool locked : {false, true}) {
                // The names tell the cases apart in failure messages, for example
                // "ecdsa384-v3-locked.ppk".
                const fs::path key =
                    test_peers::make_ppk(dir / fmt::format("{}{}-v{}-{}.ppk", kind.type, kind.bits, version,
                                                           locked ? "locked" : "plain"),
                                         kind.type, version, locked ? "ppk pass" : "", kind.bits);
                sshd->authorize(key);
                secrets.push_back(locked ? secret::SshKey(key, secret::Env{"CORVANE_TEST_PPK_PASSPHRASE"})
                                         : secret::SshKey(key));
            }
    for (auto& s : secrets) {
        // The name is read first because the next line moves the secret away.
        const std::string name = std::get<secret::SshKey>(s.value()).path.filename().string();
        auto connection = connect(std::move(s));
        ASSERT_TRUE(connection.has_value()) << name << ": " << error_text(connection);
        EXPECT_TRUE(opens_a_channel(*connection)) << name;
    }
}

TEST_F(SshdTest, WrongCredentialsAreRefusedWithTheServersRemainingMethods) {
    ::setenv("CORVANE_TEST_WRONG_PASSWORD", "wrong", 1);
    EXPECT_EQ(error_text(connect(secret::Env{"CORVANE_TEST_WRONG_PASSWORD"})),
              "The password for root@127.0.0.1 was refused");
    EXPECT_EQ(error_text(connect(secret::SshKey(*keys / "stranger"))),
              "authentication failed for user 'root': server rejected the credential. Remaining methods: "
              "[Password, PublicKey], partial_success=false");
    // No x.age is ever created: the message is about the kind of credential, not about a missing
    // file.
    EXPECT_EQ(
        error_text(connect(secret::EncryptedFile{dir / "x.age"})),
        "authentication failed for user 'root': the EncryptedFile backend lands in a later phase; use an "
        "ssh_key file, the SSH agent (1Password works), or a password backend (keyring, op, env) for now.");
}

TEST_F(SshdTest, ANewHostKeyIsAskedAboutAndPinnedAfterAuthentication) {
    auto connection = connect(secret::SshKey(*keys / "ed25519"));
    ASSERT_TRUE(connection.has_value()) << error_text(connection);
    ASSERT_EQ(bridge.host_key_asked.size(), 1u);
    const auto& asked = bridge.host_key_asked[0];
    EXPECT_EQ(asked.host, "127.0.0.1");
    EXPECT_EQ(asked.port, sshd->port());
    EXPECT_EQ(asked.fingerprint, sshd->host_fingerprint());
    EXPECT_EQ(asked.algorithm, "ssh-ed25519");
    EXPECT_FALSE(asked.previous_fingerprint.has_value());

    // Everything up to the time stamp is known and compared exactly; only the rest, a UTC time
    // with optional fractions, needs a pattern.
    const std::string expected_head =
        std::string(known_hosts_header) + "version = 1\n\n[[host]]\nhost = \"127.0.0.1\"\n" +
        "port = " + std::to_string(sshd->port()) + "\nfingerprint = \"" + sshd->host_fingerprint() +
        "\"\nalgorithm = \"ssh-ed25519\"\nfirst_seen = \"";
    const std::string file = pin_file();
    ASSERT_THAT(file, StartsWith(expected_head));
    EXPECT_TRUE(std::regex_match(file.substr(expected_head.size()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"\n)")))
        << file;
    // The comparison above uses the same constant as the code that writes the file, so it would
    // not notice an edited header. The fixed size catches an edit that changes its length.
    EXPECT_EQ(known_hosts_header.size(), 524u);

    // Known now: nothing is asked and nothing is written.
    const auto before = fs::last_write_time(pins);
    ASSERT_TRUE(connect(secret::SshKey(*keys / "ed25519")).has_value());
    EXPECT_EQ(bridge.host_key_asked.size(), 1u);
    EXPECT_EQ(fs::last_write_time(pins), before);
}

// Both halves of the rule for pinning: a "no" from the user prevents it, and so does a "yes"
// followed by a failed login.
TEST_F(SshdTest, ADeclinedOrUnauthenticatedKeyIsNotPinned) {
    bridge.host_key = [](const HostKeyConfirmRequest&) { return false; };
    EXPECT_EQ(error_text(connect(secret::SshKey(*keys / "ed25519"))),
              "user declined to trust the host key for 127.0.0.1:" + std::to_string(sshd->port()));
    EXPECT_FALSE(fs::exists(pins));

    bridge.host_key = [](const HostKeyConfirmRequest&) { return true; };
    EXPECT_THAT(error_text(connect(secret::SshKey(*keys / "stranger"))),
                HasSubstr("server rejected the credential"));
    EXPECT_FALSE(fs::exists(pins));
    // One question per attempt: the "yes" of an attempt that fails to log in is forgotten with it,
    // just as nothing is kept from the "no".
    EXPECT_EQ(bridge.host_key_asked.size(), 2u);
}

// Builds the parameters by hand because connect() would serve the question channels, and here
// nobody may be listening.
TEST_F(SshdTest, AClosedQuestionChannelFailsTheAttempt) {
    auto [tofu_tx, tofu_rx] = rt::Mpsc<HostKeyConfirmRequest>::channel(1);
    auto [kbi_tx, kbi_rx] = rt::Mpsc<KbiPromptRequest>::channel(1);
    // Closed before the attempt starts, so the question cannot even be delivered. That must fail
    // the attempt with a kind of its own, not pass as consent.
    tofu_rx.close();
    ConnectParams params{"127.0.0.1",
                         "root",
                         secret::SshKey(*keys / "ed25519"),
                         registry,
                         store,
                         std::move(tofu_tx),
                         std::move(kbi_tx),
                         nullptr,
                         sshd->port(),
                         false,
                         false,
                         std::nullopt,
                         Keepalive{}};
    const auto refused = testing::block_on(runtime.executor(), Connection::connect(std::move(params)));
    EXPECT_EQ(error_text(refused), "ssh error: host-key confirm channel closed before request was delivered");
    EXPECT_EQ(error_kind(refused), SshError::Kind::host_key_unanswered);
}

TEST_F(SshdTest, AClosedPortIsANetworkError) {
    // A port that nothing listens on, so the refusal comes from the TCP stack before any SSH is
    // spoken.
    const auto port = test_peers::free_port();
    EXPECT_EQ(error_text(connect(secret::SshKey(*keys / "ed25519"), {.port = port})),
              "network error connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(SshdTest, AnAbandonedAttemptPinsNothing) {
    // The question stays open until the caller has given up on the attempt.
    auto [tofu_tx, tofu_rx] = rt::Mpsc<HostKeyConfirmRequest>::channel(1);
    auto [kbi_tx, kbi_rx] = rt::Mpsc<KbiPromptRequest>::channel(1);
    ConnectParams params{"127.0.0.1",
                         "root",
                         secret::SshKey(*keys / "ed25519"),
                         registry,
                         store,
                         std::move(tofu_tx),
                         std::move(kbi_tx),
                         nullptr,
                         sshd->port(),
                         false,
                         false,
                         std::nullopt,
                         Keepalive{}};
    // Spawned rather than awaited, because the test has to act while the attempt is waiting for
    // its answer.
    auto attempt = rt::spawn(runtime.executor(), Connection::connect(std::move(params)));
    // Receiving the question proves that the attempt has got as far as the host key; aborting it
    // earlier would test nothing about pins.
    auto request = testing::block_on(runtime.executor(), tofu_rx.recv());
    ASSERT_TRUE(request.has_value());
    attempt.abort();
    auto joined = testing::block_on(runtime.executor(), attempt.join());
    // An aborted task joins without a value, so the attempt is known to be over before the late
    // "yes" is sent.
    EXPECT_FALSE(joined.has_value());
    (void)request->reply.send(true);
    // Leaves time for a wrongly surviving attempt to write its pin before the file is looked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(pins));
}

TEST_F(SshdTest, AChangedHostKeyIsRefusedWhenTheUserSaysNo) {
    ASSERT_TRUE(connect(secret::SshKey(*keys / "ed25519")).has_value());
    // Read before rekey(), after which host_fingerprint() gives the new key's value.
    const std::string old_fp = sshd->host_fingerprint();
    const std::string pinned = pin_file();
    sshd->rekey();
    bridge.host_key = [](const HostKeyConfirmRequest&) { return false; };
    EXPECT_EQ(error_text(connect(secret::SshKey(*keys / "ed25519"))),
              "host key for 127.0.0.1:" + std::to_string(sshd->port()) +
                  " changed since last connect — expected " + old_fp + ", got " + sshd->host_fingerprint() +
                  ". If the change is legitimate (device re-imaged or re-keyed), reconnect and approve the "
                  "replacement in the warning dialog. Pins are stored in " +
                  pins.string() + ".");
    // The first question was about an unknown host and had no previous fingerprint; the second
    // names the old one, which is how a changed key is told from a new one.
    ASSERT_EQ(bridge.host_key_asked.size(), 2u);
    EXPECT_EQ(bridge.host_key_asked[1].previous_fingerprint, old_fp);
    // A refused replacement leaves the file exactly as it was, so the old key stays the trusted
    // one.
    EXPECT_EQ(pin_file(), pinned);

    // Accepted: the pin is replaced in place.
    bridge.host_key = [](const HostKeyConfirmRequest&) { return true; };
    ASSERT_TRUE(connect(secret::SshKey(*keys / "ed25519")).has_value());
    EXPECT_THAT(pin_file(), HasSubstr(sshd->host_fingerprint()));
    EXPECT_THAT(pin_file(), ::testing::Not(HasSubstr(old_fp)));
}

TEST_F(SshdTest, AFailedPinWriteFailsTheConnectionAndIsNotTrusted) {
    // The pin file's folder turns out to be a file: the write cannot succeed.
    store = open_store(dir / "blocker" / "known_hosts.toml");
    std::ofstream(dir / "blocker") << "x";
    // The credential is good and the user agrees: the failed write alone turns the attempt into an
    // error.
    EXPECT_THAT(error_text(connect(secret::SshKey(*keys / "ed25519"))),
                StartsWith("known_hosts I/O at " + (dir / "blocker").string() + ": mkdir: "));
    // Not trusted in memory: the next attempt asks again.
    (void)connect(secret::SshKey(*keys / "ed25519"));
    EXPECT_EQ(bridge.host_key_asked.size(), 2u);
}

class LegacySshdTest : public SshdTest {
protected:
    static void SetUpTestSuite() {
        // These static functions hide the base's instead of overriding them, and GoogleTest calls
        // just the most derived one, so the base's setup and teardown have to be called by hand.
        // The keys used below come from it.
        SshdTest::SetUpTestSuite();
        // Restricts the server to old algorithms in each category, so an attempt without consent
        // finds nothing in common. The last option lets RSA user keys sign with SHA-1 as well.
        legacy = new test_peers::Sshd(
            {.host_key_type = "rsa",
             .config = {"KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa",
                        "Ciphers aes128-cbc", "MACs hmac-sha1", "PubkeyAcceptedAlgorithms +ssh-rsa"}});
        legacy->authorize(*keys / "ed25519");
    }
    static void TearDownTestSuite() {
        delete legacy;
        SshdTest::TearDownTestSuite();
    }
    static inline test_peers::Sshd* legacy = nullptr;
};

TEST_F(LegacySshdTest, WeakCryptoNeedsConsent) {
    // The refusal is checked in parts as well as in full, since the kind, the category and the
    // server's list can each be read on their own.
    auto refused = connect(secret::SshKey(*keys / "ed25519"), {.port = legacy->port()});
    ASSERT_FALSE(refused.has_value());
    const SshError& e = refused.error();
    ASSERT_EQ(e.kind(), SshError::Kind::weak_crypto) << e.message();
    EXPECT_EQ(e.algorithm_kind(), "Kex");
    ASSERT_FALSE(e.offered().empty());
    EXPECT_EQ(e.offered()[0], "diffie-hellman-group14-sha1");
    EXPECT_THAT(e.detail(), StartsWith("no common Kex: ours=[\"curve25519-sha256\", "));
    EXPECT_THAT(e.detail(), HasSubstr(", theirs=[\"diffie-hellman-group14-sha1\""));
    EXPECT_EQ(e.message(),
              "server at 127.0.0.1:" + std::to_string(legacy->port()) +
                  " only offered weak crypto: " + e.detail() +
                  ". Corvane requires modern SSH ciphers; opt in via the warning dialog (this device "
                  "only), upgrade firmware, or use a jumphost.");
    // Negotiation fails before the server shows its host key, so there is nothing yet to ask the
    // user about.
    EXPECT_TRUE(bridge.host_key_asked.empty());

    auto consented =
        connect(secret::SshKey(*keys / "ed25519"), {.port = legacy->port(), .allow_weak_crypto = true});
    ASSERT_TRUE(consented.has_value()) << error_text(consented);
    // Still one question in total, and it comes from the consented attempt: accepting weak
    // algorithms does not replace confirming the host key.
    ASSERT_EQ(bridge.host_key_asked.size(), 1u);
    EXPECT_EQ(bridge.host_key_asked[0].algorithm, "ssh-rsa");
    EXPECT_TRUE(opens_a_channel(*consented));
}

// An sshd whose only key exchange is group exchange, with only 2048-bit groups
// in its moduli file.
class SmallGroupSshdTest : public SshdTest {
protected:
    static void SetUpTestSuite() {
        SshdTest::SetUpTestSuite();
        moduli_dir = new corvane::testing::TempDir();
        std::ifstream system_moduli("/etc/ssh/moduli");
        std::ofstream moduli(*moduli_dir / "moduli");
        std::string line;
        int groups = 0;
        while (std::getline(system_moduli, line)) {
            // Fields: time type tests tries size-in-bits-minus-one generator modulus.
            std::istringstream fields(line);
            std::string time, type, tests, tries, size;
            // The file stores the size less one, so 2047 selects the 2048-bit groups. Header and
            // comment lines do not have that number in fifth place and are passed over.
            if (fields >> time >> type >> tests >> tries >> size && size == "2047") {
                moduli << line << "\n";
                ++groups;
            }
        }
        // With an empty moduli file the tests would say nothing about small groups, so the suite
        // stops here.
        ASSERT_GT(groups, 0) << "no 2048-bit group in /etc/ssh/moduli";
        small = new test_peers::Sshd({.config = {"KexAlgorithms diffie-hellman-group-exchange-sha256",
                                                 "ModuliFile " + (*moduli_dir / "moduli").string()}});
        small->authorize(*keys / "ed25519");
    }
    static void TearDownTestSuite() {
        delete small;
        delete moduli_dir;
        SshdTest::TearDownTestSuite();
    }
    static inline corvane::testing::TempDir* moduli_dir = nullptr;
    static inline test_peers::Sshd* small = nullptr;
};

TEST_F(SmallGroupSshdTest, TheModernSetTakesNoGroupBelowItsMinimum) {
    // libssh accepts groups from 2048 bits, below the modern set's 3072: the
    // modern set leaves group exchange out rather than take a 2048-bit group.
    auto refused = connect(secret::SshKey(*keys / "ed25519"), {.port = small->port()});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SshError::Kind::weak_crypto) << refused.error().message();
    EXPECT_EQ(refused.error().algorithm_kind(), "Kex");
    // The server's offer does contain group exchange. Together with the check below, this shows
    // that our own list is what lacks it.
    EXPECT_THAT(refused.error().offered(), ::testing::Contains("diffie-hellman-group-exchange-sha256"));
    // What we offered, before the server's list.
    const std::string& detail = refused.error().detail();
    // The detail lists our algorithms first and the server's after ", theirs="; without the cut,
    // the server's entry would make the check fail.
    EXPECT_THAT(detail.substr(0, detail.find(", theirs=")), ::testing::Not(HasSubstr("group-exchange")));

    // The legacy set's minimum is 2048 bits: the group is taken.
    auto legacy =
        connect(secret::SshKey(*keys / "ed25519"), {.port = small->port(), .allow_weak_crypto = true});
    ASSERT_TRUE(legacy.has_value()) << error_text(legacy);
    EXPECT_TRUE(opens_a_channel(*legacy));
}

// Checks the rule behind the previous test without a server: group exchange is in the list only
// for the set whose size bounds can be kept. The last expectation also fixes the order, which in
// SSH states the client's preference.
TEST(GroupExchangeSizes, OnlyASetWhoseBoundsTheLibraryHoldsOffersGroupExchange) {
    EXPECT_FALSE(group_exchange_held(client_config().group_exchange));
    EXPECT_TRUE(group_exchange_held(legacy_client_config().group_exchange));
    EXPECT_THAT(library_kex_list(client_config()), ::testing::Not(HasSubstr("group-exchange")));
    EXPECT_THAT(library_kex_list(legacy_client_config()),
                HasSubstr("diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256,"
                          "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,"
                          "diffie-hellman-group-exchange-sha1"));
}

class ScriptedServerTest : public SshdTest {
protected:
    std::expected<std::shared_ptr<Connection>, SshError> connect_to(const test_peers::ScriptedSshd& server,
                                                                    auth::SecretRef secret) {
        return connect(std::move(secret), {.user = "neteng", .port = server.port()});
    }
    // Gives one answer per prompt, "a0", "a1" and so on, so the count fits whatever the server
    // asks.
    static KbiAnswers numbered(const KbiPromptRequest& r) {
        std::vector<core::SecretString> out;
        for (std::size_t i = 0; i < r.prompts.size(); ++i) out.emplace_back("a" + std::to_string(i));
        return out;
    }
};

// The arguments after "kbi" are the number of rounds and of prompts in each, so the two servers
// lie on either side of the limit of 8.
TEST_F(ScriptedServerTest, EightPromptsPassAndNineAreRefused) {
    bridge.kbi = numbered;
    test_peers::ScriptedSshd eight({"kbi", "1", "8"});
    auto ok = connect_to(eight, secret::Prompt{});
    ASSERT_TRUE(ok.has_value()) << error_text(ok);
    ASSERT_EQ(bridge.kbi_asked.size(), 1u);
    const auto& round = bridge.kbi_asked[0];
    EXPECT_EQ(round.username, "neteng");
    EXPECT_EQ(round.name, "round 1");
    EXPECT_EQ(round.instruction, "answer\tthem\n");  // the carriage return is dropped
    ASSERT_EQ(round.prompts.size(), 8u);
    // The prompts are numbered from zero, so the second one is "Field 1: ".
    EXPECT_EQ(round.prompts[1], (KbiPrompt{"Field 1: ", true}));

    test_peers::ScriptedSshd nine({"kbi", "1", "9"});
    EXPECT_EQ(error_text(connect_to(nine, secret::Prompt{})),
              "authentication failed for user 'neteng': server asked for 9 fields in one interactive round "
              "(max 8)");
}

// Sixteen rounds are still allowed. The endless server goes past that, and the error shows that
// the client gives up by itself instead of waiting for a verdict.
TEST_F(ScriptedServerTest, TheRoundLimitHolds) {
    bridge.kbi = numbered;
    test_peers::ScriptedSshd sixteen({"kbi", "16", "1"});
    auto ok = connect_to(sixteen, secret::Prompt{});
    EXPECT_TRUE(ok.has_value()) << error_text(ok);
    EXPECT_EQ(bridge.kbi_asked.size(), 16u);

    test_peers::ScriptedSshd forever({"kbi", "forever", "1"});
    EXPECT_EQ(error_text(connect_to(forever, secret::Prompt{})),
              "authentication failed for user 'neteng': server issued more than 16 interactive auth rounds "
              "without a "
              "verdict");
}

TEST_F(ScriptedServerTest, AnswersThatDoNotFitAreRefused) {
    test_peers::ScriptedSshd two({"kbi", "1", "2"});
    // One answer to two prompts: the mismatch must be reported rather than padded or sent short.
    bridge.kbi = [](const KbiPromptRequest&) {
        std::vector<core::SecretString> one;
        one.emplace_back("a0");
        return KbiAnswers(std::move(one));
    };
    EXPECT_EQ(error_text(connect_to(two, secret::Prompt{})),
              "authentication failed for user 'neteng': interactive auth expected 2 answer(s) but got 1");
    // An empty result is a different failure from a wrong count and is worded as a cancellation.
    bridge.kbi = [](const KbiPromptRequest&) { return KbiAnswers{}; };
    EXPECT_EQ(error_text(connect_to(two, secret::Prompt{})),
              "authentication failed for user 'neteng': interactive authentication was cancelled");
}

TEST_F(ScriptedServerTest, ThePasswordAnswersOnlyPasswordPrompts) {
    ::setenv("CORVANE_TEST_KBI_PASSWORD", "pw-1", 1);
    // The second argument is the answer the server expects and the third its prompt. The stored
    // password fits here, so the user must not be asked.
    test_peers::ScriptedSshd password_prompt({"fallback", "pw-1", "Password: "});
    auto ok = connect_to(password_prompt, secret::Env{"CORVANE_TEST_KBI_PASSWORD"});
    EXPECT_TRUE(ok.has_value()) << error_text(ok);
    EXPECT_TRUE(bridge.kbi_asked.empty());

    // A prompt that asks for something else goes to the user.
    test_peers::ScriptedSshd token_prompt({"fallback", "123456", "Verification code: "});
    bridge.kbi = [](const KbiPromptRequest&) {
        std::vector<core::SecretString> answers;
        answers.emplace_back("123456");
        return KbiAnswers(std::move(answers));
    };
    ok = connect_to(token_prompt, secret::Env{"CORVANE_TEST_KBI_PASSWORD"});
    EXPECT_TRUE(ok.has_value()) << error_text(ok);
    ASSERT_EQ(bridge.kbi_asked.size(), 1u);
    EXPECT_EQ(bridge.kbi_asked[0].prompts[0].text, "Verification code: ");
}

TEST_F(ScriptedServerTest, ADisconnectDuringTheHandshakeIsQuotedCleanAndCut) {
    // The backslash sequences are passed as text and turned into bytes by the server. Of the
    // message, the escape byte is dropped, leaving "[1m" and 300 x's, 303 characters.
    const std::string long_text = "\\x1b[1m" + std::string(300, 'x');
    test_peers::ScriptedSshd server({"disconnect", "2", long_text});
    // The quote is cut at 160 characters: the 3 of "[1m" and 157 x's.
    const std::string kept = "[1m" + std::string(157, 'x');
    EXPECT_EQ(
        error_text(connect_to(server, secret::Prompt{})),
        "ssh handshake with 127.0.0.1:" + std::to_string(server.port()) +
            " was interrupted before algorithm negotiation completed (server sent SSH disconnect "
            "(ProtocolError): \"" +
            kept +
            "\") — the device would not complete the handshake even with Corvane's legacy algorithms "
            "allowed. It may require algorithms Corvane does not support, or a firewall/ACL may be dropping "
            "the connection. Check the device's SSH settings and firmware.");

    // A bell and the two bytes of an accented letter: nothing of it is left after cleaning, so the
    // text says there was no message instead of quoting an empty one.
    test_peers::ScriptedSshd silent({"disconnect", "11", "\\x07\\xc3\\xa9"});
    EXPECT_THAT(error_text(connect_to(silent, secret::Prompt{})),
                HasSubstr("(server sent SSH disconnect (ByApplication) with no message)"));
}

TEST_F(ScriptedServerTest, WhatSendsNoSshBannerIsNoSshServer) {
    const struct {
        const char* name;
        std::vector<std::string> scenario;
    } cases[] = {
        {"silent until the deadline", {"silent", "forever"}},
        {"silent, then closed", {"silent", "1"}},
        {"something else than SSH answering", {"garbage", "HTTP/1.1 400 Bad Request"}},
    };
    for (const auto& c : cases) {
        test_peers::ScriptedSshd server(c.scenario);
        // The server that stays silent for good is ended only by the timeout, so 4 s replaces the
        // default of 30 s.
        auto result = connect(secret::Prompt{}, {.user = "neteng", .port = server.port(), .timeout = 4s});
        EXPECT_EQ(error_text(result), "no SSH server answered at 127.0.0.1:" + std::to_string(server.port()))
            << c.name;
        // Not a question of algorithms: nothing the weak-crypto consent could cure.
        if (!result) {
            EXPECT_EQ(result.error().kind(), SshError::Kind::no_ssh_server) << c.name;
        }
        EXPECT_TRUE(bridge.host_key_asked.empty()) << c.name;
    }
}

TEST_F(ScriptedServerTest, AnRsaKeyWithoutServerSigAlgsNeedsTheLegacySignature) {
    test_peers::ScriptedSshd server({"rsa-no-sig-algs"});
    auto refused = connect_to(server, secret::SshKey(*keys / "rsa"));
    ASSERT_FALSE(refused.has_value());
    // Not reported as a rejected credential: the key itself may be fine, and the separate kind
    // lets a caller offer the consent that is tried below.
    EXPECT_EQ(refused.error().kind(), SshError::Kind::legacy_rsa_required);
    EXPECT_EQ(refused.error().message(), "device 127.0.0.1:" + std::to_string(server.port()) +
                                             " requires the legacy SHA-1 ssh-rsa key signature for user "
                                             "'neteng' (it advertised no rsa-sha2 support)");
    // Other key types do not depend on it.
    auto ed25519 = connect_to(server, secret::SshKey(*keys / "ed25519"));
    EXPECT_TRUE(ed25519.has_value()) << error_text(ed25519);
    // With consent the key signs with SHA-1 and is taken.
    auto consented = connect(secret::SshKey(*keys / "rsa"),
                             {.user = "neteng", .port = server.port(), .allow_weak_crypto = true});
    ASSERT_TRUE(consented.has_value()) << error_text(consented);
    EXPECT_TRUE(opens_a_channel(*consented));
}

class KeepaliveTest : public SshdTest {
protected:
    // Runs before the test body, so it holds for each connection the test makes.
    KeepaliveTest() { keepalive = {std::chrono::milliseconds(500), 3}; }
};

TEST_F(KeepaliveTest, AnAnsweringServerKeepsTheConnection) {
    auto connection = connect(secret::SshKey(*keys / "ed25519"));
    ASSERT_TRUE(connection.has_value()) << error_text(connection);
    // Six probes' worth of time.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    // With these settings silence would end the connection after 2 s (four intervals of 500 ms),
    // so being usable after 3 s means the probes were answered.
    EXPECT_TRUE(opens_a_channel(*connection));
}

TEST_F(KeepaliveTest, SilenceIsCountedFromTheServersLastWord) {
    const auto interval = 1s;
    keepalive = {interval, 3};
    // The server falls silent at a different moment of the probe interval in
    // each round; counted from the last probe instead of the server's last
    // word, the silence would end up to an interval early.
    for (const auto offset : {0ms, 330ms, 660ms}) {
        auto connection = connect(secret::SshKey(*keys / "ed25519"));
        ASSERT_TRUE(connection.has_value()) << error_text(connection);
        // A shell is needed here because it makes the server talk all the time, so its last word
        // can fall at any moment between two probes.
        const session::ShellOptions options;
        auto shell =
            testing::block_on(runtime.executor(),
                              session::Session::open(*connection, "xterm-256color", 80, 24,
                                                     session::Vendor(session::Vendor::Kind::linux), options));
        ASSERT_TRUE(shell.has_value()) << error_text(shell);
        const std::string chatter = "while :; do echo tick; sleep 0.05; done\n";
        ASSERT_TRUE(testing::block_on(runtime.executor(), (*shell)->send_input(chatter)).has_value());
        // Waits for two ticks on consecutive lines. The terminal also echoes the typed command,
        // but that contains "tick" only once and cannot match.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             (*shell)->output().scrollback()->snapshot().find("tick\r\ntick") == std::string::npos &&
             std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(offset);
        // Collected anew in each round, because each connection is served by new processes. The
        // listener itself is not among its descendants and goes on accepting.
        const auto frozen = test_peers::descendants(sshd->pid());
        // A stopped process keeps its TCP connection open and the kernel still acknowledges data,
        // so no network error appears and only the missing replies can end the connection.
        for (const pid_t p : frozen) ::kill(p, SIGSTOP);
        const auto silent_from = std::chrono::steady_clock::now();
        for (auto until = silent_from + 30s;
             !(*shell)->output().is_closed() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        const auto given_up_after = std::chrono::steady_clock::now() - silent_from;
        // Woken before the assertion, which would otherwise leave the function with the processes
        // still stopped.
        for (const pid_t p : frozen) ::kill(p, SIGCONT);
        ASSERT_TRUE((*shell)->output().is_closed());
        // Three unanswered probes and the fourth interval: four intervals of
        // silence, give or take the server's last tick (50 ms).
        EXPECT_GE(given_up_after, 4 * interval - 150ms)
            << std::chrono::duration_cast<std::chrono::milliseconds>(given_up_after).count() << " ms";
    }
}

TEST_F(KeepaliveTest, ASilentServerIsGivenUpAfterThreeUnansweredProbes) {
    auto connection = connect(secret::SshKey(*keys / "ed25519"));
    ASSERT_TRUE(connection.has_value()) << error_text(connection);
    // Freeze the processes that serve this connection (the listener stays).
    const auto frozen = test_peers::descendants(sshd->pid());
    for (const pid_t p : frozen) ::kill(p, SIGSTOP);
    // Three unanswered probes and the fourth interval: 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // The wait of 3.5 s is well past the 2 s limit, so the request meets a connection that has
    // already been given up and must come back as an error.
    auto channel = testing::block_on(runtime.executor(), (*connection)->open_session_channel());
    // The processes run again before the checks, so a failed one does not leave them stopped.
    for (const pid_t p : frozen) ::kill(p, SIGCONT);
    EXPECT_THAT(error_text(channel), StartsWith("ssh error: channel_open_session: "));
    EXPECT_EQ(error_kind(channel), SshError::Kind::channel_open_failed);
}

TEST_F(KeepaliveTest, ChannelsTheServerOpensAreRefusedAndTheConnectionStays) {
    // The idle actor reads the server's requests when it probes.
    keepalive = {std::chrono::milliseconds(100), 3};
    const auto outcomes = dir / "outcomes";
    // The script tries to open four kinds of channel towards the client and writes to this path
    // how each attempt was answered.
    test_peers::ScriptedSshd server({"open-channels", outcomes.string()});
    auto connection = connect(secret::Prompt{}, {.user = "neteng", .port = server.port()});
    ASSERT_TRUE(connection.has_value()) << error_text(connection);
    // Opened before the outcomes are read and again at the end, so the connection is shown to work
    // on both sides of the refusals.
    EXPECT_TRUE(opens_a_channel(*connection));
    ASSERT_TRUE(test_peers::wait_for_path(outcomes));
    EXPECT_EQ(test_peers::run({"cat", outcomes.string()}).out,
              "session refused 1\nx11 refused 1\nforwarded-tcpip refused 1\nauth-agent refused 1\n");
    EXPECT_TRUE(opens_a_channel(*connection));
}

}  // namespace
}  // namespace corvane::ssh
