#pragma once

// A test client of the SSH engine that trusts every host key and logs in
// with one key file, and remote commands run on a plain exec channel.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "rt/rt.hpp"
#include "ssh/connection.hpp"
#include "testing/block_on.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::ssh::test {

// sshd options under which a command starts without root's shell start-up
// files (bash reads ~/.bashrc for a top-level shell run by sshd), which are
// this machine's business, not the engine's.
inline test_peers::Sshd::Options quick_shell() {
    test_peers::Sshd::Options options;
    options.config.push_back("SetEnv SHLVL=1");
    return options;
}

class Client {
public:
    Client(rt::Runtime& runtime, std::filesystem::path pins, std::filesystem::path key)
        : m_runtime(runtime), m_key(std::move(key)) {
        m_registry = auth::SecretRegistry::create(std::make_shared<auth::KeyringBackend>(),
                                                  std::make_shared<auth::OpBackend>(std::nullopt),
                                                  std::make_shared<auth::SshAgentBackend>());
        m_store = *testing::block_on(runtime.executor(), HostKeyStore::open(pins));
    }

    std::expected<std::shared_ptr<Connection>, SshError> connect(std::uint16_t port,
                                                                 std::shared_ptr<Connection> via = nullptr,
                                                                 bool forward_agent = false) {
        auto [tofu_tx, tofu_rx] = rt::Mpsc<HostKeyConfirmRequest>::channel(4);
        auto [kbi_tx, kbi_rx] = rt::Mpsc<KbiPromptRequest>::channel(4);
        auto trust = rt::spawn(m_runtime.executor(),
                               [](rt::Mpsc<HostKeyConfirmRequest>::Receiver rx) -> asio::awaitable<void> {
                                   while (auto r = co_await rx.recv()) (void)r->reply.send(true);
                               }(std::move(tofu_rx)));
        ConnectParams params{"127.0.0.1",
                             "root",
                             core::inventory::secret::SshKey(m_key),
                             m_registry,
                             m_store,
                             std::move(tofu_tx),
                             std::move(kbi_tx),
                             std::move(via),
                             port,
                             false,
                             forward_agent,
                             std::chrono::seconds(30),
                             m_keepalive};
        auto result = testing::block_on(m_runtime.executor(), Connection::connect(std::move(params)));
        trust.abort();
        return result;
    }

    // The keepalive of the connections made afterwards.
    void use_keepalive(Keepalive keepalive) { m_keepalive = keepalive; }

private:
    rt::Runtime& m_runtime;
    std::filesystem::path m_key;
    Keepalive m_keepalive;
    std::shared_ptr<auth::SecretRegistry> m_registry;
    std::shared_ptr<HostKeyStore> m_store;
};

struct Exec {
    Exec(const char* c) : command(c) {}
    Exec(std::string c) : command(std::move(c)) {}

    std::string command;
    bool forward_agent = false;
    // Fills the buffer with the next input bytes; 0 ends the input. None:
    // the input ends at once.
    std::function<std::size_t(char*, std::size_t)> input;
    // Receives standard output as it comes; by default it is kept in `out`.
    std::function<void(std::string_view)> output;
};

struct ExecResult {
    std::string error;  // why the channel failed, if it did
    int status = -1;
    std::string out;
    std::string err;
};

// Runs on the channel's strand, like every libssh call of its session.
inline asio::awaitable<ExecResult> run_on_channel(std::shared_ptr<Channel> channel, Exec exec) {
    ExecResult result;
    LibsshSession& session = *channel->session();
    ssh_channel c = channel->get();
    if (exec.forward_agent &&
        co_await session.drive([&] { return ssh_channel_request_auth_agent(c); }) != SSH_OK) {
        result.error = "auth-agent request: " + session.error_text();
        co_return result;
    }
    if (co_await session.drive([&] { return ssh_channel_request_exec(c, exec.command.c_str()); }) != SSH_OK) {
        result.error = "exec request: " + session.error_text();
        co_return result;
    }
    std::string pending;
    std::size_t sent = 0;
    bool input_done = !exec.input;
    if (input_done) ssh_channel_send_eof(c);
    bool out_eof = false, err_eof = false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        bool progress = false;
        for (int is_stderr : {0, 1}) {
            bool& eof = is_stderr ? err_eof : out_eof;
            if (eof) continue;
            const int n = ssh_channel_read_nonblocking(c, buffer.data(),
                                                       static_cast<std::uint32_t>(buffer.size()), is_stderr);
            if (n > 0) {
                const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
                if (is_stderr)
                    result.err += got;
                else if (exec.output)
                    exec.output(got);
                else
                    result.out += got;
                progress = true;
            } else if (n == SSH_EOF || ssh_channel_is_closed(c)) {
                eof = true;
            } else if (n == SSH_ERROR) {
                result.error = "read: " + session.error_text();
                co_return result;
            }
        }
        if (!input_done && sent == pending.size()) {
            pending.resize(64 * 1024);
            pending.resize(exec.input(pending.data(), pending.size()));
            sent = 0;
            if (pending.empty()) {
                input_done = true;
                ssh_channel_send_eof(c);
            }
        }
        if (sent < pending.size()) {
            const int n = ssh_channel_write(c, pending.data() + sent,
                                            static_cast<std::uint32_t>(pending.size() - sent));
            if (n == SSH_ERROR) {
                result.error = "write: " + session.error_text();
                co_return result;
            }
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = true;
            }
        }
        if (out_eof && err_eof) break;
        session.pumped();
        if (progress) continue;
        co_await session.wait_socket();
    }
    // The exit status comes just before the channel closes.
    for (int turn = 0; turn < 500; ++turn) {
        result.status = ssh_channel_get_exit_status(c);
        session.pumped();
        if (result.status >= 0 || ssh_channel_is_closed(c)) break;
        co_await session.wait_socket();
    }
    co_return result;
}

// Opens a session channel on `connection` and runs one command on it.
inline ExecResult run(rt::Runtime& runtime, Connection& connection, Exec exec) {
    auto channel = testing::block_on(runtime.executor(), connection.open_session_channel());
    if (!channel) {
        ExecResult failed;
        failed.error = "open: " + channel.error().message();
        return failed;
    }
    const auto strand = (*channel)->strand();
    return testing::block_on(strand, run_on_channel(std::move(*channel), std::move(exec)));
}

}  // namespace corvane::ssh::test
