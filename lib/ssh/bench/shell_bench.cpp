// Throughput of a shell session: `cat` of a 200 MB file through our shell
// (pseudo-terminal, reader into the scrollback ring and the broadcast), beside
// a bare libssh channel loop on the same kind of session (the floor) and
// OpenSSH's `ssh -tt`, all on the same sshd in one run. Every contender runs
// the same interactive shell without rc files (the test sshd's clean shell),
// switches its terminal to raw, and its clock runs from the moment the `cat`
// command is sent to the end of the channel. Target: within 10% of the floor.
// CPU per MB is this process's user and system time over the timed part; for
// `ssh -tt`, that of the ssh process.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "rt/rt.hpp"
#include "ssh/ciphers.hpp"
#include "ssh/shell.hpp"
#include "testing/block_on.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
constexpr std::size_t file_size = 200u << 20;
// Typed into each shell before the clock starts. The quotes keep the echo of
// the typed line from matching the answer; raw mode sends a bare line feed.
constexpr std::string_view ready_command = "stty raw -echo; echo RE''ADY\n";
constexpr std::string_view ready_answer = "READY\n";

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
        out.close();
        std::ifstream in(file, std::ios::binary);
        in.seekg(-128, std::ios::end);
        last_line.resize(128);
        in.read(last_line.data(), 128);
    }
    corvane::testing::TempDir keys;
    std::filesystem::path file = keys / "payload.txt";
    std::string last_line;
    // Its forced command is the clean shell: bash without profile or rc files.
    test_peers::Sshd sshd;
    std::string cat_command() const { return "cat " + file.string() + "; exit\n"; }
};

Peer& peer() {
    static Peer p;
    return p;
}

struct Figures {
    double mb_per_s = 0;
    double cpu_ms_per_mb = -1;  // not measured
};

std::map<std::string, Figures>& results() {
    static std::map<std::string, Figures> r;
    return r;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time of a running child so far, from its stat line.
double child_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 of the line, the 12th and 13th after the name.
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The clock and the CPU time of one timed part.
class Measure {
public:
    Measure() : m_cpu(process_cpu_seconds()), m_start(Clock::now()) {}
    Figures done(benchmark::State& state, const std::string& name) const {
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        const double mb = static_cast<double>(file_size) / (1 << 20);
        Figures f{mb / seconds, (process_cpu_seconds() - m_cpu) * 1000 / mb};
        state.counters["MB/s"] = f.mb_per_s;
        state.counters["CPU ms/MB"] = f.cpu_ms_per_mb;
        results()[name] = f;
        return f;
    }
    // The figures of done(), with the CPU time another process spent instead.
    static void use_cpu_of_other(benchmark::State& state, const std::string& name, double cpu_seconds) {
        Figures& f = results()[name];
        f.cpu_ms_per_mb = cpu_seconds * 1000 / (static_cast<double>(file_size) / (1 << 20));
        state.counters["CPU ms/MB"] = f.cpu_ms_per_mb;
    }

private:
    double m_cpu;
    Clock::time_point m_start;
};

void BM_CorvaneShellCat(benchmark::State& state) {
    auto& p = peer();
    const ssh::session::ShellOptions options{.read_size = static_cast<std::size_t>(state.range(0))};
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
    ssh::ConnectParams params{"127.0.0.1",     "root",  core::inventory::secret::SshKey(p.keys / "id"),
                              registry,        store,   tofu_tx,
                              kbi_tx,          nullptr, p.sshd.port(),
                              false,           false,   std::nullopt,
                              ssh::Keepalive{}};
    auto connection = testing::block_on(runtime.executor(), ssh::Connection::connect(std::move(params)));
    if (!connection) {
        state.SkipWithError(connection.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto session = testing::block_on(
            runtime.executor(), ssh::session::Session::open(
                                    *connection, "xterm-256color", 80, 24,
                                    core::inventory::Vendor(core::inventory::Vendor::Kind::linux), options));
        if (!session) {
            state.SkipWithError(session.error().message().c_str());
            break;
        }
        auto& s = **session;
        auto input = [&](std::string_view text) {
            (void)testing::block_on(runtime.executor(), s.send_input(std::string(text)));
        };
        input(ready_command);
        while (s.output().scrollback()->snapshot().find(ready_answer) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s.output().scrollback()->clear();
        const Measure measure;
        input(p.cat_command());
        testing::block_on(runtime.executor(), s.output().wait_closed());
        measure.done(state, "corvane read " + std::to_string(state.range(0)));
        // Everything arrived: the ring ends with the file's last line.
        if (s.output().scrollback()->snapshot().find(p.last_line) == std::string::npos)
            state.SkipWithError("output incomplete");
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

// The floor: libssh in blocking mode, one channel, one thread reading it in a
// plain loop, with our algorithm lists so both sides pay the same cipher.
void BM_LibsshChannelLoop(benchmark::State& state) {
    auto& p = peer();
    const ssh::ClientConfig config = ssh::client_config();
    const std::string kex = ssh::library_kex_list(config), host_keys = ssh::library_list(config.host_keys),
                      ciphers = ssh::library_list(config.ciphers), macs = ssh::library_list(config.macs);
    for (auto _ : state) {
        ssh_session s = ssh_new();
        const unsigned int port = p.sshd.port();
        const int no = 0;
        ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(s, SSH_OPTIONS_PORT, &port);
        ssh_options_set(s, SSH_OPTIONS_USER, "root");
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kex.c_str());
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_keys.c_str());
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
        ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, macs.c_str());
        ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, macs.c_str());
        ssh_key key = nullptr;
        ssh_channel channel = nullptr;
        auto fail = [&](const char* what) {
            state.SkipWithError((std::string(what) + ": " + ssh_get_error(s)).c_str());
        };
        // The host key is the test sshd's own, on loopback: not checked here.
        if (ssh_connect(s) != SSH_OK) {
            fail("connect");
        } else if (ssh_pki_import_privkey_file((p.keys / "id").c_str(), nullptr, nullptr, nullptr, &key) !=
                       SSH_OK ||
                   ssh_userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) {
            fail("authenticate");
        } else if (!(channel = ssh_channel_new(s)) || ssh_channel_open_session(channel) != SSH_OK ||
                   ssh_channel_request_pty_size(channel, "xterm-256color", 80, 24) != SSH_OK ||
                   ssh_channel_request_shell(channel) != SSH_OK) {
            fail("shell");
        } else {
            std::vector<char> buffer(32768);
            std::string seen;
            ssh_channel_write(channel, ready_command.data(),
                              static_cast<std::uint32_t>(ready_command.size()));
            while (seen.find(ready_answer) == std::string::npos) {
                const int n = ssh_channel_read(channel, buffer.data(), 4096, 0);
                if (n <= 0) break;
                seen.append(buffer.data(), static_cast<std::size_t>(n));
            }
            const std::string cat = p.cat_command();
            std::size_t total = 0;
            std::string tail;
            const Measure measure;
            ssh_channel_write(channel, cat.data(), static_cast<std::uint32_t>(cat.size()));
            for (;;) {
                const int n =
                    ssh_channel_read(channel, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
                if (n > 0) {
                    total += static_cast<std::size_t>(n);
                    tail.append(buffer.data(), static_cast<std::size_t>(n));
                    if (tail.size() > 1024) tail.erase(0, tail.size() - 512);
                    continue;
                }
                if (n < 0 || ssh_channel_is_eof(channel)) break;
            }
            measure.done(state, "libssh channel loop");
            if (total < file_size || tail.find(p.last_line) == std::string::npos)
                state.SkipWithError("output incomplete");
        }
        if (channel) {
            ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        ssh_key_free(key);
        ssh_disconnect(s);
        ssh_free(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_LibsshChannelLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenSSH's client with a remote pseudo-terminal (`ssh -tt`), its shell
// driven through pipes like the other two. Its CPU is another process's.
void BM_OpenSshTtyCat(benchmark::State& state) {
    auto& p = peer();
    const std::vector<std::string> args = test_peers::openssh_client_argv(
        p.keys / "id", p.keys / "openssh_known_hosts", p.sshd.port(), {"-tt"});
    for (auto _ : state) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp("ssh", argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        auto write_all = [&](std::string_view text) {
            while (!text.empty()) {
                const ssize_t n = ::write(to_child[1], text.data(), text.size());
                if (n <= 0) return;
                text.remove_prefix(static_cast<std::size_t>(n));
            }
        };
        std::vector<char> buffer(1 << 16);
        std::string seen;
        write_all(ready_command);
        while (seen.find(ready_answer) == std::string::npos) {
            const ssize_t n = ::read(from_child[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            seen.append(buffer.data(), static_cast<std::size_t>(n));
        }
        std::size_t total = 0;
        std::string tail;
        const double ssh_cpu_before = child_cpu_seconds(pid);
        const Measure measure;
        write_all(p.cat_command());
        for (;;) {
            const ssize_t n = ::read(from_child[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
            tail.append(buffer.data(), static_cast<std::size_t>(n));
            if (tail.size() > 1024) tail.erase(0, tail.size() - 512);
        }
        measure.done(state, "openssh -tt");
        ::close(to_child[1]);
        ::close(from_child[0]);
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // Its CPU time to its exit, less what it had spent before the command.
        Measure::use_cpu_of_other(state, "openssh -tt",
                                  seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime) - ssh_cpu_before);
        if (total < file_size || tail.find(p.last_line) == std::string::npos) {
            state.SkipWithError("ssh cat failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_OpenSshTtyCat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string load_before = load_average();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
                load_average().c_str());
    const auto& r = results();
    for (const auto& [name, f] : r) {
        if (f.cpu_ms_per_mb >= 0)
            std::printf("%-24s %8.1f MB/s %8.2f CPU ms/MB\n", name.c_str(), f.mb_per_s, f.cpu_ms_per_mb);
        else
            std::printf("%-24s %8.1f MB/s\n", name.c_str(), f.mb_per_s);
    }
    const auto ours = r.find("corvane read 32768");
    for (const char* theirs : {"libssh channel loop", "openssh -tt"})
        if (auto it = r.find(theirs); ours != r.end() && it != r.end())
            std::printf("corvane / %-20s %6.2f\n", theirs, ours->second.mb_per_s / it->second.mb_per_s);
    return 0;
}
