// Connection set-up (TCP, handshake, host-key check, authentication, one
// session channel) against OpenSSH's own client running `true` on the same
// sshd, in one run. Target: within 1.1x of OpenSSH.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "rt/rt.hpp"
#include "ssh/connection.hpp"
#include "testing/block_on.hpp"
#include "tests/peers/peers.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// The key is made before it is authorized, and both steps need the members, which are built before
// this constructor's body. The server is declared last, so it is destroyed before the directory
// holding the key.
struct Peer {
    Peer() {
        test_peers::make_key(keys / "id", "ed25519");
        sshd.authorize(keys / "id");
    }
    testing::TempDir keys;
    test_peers::Sshd sshd;
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timed loops
// so that server start-up is not measured.
Peer& peer() {
    static Peer p;
    return p;
}

// Only the loop is timed: a connect, a channel open, and the release of both at the end of each
// pass, channel first.
void BM_CorvaneConnect(benchmark::State& state) {
    auto& p = peer();
    rt::Runtime runtime(2, 4);
    auto registry = auth::SecretRegistry::create(
        std::make_shared<auth::KeyringBackend>(auth::BackendAvailability::needs_install("not used")),
        std::make_shared<auth::OpBackend>(std::nullopt),
        std::make_shared<auth::SshAgentBackend>(auth::BackendAvailability::needs_install("not used")));
    auto store = *testing::block_on(runtime.executor(), ssh::HostKeyStore::open(p.keys / "known_hosts.toml"));
    auto [tofu_tx, tofu_rx] = rt::Mpsc<ssh::HostKeyConfirmRequest>::channel(1);
    auto [kbi_tx, kbi_rx] = rt::Mpsc<ssh::KbiPromptRequest>::channel(1);
    // Says yes to each host-key question, so a connect that asks one is not left waiting. The
    // receiver is a parameter, so it lives in the coroutine's frame.
    auto trust = [](rt::Mpsc<ssh::HostKeyConfirmRequest>::Receiver rx) -> asio::awaitable<void> {
        while (auto r = co_await rx.recv()) (void)r->reply.send(true);
    };
    auto truster = rt::spawn(runtime.executor(), trust(std::move(tofu_rx)));
    for (auto _ : state) {
        // Built anew each pass because connect() takes it by move.
        ssh::ConnectParams params{"127.0.0.1",     "root",  core::inventory::secret::SshKey(p.keys / "id"),
                                  registry,        store,   tofu_tx,
                                  kbi_tx,          nullptr, p.sshd.port(),
                                  false,           false,   std::nullopt,
                                  ssh::Keepalive{}};
        auto connection = testing::block_on(runtime.executor(), ssh::Connection::connect(std::move(params)));
        if (!connection) {
            state.SkipWithError(connection.error().message().c_str());
            // SkipWithError() does not leave the loop by itself.
            break;
        }
        auto channel = testing::block_on(runtime.executor(), (*connection)->open_session_channel());
        if (!channel) {
            state.SkipWithError(channel.error().message().c_str());
            break;
        }
    }
    // `tofu_tx` is still in scope, so the truster would go on waiting for requests.
    truster.abort();
}
BENCHMARK(BM_CorvaneConnect)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_OpenSshTrue(benchmark::State& state) {
    auto& p = peer();
    // Built once, outside the timing. The known-hosts file is separate from the one our store
    // opens.
    const std::vector<std::string> argv = test_peers::openssh_client_argv(
        p.keys / "id", p.keys / "openssh_known_hosts", p.sshd.port(), {}, {"true"});
    // Each pass covers a whole client run, from process start to exit.
    for (auto _ : state) {
        if (test_peers::run(argv).status != 0) {
            state.SkipWithError("ssh failed");
            break;
        }
    }
}
BENCHMARK(BM_OpenSshTrue)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
