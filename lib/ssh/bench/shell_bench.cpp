// Throughput of a shell session: `cat` of a 200 MB file through our shell
// (pseudo-terminal, reader into the scrollback ring and the broadcast) against
// OpenSSH's `ssh -T host cat file >/dev/null` on the same sshd, in one run.
// Target: at least OpenSSH's MB/s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "rt/rt.hpp"
#include "ssh/shell.hpp"
#include "testing/block_on.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
constexpr std::size_t file_size = 200u << 20;

struct Peer {
    Peer() {
        test_peers::make_key(keys / "id", "ed25519");
        sshd.authorize(keys / "id");
        // Printable lines, so the terminal passes them as they are.
        std::mt19937 random(18);
        std::string line(127, 'x');
        std::ofstream out(file, std::ios::binary);
        for (std::size_t written = 0; written < file_size; written += 128) {
            for (char& c : line) c = static_cast<char>('!' + random() % 94);
            out << line << '\n';
        }
    }
    corvane::testing::TempDir keys;
    std::filesystem::path file = keys / "payload.txt";
    test_peers::Sshd sshd;
};

Peer& peer() {
    static Peer p;
    return p;
}

std::map<std::string, double>& results() {
    static std::map<std::string, double> r;
    return r;
}

double mb_per_s(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

void BM_CorvaneShellCat(benchmark::State& state) {
    auto& p = peer();
    ssh::session::set_read_size_for_bench(static_cast<std::size_t>(state.range(0)));
    rt::Runtime runtime(4, 4);
    auto registry = auth::SecretRegistry::create(
        std::make_shared<auth::KeyringBackend>(auth::BackendAvailability::needs_install("not used")),
        std::make_shared<auth::OpBackend>(std::nullopt),
        std::make_shared<auth::SshAgentBackend>(auth::BackendAvailability::needs_install("not used")));
    auto store = *testing::block_on(runtime.executor(), ssh::HostKeyStore::open(p.keys / "known_hosts.toml"));
    auto [tofu_tx, tofu_rx] = rt::Mpsc<ssh::HostKeyConfirmRequest>::channel(1);
    auto [kbi_tx, kbi_rx] = rt::Mpsc<ssh::KbiPromptRequest>::channel(1);
    auto trust = [](rt::Mpsc<ssh::HostKeyConfirmRequest>::Receiver rx) -> asio::awaitable<void> {
        while (auto r = co_await rx.recv()) (void)r->reply.send(true);
    };
    auto truster = rt::spawn(runtime.executor(), trust(std::move(tofu_rx)));
    ssh::ConnectParams params{"127.0.0.1", "root",  core::inventory::secret::SshKey(p.keys / "id"),
                              registry,    store,   tofu_tx,
                              kbi_tx,      nullptr, p.sshd.port(),
                              false,       false,   std::nullopt};
    auto connection = testing::block_on(runtime.executor(), ssh::Connection::connect(std::move(params)));
    if (!connection) {
        state.SkipWithError(connection.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto session = testing::block_on(
            runtime.executor(),
            ssh::session::Session::open(*connection, "xterm-256color", 80, 24,
                                        core::inventory::Vendor(core::inventory::Vendor::Kind::linux)));
        if (!session) {
            state.SkipWithError(session.error().message().c_str());
            break;
        }
        auto& s = **session;
        // A raw terminal passes the bytes unchanged; the clock starts once the shell is at its prompt.
        auto input = [&](std::string text) {
            (void)testing::block_on(runtime.executor(),
                                    s.send_input(std::make_shared<const std::string>(std::move(text))));
        };
        input("stty raw -echo; echo READY\n");
        while (s.scrollback()->snapshot().find("READY\r\n") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s.scrollback()->clear();
        state.ResumeTiming();
        const auto start = Clock::now();
        input("cat " + p.file.string() + "; exit\n");
        testing::block_on(runtime.executor(), s.wait_closed());
        const auto took = Clock::now() - start;
        state.PauseTiming();
        // Everything arrived: the ring ends with the file's last line.
        std::ifstream in(p.file, std::ios::binary);
        in.seekg(-128, std::ios::end);
        std::string last(128, '\0');
        in.read(last.data(), 128);
        if (s.scrollback()->snapshot().find(last) == std::string::npos)
            state.SkipWithError("output incomplete");
        state.counters["MB/s"] = mb_per_s(file_size, took);
        results()["corvane read " + std::to_string(state.range(0))] = mb_per_s(file_size, took);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
    truster.abort();
}
BENCHMARK(BM_CorvaneShellCat)
    ->Arg(4096)
    ->Arg(32768)
    ->Arg(262144)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<std::string> ssh_argv(const Peer& p, const std::string& tty, const std::string& command) {
    return {"ssh",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=" + (p.keys / "openssh_known_hosts").string(),
            "-F",
            "/dev/null",
            "-i",
            (p.keys / "id").string(),
            tty,
            "-p",
            std::to_string(p.sshd.port()),
            "root@127.0.0.1",
            command};
}

// OpenSSH's client running `cat` on the same sshd. Its connection set-up is
// not counted: the clock runs from the first byte of output to its end.
// Without a terminal (`ssh -T`, the comparison asked for) and with one
// (`ssh -tt`, as a shell session runs).
void BM_OpenSshCat(benchmark::State& state) {
    auto& p = peer();
    const bool tty = state.range(0) != 0;
    std::string command;
    for (const auto& arg :
         ssh_argv(p, tty ? "-tt" : "-T",
                  tty ? "stty raw -echo; cat " + p.file.string() : "cat " + p.file.string()))
        command += "'" + arg + "' ";
    command += "</dev/null";
    for (auto _ : state) {
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) {
            state.SkipWithError("popen failed");
            break;
        }
        std::vector<char> buffer(1 << 16);
        std::size_t total = 0;
        Clock::time_point first{};
        for (;;) {
            const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), out);
            if (n == 0) break;
            if (total == 0) first = Clock::now();
            total += n;
        }
        const auto took = Clock::now() - first;
        if (::pclose(out) != 0 || total < file_size) {
            state.SkipWithError("ssh cat failed");
            break;
        }
        state.counters["MB/s"] = mb_per_s(file_size, took);
        results()[tty ? "openssh -tt" : "openssh -T"] = mb_per_s(file_size, took);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_OpenSshCat)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& r = results();
    for (const auto& [name, rate] : r) std::printf("%-24s %8.1f MB/s\n", name.c_str(), rate);
    const auto ours = r.find("corvane read 32768");
    for (const char* theirs : {"openssh -T", "openssh -tt"})
        if (auto it = r.find(theirs); ours != r.end() && it != r.end())
            std::printf("corvane / %-14s %8.2f\n", theirs, ours->second / it->second);
    return 0;
}
