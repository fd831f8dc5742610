/*
 * Tests the SSH connect path in three layers: resolving a device and its jump hosts from an
 * inventory, handing the user's answers to waiting questions, and whole attempts against SSH
 * servers the tests start. The resolver tests are pure calls on inventories built in memory. The
 * answer tests file a question that carries a channel's sender, run the answering command, then
 * poll the receiver. In the server tests an attempt blocks the test thread while the scripted
 * interface reacts to its events by spawning the same answering commands on the runtime. The
 * servers and their key are shared by the whole suite, while the state, the inventory file and the
 * known-hosts file are made anew for each test.
 */
#include <fstream>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ssh/connect.hpp"
#include "app/ssh/lookup.hpp"
#include "app/ssh/prompts.hpp"
#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "redact/filter.hpp"
#include "redact/values.hpp"
#include "rt/rt.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/line_changes.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace inv = core::inventory;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- device lookup -------------------------------------------------------

inv::Device device(std::string id, std::optional<std::string> jump = std::nullopt, std::string auth = "ops") {
    inv::Device d;
    // Copied rather than moved, because the host is built from the same string: id "a" gives host
    // "a.example".
    d.id = id;
    d.host = id + ".example";
    d.port = 22;
    d.auth = std::move(auth);
    d.jump_via = std::move(jump);
    return d;
}

// Holds two profiles with different user names, so a test can tell from a username which device's
// profile was used. A profile name such as "gone" is absent on purpose and makes the lookup fail.
inv::InventoryFile inventory_of(std::vector<inv::Device> devices) {
    inv::InventoryFile f;
    f.device = std::move(devices);
    f.auth.emplace("ops", inv::AuthProfile{"neteng", inv::secret::Keyring{"ops"}});
    f.auth.emplace("jump", inv::AuthProfile{"jumper", inv::secret::Keyring{"jump"}});
    return f;
}

// Keeps the order of the hops, which is what the chain tests compare.
std::vector<std::string> hop_ids(const ResolvedConnectParams& p) {
    std::vector<std::string> ids;
    for (const auto& h : p.hops) ids.push_back(h.device_id);
    return ids;
}

// Each jump_via points from a device to the host in front of it, so following the links from "a"
// meets b and then c. The hops are expected the other way round, c before b, since the outermost
// host has to be dialled first.
TEST(ResolveConnectParams, WalksTheJumpChainOutermostFirst) {
    auto direct = resolve_connect_params(inventory_of({device("a")}), "a");
    ASSERT_THAT(direct, Succeeds());
    EXPECT_TRUE(direct->hops.empty());
    EXPECT_EQ(direct->username, "neteng");

    // The outermost host gets its own profile and its own weak-crypto flag. Finding both on
    // hops[0], while the target's flag stays false, shows that settings are read per device and do
    // not spread along the chain.
    inv::Device c = device("c", std::nullopt, "jump");
    c.forward_agent = true;
    c.allow_weak_crypto = true;
    auto chained = resolve_connect_params(inventory_of({device("a", "b"), device("b", "c"), c}), "a");
    ASSERT_THAT(chained, Succeeds());
    EXPECT_THAT(hop_ids(*chained), ElementsAre("c", "b"));
    EXPECT_EQ(chained->hops[0].username, "jumper");
    EXPECT_TRUE(chained->hops[0].allow_weak_crypto);
    EXPECT_FALSE(chained->allow_weak_crypto);

    // Four jump hosts are the most a chain may have.
    auto deep = inventory_of({device("t", "j1"), device("j1", "j2"), device("j2", "j3"), device("j3", "j4"),
                              device("j4"), device("u", "t")});
    // From t the links run j1, j2, j3, j4, which is exactly four hops. Starting at u puts t in
    // front of those as a fifth, so the same inventory covers both sides of the limit.
    auto four = resolve_connect_params(deep, "t");
    ASSERT_THAT(four, Succeeds());
    EXPECT_THAT(hop_ids(*four), ElementsAre("j4", "j3", "j2", "j1"));
    EXPECT_THAT(resolve_connect_params(deep, "u"),
                FailsWith("jump-host chain for 'u' exceeds the maximum depth of 4"));
}

// The rows separate a missing device from a missing jump host, and a missing profile on the target
// from one on a hop, because each has its own message. The message names the place where the walk
// stopped as well as, for chain errors, the device asked for.
TEST(ResolveConnectParams, RefusesBrokenChainsWithTheirOwnTexts) {
    struct Case {
        const char* name;
        std::vector<inv::Device> devices;
        const char* id;
        const char* error;
    };
    // In the last row the walk takes b, c, d and e as four hops and its fifth step lands on a
    // again. That step breaks both rules, and the expected text fixes which one wins: the cycle
    // has to be noticed before the depth is counted.
    const std::vector<Case> cases{
        {"unknown device", {device("a")}, "zz", "device 'zz' not found"},
        {"device profile",
         {device("a", std::nullopt, "gone")},
         "a",
         "auth profile 'gone' not found for device"},
        {"self jump", {device("a", "a")}, "a", "jump-host cycle detected while resolving 'a' (at 'a')"},
        {"two-cycle",
         {device("a", "b"), device("b", "a")},
         "a",
         "jump-host cycle detected while resolving 'a' (at 'a')"},
        {"missing deeper jump",
         {device("a", "b"), device("b", "nowhere")},
         "a",
         "jump host 'nowhere' not found for device 'a'"},
        {"jump profile",
         {device("a", "b"), device("b", std::nullopt, "gone")},
         "a",
         "auth profile 'gone' not found for jump host 'b'"},
        // A cycle longer than the depth limit is still reported as a cycle.
        {"cycle before depth",
         {device("a", "b"), device("b", "c"), device("c", "d"), device("d", "e"), device("e", "a")},
         "a",
         "jump-host cycle detected while resolving 'a' (at 'a')"},
    };
    // The row's name is streamed into the failure message, since the loop would otherwise not show
    // which case went wrong.
    for (const auto& c : cases)
        EXPECT_THAT(resolve_connect_params(inventory_of(c.devices), c.id), FailsWith(c.error)) << c.name;
}

// ---- answering commands ---------------------------------------------------

class Answers : public ::testing::Test {
protected:
    // Drives the coroutine on the runtime and blocks the test thread until it has finished. The
    // tests can therefore poll a receiver with try_recv right after a command, with no waiting of
    // their own.
    template <class T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }

    // Declared before the SSH state, so it is destroyed after it.
    rt::Runtime runtime{2, 1};
    // Each test gets a new state, so no open question or trusted key carries over from another
    // test.
    SshState ssh{nullptr};
};

// A question as an attempt files it; the receiver gets the answer.
struct Asked {
    // Carries the sending half of the channel, so whoever holds the request decides whether an
    // answer is ever sent.
    ssh::HostKeyConfirmRequest request;
    // Destroying this half stands for an attempt that has ended, after which an answer has nowhere
    // to go.
    rt::Oneshot<bool>::Receiver answer;
};
Asked host_key_question(std::string host, std::string fingerprint,
                        std::optional<std::string> previous = std::nullopt) {
    // The names of a structured binding are not moved implicitly on return, so both halves of the
    // channel need an explicit std::move.
    auto [tx, rx] = rt::Oneshot<bool>::channel();
    return {{std::move(host), 22, std::move(fingerprint), "ssh-ed25519", std::move(previous), std::move(tx)},
            std::move(rx)};
}

// The order of the answers matters here. The wrong port and the wrong fingerprint come first and
// must leave the question on file, otherwise the matching answer after them would find nothing.
TEST_F(Answers, AHostKeyAnswerIsDeliveredOnceAndOnlyForTheKeyShown) {
    auto& questions = *ssh.host_key_answers();
    auto first = host_key_question("r1", "SHA256:new");
    EXPECT_TRUE(run(questions.file(first.request)));

    // The port is part of what identifies a question: it was filed for r1:22, so an answer for
    // r1:2222 does not find it.
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 2222, true, std::nullopt})),
                FailsWith("no pending host-key confirmation for r1:2222"));
    // An answer meant for another key leaves the question open.
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 22, true, "SHA256:old"})),
                FailsWith(HasSubstr("changed while the question was open")));
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 22, true, "SHA256:new"})), Succeeds());
    // The receiver is read after the two refused answers, so finding true here shows that neither
    // of them reached it.
    EXPECT_EQ(first.answer.try_recv(), true);
    // The question was used up by the accepted answer. A repeated answer is refused even though it
    // names no fingerprint that could disagree.
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 22, true, std::nullopt})),
                FailsWith("no pending host-key confirmation for r1:22"));

    // Covers a question that is still on file when its attempt has gone. Dropping the receiver
    // leaves the sender without a partner, and the command reports that with a different text from
    // a question that was never filed.
    auto gone = host_key_question("r2", "SHA256:x");
    EXPECT_TRUE(run(questions.file(gone.request)));
    { auto dropped = std::move(gone.answer); }
    EXPECT_THAT(run(verify_host_key(ssh, {"r2", 22, false, std::nullopt})),
                FailsWith("TOFU responder already consumed"));
}

// The result of file() tells the caller whether to show the question: true for a new one, false
// when the request has joined an open one or was answered at once. Joined requests keep their own
// channels and wait for the shared answer.
TEST_F(Answers, AttemptsMeetingTheSameKeyShareOneQuestion) {
    auto& questions = *ssh.host_key_answers();
    std::vector<Asked> same;
    for (int i = 0; i < 3; ++i) same.push_back(host_key_question("r1", "SHA256:k1"));
    // Only the first is put to the user.
    EXPECT_TRUE(run(questions.file(same[0].request)));
    EXPECT_FALSE(run(questions.file(same[1].request)));
    EXPECT_FALSE(run(questions.file(same[2].request)));
    // Another host is its own question.
    auto other_host = host_key_question("r2", "SHA256:k1");
    EXPECT_TRUE(run(questions.file(other_host.request)));

    // One answer has to reach three receivers, and a refusal is delivered as a value, false,
    // rather than by closing the channels.
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 22, false, "SHA256:k1"})), Succeeds());
    for (auto& a : same) EXPECT_EQ(a.answer.try_recv(), false);
    // An empty channel still has a live sender, so the question for r2 stays open although it
    // shows the same fingerprint as r1.
    EXPECT_EQ(other_host.answer.try_recv().error().kind(), rt::ChannelErrorKind::empty);

    // Another key for the same host replaces the open question: its waiters
    // are refused and the new key is asked about.
    auto older = host_key_question("r1", "SHA256:k1");
    // The same host and key were declined a moment ago, yet the question counts as new: a refusal
    // is not remembered.
    EXPECT_TRUE(run(questions.file(older.request)));
    auto changed = host_key_question("r1", "SHA256:k2", "SHA256:k1");
    EXPECT_TRUE(run(questions.file(changed.request)));
    // Closed means the sender was dropped without an answer. A waiter for the replaced key must
    // not receive the answer that is later given for the new one.
    EXPECT_EQ(older.answer.try_recv().error().kind(), rt::ChannelErrorKind::closed);
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 22, true, "SHA256:k2"})), Succeeds());
    EXPECT_EQ(changed.answer.try_recv(), true);
}

// Trust is tied to the pair of host and key. Accepting k1 settles later questions about k1, while
// k2 on the same host has to be asked about from the start.
TEST_F(Answers, ATrustedKeyIsNotAskedAboutAgainButAnotherKeyIs) {
    auto& questions = *ssh.host_key_answers();
    auto first = host_key_question("r1", "SHA256:k1");
    EXPECT_TRUE(run(questions.file(first.request)));
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 22, true, "SHA256:k1"})), Succeeds());

    // A later attempt (a retry after a refused password) is answered at once.
    auto retry = host_key_question("r1", "SHA256:k1");
    // False here means there is nothing to show. Unlike a request that joins an open question,
    // this one already has its answer waiting in the channel.
    EXPECT_FALSE(run(questions.file(retry.request)));
    EXPECT_EQ(retry.answer.try_recv(), true);

    auto changed = host_key_question("r1", "SHA256:k2", "SHA256:k1");
    EXPECT_TRUE(run(questions.file(changed.request)));
    // Empty rather than true or closed: the earlier trust was not applied to the new key, and the
    // request was not refused either.
    EXPECT_EQ(changed.answer.try_recv().error().kind(), rt::ChannelErrorKind::empty);

    // A declined key is asked about again.
    EXPECT_THAT(run(verify_host_key(ssh, {"r1", 22, false, "SHA256:k2"})), Succeeds());
    // The answer for k2 was false, so filing the same key again must return true and put the
    // question to the user once more.
    auto again = host_key_question("r1", "SHA256:k2", "SHA256:k1");
    EXPECT_TRUE(run(questions.file(again.request)));
}

// Cancelling and submitting differ when no prompt is open. A cancel has nothing left to do and
// succeeds, while an answer that would be lost is reported as an error.
TEST_F(Answers, KeyboardInteractiveAnswersAndCancels) {
    EXPECT_THAT(run(cancel_kbi(ssh, {"r1", 22})), Succeeds());
    EXPECT_THAT(run(submit_kbi_answers(ssh, {"r1", 22, {}})),
                FailsWith("no pending interactive auth prompt for r1:22"));

    auto [tx, rx] = rt::Oneshot<ssh::KbiAnswers>::channel();
    // The prompt is filed under host and port, the pair that the answering commands carry.
    run(ssh.kbi_answers()->insert({"r1", 22}, PendingKbi{std::move(tx), {}}));
    std::vector<core::SecretString> answers;
    answers.emplace_back("123456");
    EXPECT_THAT(run(submit_kbi_answers(ssh, {"r1", 22, std::move(answers)})), Succeeds());
    auto got = rx.try_recv();
    // Two layers are checked: the outer one says that something arrived in the channel, the inner
    // one that it was a set of answers and not a cancellation.
    ASSERT_TRUE(got && *got);
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((**got)[0].view(), "123456");

    // The same host and port can be used again because the submitted answers took the first prompt
    // off the table.
    auto [cancel_tx, cancel_rx] = rt::Oneshot<ssh::KbiAnswers>::channel();
    run(ssh.kbi_answers()->insert({"r1", 22}, PendingKbi{std::move(cancel_tx), {}}));
    EXPECT_THAT(run(cancel_kbi(ssh, {"r1", 22})), Succeeds());
    // A cancel sends an empty optional instead of dropping the sender. The waiting side can thus
    // tell a user who cancelled from a channel that was closed.
    auto cancelled = cancel_rx.try_recv();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
}

// What the user typed into a hidden prompt is a password the program holds:
// redacted wherever it comes back. A shown answer (a user name) and a code
// of digits are not.
TEST_F(Answers, HiddenKeyboardInteractiveAnswersAreRedactedByValue) {
    // This set belongs to the whole process, not to the fixture. It is emptied before and after
    // the test, so that values from other tests do not change the expected text and this password
    // does not affect theirs.
    auto& known = redact::KnownSecrets::process();
    known.clear();
    auto [tx, rx] = rt::Oneshot<ssh::KbiAnswers>::channel();
    // The flags match the answers by position and true marks a hidden prompt: "opsuser" was shown,
    // "Kb1Pass!word" and "654321" were hidden.
    run(ssh.kbi_answers()->insert({"r2", 22}, PendingKbi{std::move(tx), {false, true, true}}));
    std::vector<core::SecretString> answers;
    answers.emplace_back("opsuser");
    answers.emplace_back("Kb1Pass!word");
    answers.emplace_back("654321");
    EXPECT_THAT(run(submit_kbi_answers(ssh, {"r2", 22, std::move(answers)})), Succeeds());
    // Just the middle value is replaced. "opsuser" was not hidden, and "654321" stays readable
    // although its prompt was, because it consists of digits.
    EXPECT_EQ(redact::RedactionFilter::standard().redact("motd: opsuser Kb1Pass!word 654321\n"),
              "motd: opsuser [REDACTED:known-password] 654321\n");
    known.clear();
}

// The argument records can be read from an object with named members or from an array with the
// values in order. An extra member such as "x" is ignored, while a short array, a missing field or
// a value of another shape is an error.
TEST_F(Answers, ArgumentRecordsReadEitherForm) {
    EXPECT_THAT(
        VerifyHostKeyArgs::read_json(JsonInput::parse(R"({"host":"h","port":22,"trust":true,"x":1})")),
        Succeeds());
    EXPECT_THAT(VerifyHostKeyArgs::read_json(JsonInput::parse(R"(["h",22,false])")), Succeeds());
    EXPECT_THAT(VerifyHostKeyArgs::read_json(JsonInput::parse(R"(["h",22])")),
                FailsWith("invalid length 2, expected struct VerifyHostKeyArgs with 3 elements"));
    // A bare string is neither an object nor an array, so it is refused even though it could serve
    // as the first field.
    EXPECT_THAT(CancelKbiArgs::read_json(JsonInput::parse(R"("h")")),
                FailsWith(HasSubstr("expected struct CancelKbiArgs")));
    EXPECT_THAT(
        WeakCryptoDecisionArgs::read_json(JsonInput::parse(R"({"host":"h","port":22,"accept":true})")),
        FailsWith("missing field `remember`"));
    // 70000 is above 65535, the largest value of an unsigned 16-bit port. It has to be refused
    // rather than cut down to some other port.
    EXPECT_THAT(
        SubmitKbiAnswersArgs::read_json(JsonInput::parse(R"({"host":"h","port":70000,"answers":[]})")),
        FailsWith(HasSubstr("expected u16")));
}

// ---- attempts against real servers ------------------------------------------

// Records events and lets the test answer them as the interface would.
class ScriptedInterface final : public EventSink {
public:
    // Runs on whichever thread emits the event. The lock does not cover it, so it has to be set
    // before an attempt starts.
    std::function<void(std::string_view, const Json&)> on_event;

    // The event is recorded first and the callback runs after the lock is released. A callback may
    // therefore call events() itself, which would deadlock on this non-recursive mutex if the lock
    // were still held.
    void emit(std::string_view event, const Json& payload) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(std::string(event), payload);
        }
        if (on_event) on_event(event, payload);
    }

    // Returns a copy made under the lock, so a test can walk through it while an attempt is still
    // adding events.
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

// Each test runs a real attempt with its own state and files. The attempt and the answers to its
// questions run on the same runtime, while the test thread waits for the attempt to end.
class ConnectRoad : public ::testing::Test {
protected:
    // The key pair has to exist before a server can be told to authorize it. One key serves both
    // servers, so hop_to needs no choice of credentials.
    static void SetUpTestSuite() {
        test_peers::secret_service();
        keys = new corvane::testing::TempDir();
        test_peers::make_key(*keys / "ed25519", "ed25519");
        sshd = new test_peers::Sshd();
        sshd->authorize(*keys / "ed25519");
        // This server is restricted to one old algorithm of each sort, so that connecting to it
        // without consent to weak crypto leads to the question the tests want.
        legacy = new test_peers::Sshd(
            {.host_key_type = "rsa",
             .config = {"KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa",
                        "Ciphers aes128-cbc", "MACs hmac-sha1"}});
        legacy->authorize(*keys / "ed25519");
    }
    // The servers go first and the key directory last, the reverse of the order in which they were
    // made.
    static void TearDownTestSuite() {
        delete legacy;
        delete sshd;
        delete keys;
    }

    ConnectRoad() {
        auto state =
            corvane::testing::block_on(runtime.executor(), SshState::create(dir / "known_hosts.toml"));
        EXPECT_TRUE(state.has_value());
        ssh = *state;
        // The file has to be on disk before the live inventory loads it below.
        write_inventory();
        inventory = std::make_shared<inv::LiveInventory>(dir / "corvane.toml",
                                                         inv::load_initial_state(dir / "corvane.toml"));
        // Replaces the placeholder from the member initialiser now that the state and the
        // inventory exist.
        ctx = ConnectContext{
            .app = AppHandle(ui, [](int) {}),
            .registry = auth::SecretRegistry::create(std::make_shared<auth::KeyringBackend>(),
                                                     std::make_shared<auth::OpBackend>(std::nullopt),
                                                     std::make_shared<auth::SshAgentBackend>()),
            .ssh = ssh,
            .inventory = inventory,
        };
        // The interface trusts the key it was shown, naming it in the answer.
        answer_host_keys = [this](const Json& p) {
            return verify_host_key(*ssh, {p["host"], p["port"], true, p["fingerprint"].get<std::string>()});
        };
        // The callback is called from inside emit, so it must not wait for the answering command;
        // it just hands the command to answer(), which spawns it. A weak-crypto question gets no
        // reply unless the test has set a handler for it.
        ui.on_event = [this](std::string_view event, const Json& payload) {
            if (event == "host-key:confirm") answer(answer_host_keys(payload));
            if (event == "weak-crypto:confirm" && answer_weak_crypto) answer(answer_weak_crypto(payload));
        };
    }

    // Written at run time because the server's port and the key's path are not known earlier. The
    // device has no allow_weak_crypto line, which lets a test see that line appear.
    void write_inventory() {
        std::ofstream(dir / "corvane.toml") << "[[device]]\n"
                                               "id = \"old-switch\"\n"
                                               "host = \"127.0.0.1\"\n"
                                               "port = "
                                            << legacy->port()
                                            << "\n"
                                               "vendor = \"cisco_ios\"\n"
                                               "auth = \"lab\"\n\n"
                                               "[auth.lab]\n"
                                               "username = \"root\"\n"
                                               "secret = { backend = \"ssh_key\", path = \""
                                            << (*keys / "ed25519").string() << "\" }\n";
    }

    // The reply is passed to the lambda as a parameter, not captured. A coroutine keeps its
    // parameters in its own frame, while captures would vanish with the temporary lambda as soon
    // as this statement ends.
    void answer(asio::awaitable<std::expected<void, std::string>> reply) {
        rt::spawn(runtime.executor(),
                  [](asio::awaitable<std::expected<void, std::string>> r) -> asio::awaitable<void> {
                      auto result = co_await std::move(r);
                      EXPECT_TRUE(result.has_value()) << result.error();
                  }(std::move(reply)));
    }

    // Leaves allow_weak_crypto at its default, so a test that wants the opt-in sets it on the
    // returned value.
    HopParams hop_to(const test_peers::Sshd& server) {
        return HopParams{.host = "127.0.0.1",
                         .port = server.port(),
                         .username = "root",
                         .secret = inv::secret::SshKey(*keys / "ed25519")};
    }

    // Blocks until the attempt has ended. Questions asked on the way are answered on the runtime's
    // threads, not on this one.
    std::expected<ConnectionPtr, std::string> establish(const std::string& device_id, HopParams hop) {
        return corvane::testing::block_on(runtime.executor(),
                                          establish_connection(ctx, device_id, std::move(hop), nullptr));
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& [name, payload] : ui.events()) names.push_back(name);
        return names;
    }

    // Static because the suite's set-up and tear-down are static; the tests share what these
    // pointers refer to.
    static inline corvane::testing::TempDir* keys = nullptr;
    static inline test_peers::Sshd* sshd = nullptr;
    static inline test_peers::Sshd* legacy = nullptr;

    // First of the non-static members, so it is destroyed last, after the state and the context
    // that were used on it.
    rt::Runtime runtime{2, 4};
    corvane::testing::TempDir dir;
    ScriptedInterface ui;
    std::shared_ptr<SshState> ssh;
    std::shared_ptr<inv::LiveInventory> inventory;
    // Built from ui and therefore declared below it. The constructor fills in the empty members.
    ConnectContext ctx{.app = AppHandle(ui, [](int) {}), .registry = {}, .ssh = {}, .inventory = {}};
    std::function<asio::awaitable<std::expected<void, std::string>>(const Json&)> answer_host_keys;
    std::function<asio::awaitable<std::expected<void, std::string>>(const Json&)> answer_weak_crypto;
};

// The first attempt must ask once and write the accepted key to the known-hosts file. The second
// must succeed without a question.
TEST_F(ConnectRoad, ANewHostKeyIsAskedAboutThenPinned) {
    // The hop already carries address, user and key, so this attempt does not depend on an
    // inventory entry called "lab".
    auto connection = establish("lab", hop_to(*sshd));
    ASSERT_THAT(connection, Succeeds());
    auto events = ui.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "host-key:confirm");
    const Json& payload = events[0].second;
    EXPECT_EQ(payload["fingerprint"], sshd->host_fingerprint());
    // A JSON null, not a missing or empty string, marks a host for which no key was known before.
    EXPECT_TRUE(payload["previous_fingerprint"].is_null());
    EXPECT_THAT(corvane::testing::read_file(dir / "known_hosts.toml"), HasSubstr(sshd->host_fingerprint()));

    // Pinned now: the next attempt asks nothing.
    ASSERT_THAT(establish("lab", hop_to(*sshd)), Succeeds());
    // Recorded events add up over a test, so a count that is still one means the second attempt
    // asked nothing.
    EXPECT_EQ(ui.events().size(), 1u);
}

// The hop does not allow weak crypto, so the attempt has to ask, take the consent and then get
// through to the server. The consent is also written to the device's entry, as the comparison of
// the two file contents shows.
TEST_F(ConnectRoad, WeakCryptoConsentRetriesAndIsRememberedOnTheDevice) {
    const std::string before = corvane::testing::read_file(dir / "corvane.toml");
    answer_weak_crypto = [this](const Json& p) {
        // The two flags are the consent itself and the wish to remember it, in that order.
        return weak_crypto_decision(*ssh, {p["host"], p["port"], true, true});
    };
    auto connection = establish("old-switch", hop_to(*legacy));
    ASSERT_THAT(connection, Succeeds());
    auto events = ui.events();
    // At least one, not exactly one, because going on after the consent can raise the host-key
    // question too. The weak-crypto question comes first, as algorithms are agreed before a host
    // key is seen.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].first, "weak-crypto:confirm");
    const Json& payload = events[0].second;
    EXPECT_EQ(payload["device_id"], "old-switch");
    EXPECT_EQ(payload["kind"], "Kex");
    EXPECT_EQ(payload["offered"][0], "diffie-hellman-group14-sha1");
    // Shows that the payload keeps the order in which its members were written. Sorted by name,
    // "device_id" would stand before "host".
    EXPECT_EQ(payload.begin().key(), "host");

    // One line added to the inventory, nothing else touched.
    const auto changes =
        corvane::testing::line_changes(before, corvane::testing::read_file(dir / "corvane.toml"));
    EXPECT_TRUE(changes.removed.empty());
    EXPECT_THAT(changes.added, ElementsAre("allow_weak_crypto = true"));
}

TEST_F(ConnectRoad, DecliningWeakCryptoFailsWithoutTouchingTheInventory) {
    const std::string before = corvane::testing::read_file(dir / "corvane.toml");
    answer_weak_crypto = [this](const Json& p) {
        // Refuses but still asks to be remembered. That combination must not write anything, which
        // the file comparison below checks.
        return weak_crypto_decision(*ssh, {p["host"], p["port"], false, true});
    };
    EXPECT_THAT(
        establish("old-switch", hop_to(*legacy)),
        FailsWith("user declined to allow weak crypto for 127.0.0.1:" + std::to_string(legacy->port())));
    EXPECT_EQ(corvane::testing::read_file(dir / "corvane.toml"), before);
    // The refusal ended the attempt and used up its question, so a late consent finds nothing to
    // apply to.
    EXPECT_THAT(
        corvane::testing::block_on(runtime.executor(),
                                   weak_crypto_decision(*ssh, {"127.0.0.1", legacy->port(), true, false})),
        FailsWith("no pending weak-crypto confirmation for 127.0.0.1:" + std::to_string(legacy->port())));
}

TEST_F(ConnectRoad, ADeviceThatAlreadyOptedInIsNotAskedAgain) {
    HopParams hop = hop_to(*legacy);
    // Set on the hop itself, as the resolver does for a device whose entry carries the flag.
    hop.allow_weak_crypto = true;
    ASSERT_THAT(establish("old-switch", hop), Succeeds());
    // The host key is still asked about: allowing weak crypto does not skip that check.
    EXPECT_THAT(event_names(), ElementsAre("host-key:confirm"));
}

TEST_F(ConnectRoad, KeyboardInteractiveQuestionsReachTheInterfaceAndEndWithTheAttempt) {
    test_peers::ScriptedSshd server({"kbi", "1", "2"});
    // Replaces the fixture's callback completely, so the host-key answer has to be repeated here
    // or the attempt would never reach the prompts.
    ui.on_event = [this](std::string_view event, const Json& p) {
        if (event == "host-key:confirm") answer(answer_host_keys(p));
        if (event != "auth:kbi:request") return;
        std::vector<core::SecretString> answers;
        // Gives one answer for each prompt, "a0" and "a1" for the two this server sends.
        for (std::size_t i = 0; i < p["prompts"].size(); ++i) answers.emplace_back("a" + std::to_string(i));
        answer(submit_kbi_answers(*ssh, {p["host"], p["port"], std::move(answers)}));
    };
    // Uses a secret that is prompted for instead of a key, so that the login has to go through the
    // interactive questions.
    HopParams hop{
        .host = "127.0.0.1", .port = server.port(), .username = "neteng", .secret = inv::secret::Prompt{}};
    ASSERT_THAT(establish("scripted", hop), Succeeds());
    EXPECT_THAT(event_names(), ElementsAre("host-key:confirm", "auth:kbi:request"));
    // Copied out because events() returns a temporary that is gone at the end of this statement.
    const Json kbi = ui.events()[1].second;
    // Collects the member names in payload order, so the comparison fixes their sequence as well
    // as their presence.
    std::vector<std::string> members;
    for (auto it = kbi.begin(); it != kbi.end(); ++it) members.push_back(it.key());
    EXPECT_THAT(members, ElementsAre("host", "port", "username", "name", "instruction", "prompts"));
    EXPECT_EQ(kbi["username"], "neteng");
    EXPECT_EQ(kbi["prompts"].size(), 2u);
    EXPECT_TRUE(kbi["prompts"][0].contains("echo"));

    // The attempt is over: a late answer finds nothing to answer.
    EXPECT_THAT(
        corvane::testing::block_on(runtime.executor(),
                                   submit_kbi_answers(*ssh, {"127.0.0.1", server.port(), {}})),
        FailsWith("no pending interactive auth prompt for 127.0.0.1:" + std::to_string(server.port())));
}

}  // namespace
}  // namespace corvane::app
