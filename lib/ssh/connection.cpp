#include "ssh/connection.hpp"

#include <libssh/server.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "auth/agent_protocol.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/scope_exit.hpp"
#include "core/try.hpp"
#include "rt/blocking.hpp"
#include "rt/timeout.hpp"
#include "rt/use_tuple.hpp"
#include "ssh/agent_forward.hpp"
#include "ssh/agent_proxy.hpp"
#include "ssh/handshake_error.hpp"
#include "ssh/keyboard_interactive.hpp"
#include "ssh/shell_channel.hpp"
#include "ssh/tunnel.hpp"

namespace corvane::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// Everything the handshake and authentication of one attempt share.
struct Attempt {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    auth::SecretRef secret;
    std::shared_ptr<auth::SecretRegistry> registry;
    std::shared_ptr<HostKeyStore> host_keys;
    rt::Mpsc<HostKeyConfirmRequest>::Sender tofu;
    rt::Mpsc<KbiPromptRequest>::Sender kbi;
    PauseSender pause;
    bool allow_weak_crypto = false;
    bool forward_agent = false;
    Keepalive keepalive;
    // What the host-key check knows better than the library.
    std::optional<SshError> captured;
    std::optional<ConfirmedPin> pending_pin;
    // Set while the transport is open and no SSH banner has come.
    std::shared_ptr<std::atomic<bool>> awaiting_banner;
};

using Ready = std::optional<SshError>;  // nothing: ready

asio::awaitable<std::expected<int, SshError>> tcp_connect(const std::string& host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), rt::use_tuple);
    if (rec) co_return std::unexpected(SshError::network(host, port, rec.message()));
    if (endpoints.empty())
        co_return std::unexpected(SshError::network(host, port, "could not resolve to any address"));
    std::error_code last;
    for (const auto& entry : endpoints) {
        asio::ip::tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), rt::use_tuple);
        if (ec) {
            last = ec;
            continue;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        co_return socket.release();
    }
    co_return std::unexpected(SshError::network(host, port, last.message()));
}

std::vector<AuthMethod> remaining_methods(ssh_session session) {
    const int list = ssh_userauth_list(session, nullptr);
    std::vector<AuthMethod> out;
    if (list & SSH_AUTH_METHOD_NONE) out.push_back(AuthMethod::none);
    if (list & SSH_AUTH_METHOD_PASSWORD) out.push_back(AuthMethod::password);
    if (list & SSH_AUTH_METHOD_PUBLICKEY) out.push_back(AuthMethod::public_key);
    if (list & SSH_AUTH_METHOD_HOSTBASED) out.push_back(AuthMethod::host_based);
    if (list & SSH_AUTH_METHOD_INTERACTIVE) out.push_back(AuthMethod::keyboard_interactive);
    return out;
}

// A verdict of the server: success, or refusal with what remains.
struct Verdict {
    bool success = false;
    std::vector<AuthMethod> remaining;
    bool partial = false;
};

Verdict verdict_of(ssh_session session, int rc) {
    if (rc == SSH_AUTH_SUCCESS) return {true, {}, false};
    return {false, remaining_methods(session), rc == SSH_AUTH_PARTIAL};
}

std::expected<void, SshError> map_verdict(const Verdict& v, const std::string& user) {
    if (v.success) return {};
    return std::unexpected(SshError::auth_failed(
        user, fmt::format("server rejected the credential. Remaining methods: {}, partial_success={}",
                          render_methods(v.remaining), v.partial ? "true" : "false")));
}

KbiAsker kbi_asker(Attempt& a) {
    return KbiAsker{a.host, a.port, a.username, a.kbi, a.pause};
}

asio::awaitable<std::expected<Verdict, SshError>> authenticate_interactive(LibsshSession& session,
                                                                           Attempt& a) {
    const KbiAsker asker = kbi_asker(a);
    CO_TRY(const int rc, co_await keyboard_interactive(session, asker, nullptr));
    co_return verdict_of(session.get(), rc);
}

asio::awaitable<std::expected<Verdict, SshError>> authenticate_password_with_kbi_fallback(
    LibsshSession& session, Attempt& a, const core::SecretString& password) {
    ssh_session s = session.get();
    int rc;
    {
        const std::string copy(password.view());
        rc = co_await session.drive(
            [&] { return ssh_userauth_password(s, a.username.c_str(), copy.c_str()); }, SSH_AUTH_AGAIN);
    }
    if (rc == SSH_AUTH_ERROR)
        co_return std::unexpected(SshError::other("password auth runtime error: " + session.error_text()));
    Verdict v = verdict_of(s, rc);
    if (v.success || !server_offers_kbi(v.remaining)) co_return v;
    CORVANE_LOG_DEBUG("ssh", "password method refused; attempting keyboard-interactive fallback",
                      field("user", a.username));
    const KbiAsker asker = kbi_asker(a);
    CO_TRY(const int kbi_rc, co_await keyboard_interactive(session, asker, &password));
    co_return verdict_of(s, kbi_rc);
}

asio::awaitable<std::expected<Verdict, SshError>> authenticate_agent(std::shared_ptr<LibsshSession> session,
                                                                     Attempt& a) {
    auto opened = co_await a.registry->open_ssh_agent_session(a.secret);
    if (!opened) co_return std::unexpected(SshError::auth_failed(a.username, opened.error().message()));
    auto agent = std::make_shared<auth::SshAgentSession>(std::move(*opened));
    ssh_key pubkey = nullptr;
    {
        const std::string b64 = core::base64_encode(agent->public_key());
        // The key type is the first string of a public key's wire encoding.
        const std::string type(
            auth::agent_protocol::Reader(agent->public_key()).string().value_or(std::string_view()));
        if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &pubkey) !=
            SSH_OK)
            co_return std::unexpected(
                SshError::auth_failed(a.username, "agent signing failed: unreadable public key"));
    }
    KeyPtr key(pubkey);
    const bool is_rsa = ssh_key_type(pubkey) == SSH_KEYTYPE_RSA;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        co_return std::unexpected(SshError::auth_failed(a.username, "agent signing failed: socketpair"));
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket ours(ex);
    std::error_code ec;
    ours.assign(asio::local::stream_protocol(), fds[0], ec);
    // libssh owns its end from here on and closes it with the session.
    ssh_set_agent_socket(session->get(), fds[1]);
    auto proxy =
        rt::spawn(ex,
                  [](asio::local::stream_protocol::socket s, std::shared_ptr<auth::SshAgentSession> ag,
                     bool rsa, bool sha1) -> asio::awaitable<void> {
                      co_await serve_agent_proxy(std::move(s), *ag, rsa, sha1);
                  }(std::move(ours), agent, is_rsa, a.allow_weak_crypto));

    // libssh talks to the agent with blocking reads, so this one call runs on
    // the blocking pool with the session in blocking mode; the session is
    // untouched by anyone else meanwhile, and kept alive by the call.
    auto call = [session, user = a.username] {
        ssh_set_blocking(session->get(), 1);
        const int rc = ssh_userauth_agent(session->get(), user.c_str());
        ssh_set_blocking(session->get(), 0);
        std::string error = rc == SSH_AUTH_ERROR ? session->error_text() : std::string();
        return std::pair<int, std::string>(rc, std::move(error));
    };
    auto [rc, error] = co_await rt::spawn_blocking(std::move(call));
    proxy.abort();
    if (rc == SSH_AUTH_ERROR)
        co_return std::unexpected(SshError::auth_failed(a.username, "agent signing failed: " + error));
    co_return verdict_of(session->get(), rc);
}

asio::awaitable<std::expected<void, SshError>> authenticate_key_file(LibsshSession& session, Attempt& a) {
    std::expected<auth::libssh::PrivateKey, auth::BackendError> loaded =
        std::unexpected(auth::BackendError::no_entry("ssh_key"));
    {
        auto guard = InteractionPauseGuard::enter(a.pause);
        loaded = co_await a.registry->load_ssh_key(a.secret);
    }
    if (!loaded) co_return std::unexpected(SshError::auth_failed(a.username, loaded.error().message()));
    ssh_session s = session.get();
    ssh_key private_key = loaded->get();
    const bool is_rsa = ssh_key_type(private_key) == SSH_KEYTYPE_RSA;
    // libssh 0.10 keeps the server's server-sig-algs to itself and picks the
    // RSA hash from it, within the accepted types of the set in use (ssh-rsa
    // only in the legacy one). A probe without a signature tells a key the
    // server does not know from a signature it would not take.
    bool assumed_sha2 = is_rsa && !a.allow_weak_crypto;
    ssh_key public_raw = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(private_key, &public_raw) != SSH_OK)
        co_return std::unexpected(
            SshError::auth_failed(a.username, "key auth failed: cannot derive the public key"));
    KeyPtr public_key(public_raw);
    int rc = co_await session.drive(
        [&] { return ssh_userauth_try_publickey(s, a.username.c_str(), public_key.get()); }, SSH_AUTH_AGAIN);
    // Without rsa-sha2 in the server's server-sig-algs libssh would sign with
    // ssh-rsa, which the modern set does not accept: it refuses locally, with
    // nothing sent, and the server's verdict says nothing about the key.
    if ((rc == SSH_AUTH_ERROR || rc == SSH_AUTH_DENIED) && assumed_sha2 &&
        session.error_text().find("is not allowed") != std::string::npos)
        co_return std::unexpected(SshError::legacy_rsa_required(a.host, a.port, a.username));
    if (rc == SSH_AUTH_ERROR)
        co_return std::unexpected(
            SshError::auth_failed(a.username, "key auth failed: " + session.error_text()));
    if (rc != SSH_AUTH_SUCCESS) co_return map_verdict(verdict_of(s, rc), a.username);
    rc = co_await session.drive([&] { return ssh_userauth_publickey(s, a.username.c_str(), private_key); },
                                SSH_AUTH_AGAIN);
    if (rc == SSH_AUTH_ERROR)
        co_return std::unexpected(
            SshError::auth_failed(a.username, "key auth failed: " + session.error_text()));
    const Verdict v = verdict_of(s, rc);
    if (!v.success && assumed_sha2) {
        if (std::ranges::find(v.remaining, AuthMethod::public_key) != v.remaining.end())
            co_return std::unexpected(SshError::legacy_rsa_required(a.host, a.port, a.username));
        co_return std::unexpected(
            SshError::auth_failed(a.username,
                                  "server rejected the RSA key signed with rsa-sha2-512 and offers no "
                                  "further public-key method. Verify "
                                  "the key is installed for this user, or that the device accepts rsa-sha2 "
                                  "or ssh-rsa signatures (or use "
                                  "an ed25519 key)."));
    }
    co_return map_verdict(v, a.username);
}

asio::awaitable<std::expected<void, SshError>> authenticate(std::shared_ptr<LibsshSession> session,
                                                            Attempt& a) {
    namespace secret = core::inventory::secret;
    const auto& value = a.secret.value();
    if (std::holds_alternative<secret::Keyring>(value) || std::holds_alternative<secret::Op>(value) ||
        std::holds_alternative<secret::Env>(value)) {
        std::expected<core::SecretString, auth::BackendError> password =
            std::unexpected(auth::BackendError::no_entry("keyring"));
        {
            auto guard = InteractionPauseGuard::enter(a.pause);
            password = co_await a.registry->resolve_value(a.secret);
        }
        if (!password)
            co_return std::unexpected(SshError::auth_failed(a.username, password.error().message()));
        CO_TRY(auto v, co_await authenticate_password_with_kbi_fallback(*session, a, *password));
        // Said plainly when the server takes passwords at all and did not ask
        // for more (a partial success is a second factor, not a refusal).
        const bool takes_passwords =
            std::ranges::find(v.remaining, AuthMethod::password) != v.remaining.end() ||
            std::ranges::find(v.remaining, AuthMethod::keyboard_interactive) != v.remaining.end();
        if (!v.success && !v.partial && takes_passwords)
            co_return std::unexpected(SshError::password_refused(a.username, a.host, a.port));
        co_return map_verdict(v, a.username);
    }
    if (std::holds_alternative<secret::SshKey>(value)) co_return co_await authenticate_key_file(*session, a);
    if (std::holds_alternative<secret::SshAgent>(value)) {
        CO_TRY(auto v, co_await authenticate_agent(session, a));
        co_return map_verdict(v, a.username);
    }
    if (std::holds_alternative<secret::Prompt>(value)) {
        CO_TRY(auto v, co_await authenticate_interactive(*session, a));
        co_return map_verdict(v, a.username);
    }
    co_return std::unexpected(SshError::auth_failed(a.username,
                                                    "the EncryptedFile backend lands in a later phase; use "
                                                    "an ssh_key file, the SSH agent (1Password works), or "
                                                    "a password backend (keyring, op, env) for now."));
}

asio::awaitable<bool> confirm_with_user(Attempt& a, const Fingerprint& presented,
                                        const std::string& algorithm, std::optional<Fingerprint> previous) {
    auto guard = InteractionPauseGuard::enter(a.pause);
    auto [reply_tx, reply_rx] = rt::Oneshot<bool>::channel();
    HostKeyConfirmRequest request{a.host,
                                  a.port,
                                  presented.to_string(),
                                  algorithm,
                                  previous ? std::optional<std::string>(previous->to_string()) : std::nullopt,
                                  std::move(reply_tx)};
    auto sent = co_await a.tofu.send(std::move(request));
    if (!sent) {
        a.captured =
            SshError::host_key_unanswered("host-key confirm channel closed before request was delivered");
        co_return false;
    }
    auto answer = co_await reply_rx.recv();
    if (!answer) {
        a.captured = SshError::host_key_unanswered("host-key responder dropped without answering");
        co_return false;
    }
    if (*answer) {
        a.pending_pin = ConfirmedPin{presented, algorithm, previous.has_value()};
        co_return true;
    }
    if (previous)
        a.captured = SshError::host_key_changed(a.host, a.port, previous->to_string(), presented.to_string(),
                                                a.host_keys->path());
    else
        a.captured = SshError::host_key_declined(a.host, a.port);
    co_return false;
}

asio::awaitable<bool> check_server_key(LibsshSession& session, Attempt& a) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session.get(), &raw) != SSH_OK) {
        a.captured = SshError::other("ssh handshake: " + session.error_text());
        co_return false;
    }
    KeyPtr key(raw);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) {
        a.captured = SshError::other("ssh handshake: cannot encode the server's host key");
        co_return false;
    }
    const auto wire = core::base64_decode(b64);
    ssh_string_free_char(b64);
    if (!wire) {
        a.captured = SshError::other("ssh handshake: cannot encode the server's host key");
        co_return false;
    }
    const Fingerprint presented = Fingerprint::sha256(*wire);
    const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
    const std::string algorithm = type ? type : "unknown";
    auto pinned = co_await a.host_keys->lookup(a.host, a.port);
    if (!pinned) {
        a.captured = std::move(pinned.error());
        co_return false;
    }
    if (!*pinned) co_return co_await confirm_with_user(a, presented, algorithm, std::nullopt);
    if (**pinned == presented) co_return true;
    co_return co_await confirm_with_user(a, presented, algorithm, **pinned);
}

asio::awaitable<ChannelReply> open_channel(const std::shared_ptr<LibsshSession>& session,
                                           const asio::any_io_executor& strand, const std::string* host,
                                           std::uint16_t port) {
    ssh_session s = session->get();
    ssh_channel channel = ssh_channel_new(s);
    if (!channel) co_return std::unexpected(session->error_text());
    const int rc = co_await session->drive([&] {
        return host ? ssh_channel_open_forward(channel, host->c_str(), port, "127.0.0.1", 0)
                    : ssh_channel_open_session(channel);
    });
    if (rc != SSH_OK) {
        std::string why = session->error_text();
        ssh_channel_free(channel);
        co_return std::unexpected(why.empty() ? std::string("channel open refused") : why);
    }
    co_return std::make_shared<Channel>(session, channel, strand);
}

// With agent forwarding on, the server's agent channels are answered as soon
// as libssh has read them, by whichever user of the session read the socket.
asio::awaitable<void> serve_server_requests(std::shared_ptr<LibsshSession> session, InboundPolicy inbound) {
    auto strand = co_await asio::this_coro::executor;
    while (session->connected()) {
        co_await session->wait_socket();
        answer_server_requests(session, strand, inbound);
        session->pumped();
    }
}

// After authentication: channel requests one at a time, the server's own
// requests, and a keepalive when the server has been quiet for an interval.
// Between them it sleeps: no timer runs but the keepalive's.
asio::awaitable<void> handle_actor_loop(std::shared_ptr<LibsshSession> session,
                                        rt::Mpsc<ConnCmd>::Receiver commands, Keepalive keepalive,
                                        InboundPolicy inbound) {
    auto strand = co_await asio::this_coro::executor;
    // Forwarded agent channels end with the connection, not with whatever
    // the device keeps open on its side.
    const core::ScopeExit end_relays([closed = inbound.closed, &relay_session = *session] {
        *closed = true;
        relay_session.wake_waiters();
    });
    // Without agent forwarding the server has nothing to open that would be
    // accepted: its other requests are answered on the actor's turns.
    StrandTask serving;
    const core::ScopeExit stop_serving([&serving] { serving.abort(); });
    if (inbound.forward_agent) serving = StrandTask::spawn(strand, serve_server_requests(session, inbound));
    // Probes sent since the server was last heard from. libssh may read (and
    // drop) the answer while it sends the next probe, so the count of bytes
    // received (the kernel's on TCP, the tunnel's on a jump hop) tells whether
    // the server said anything; on any other socket, whether it has input now.
    // The silence is counted from the server's last word (when libssh last
    // read the socket), not from the actor's turn.
    unsigned unanswered = 0;
    bool given_up = false;
    std::optional<std::uint64_t> received = session->bytes_received();
    auto last_turn = Clock::now();
    auto next_probe = last_turn + keepalive.interval;
    for (;;) {
        count_wakeup();
        if (session->connected()) answer_server_requests(session, strand, inbound);
        session->pumped();
        if (!given_up) {
            const auto now_received = session->bytes_received();
            const bool heard = now_received ? now_received != received : session->readable_now();
            received = now_received;
            if (heard) {
                unanswered = 0;
                // Heard since the last turn; libssh's last read is when, unless
                // the bytes still wait in the socket.
                const auto word = std::max(session->last_heard(), last_turn);
                next_probe = word + keepalive.interval;
            }
        }
        last_turn = Clock::now();
        // Not an expected inside an expected: see the GCC 12 rules in rt/rt.hpp.
        auto receive = [](rt::Mpsc<ConnCmd>::Receiver& rx) -> asio::awaitable<std::optional<ConnCmd>> {
            auto r = co_await rx.recv();
            if (!r) co_return std::nullopt;
            co_return std::move(*r);
        };
        auto next = co_await rt::timeout_at(next_probe, receive(commands));
        if (!next) {
            if (Clock::now() < next_probe) continue;
            next_probe = Clock::now() + keepalive.interval;
            if (given_up || !session->connected()) continue;
            if (unanswered == keepalive.max_unanswered) {
                CORVANE_LOG_WARN("ssh", "keepalive probes unanswered; closing the connection",
                                 field("probes", unanswered));
                // Not ssh_disconnect: it frees the buffers of channels that
                // shells and relays still read. A dead socket fails them cleanly.
                ::shutdown(session->fd(), SHUT_RDWR);
                given_up = true;
                continue;
            }
            ssh_send_keepalive(session->get());
            session->pumped();
            ++unanswered;
            continue;
        }
        if (!*next) co_return;  // every sender is gone
        if (auto* open = std::get_if<OpenSession>(&**next)) {
            auto reply = co_await open_channel(session, strand, nullptr, 0);
            (void)open->reply.send(std::move(reply));
        } else if (auto* tcpip = std::get_if<OpenDirectTcpip>(&**next)) {
            auto reply = co_await open_channel(session, strand, &tcpip->host, tcpip->port);
            (void)tcpip->reply.send(std::move(reply));
        }
    }
}

// The connection's task: handshake, host key, authentication, pin, then the
// actor loop. It reports once on `ready`.
asio::awaitable<void> run_connection(core::UniqueFd fd, std::shared_ptr<std::atomic<std::uint64_t>> delivered,
                                     ClientConfig config, std::shared_ptr<Attempt> a,
                                     rt::Mpsc<ConnCmd>::Receiver commands, rt::Oneshot<Ready>::Sender ready) {
    auto strand = co_await asio::this_coro::executor;
    auto created = LibsshSession::create(strand, fd.release(), config, a->host, a->port, a->username);
    if (!created) {
        (void)ready.send(std::move(created.error()));
        co_return;
    }
    std::shared_ptr<LibsshSession> session = std::move(*created);
    if (delivered) session->count_received_by(std::move(delivered));
    auto banner_seen = [&] {
        const char* banner = ssh_get_serverbanner(session->get());
        return banner && std::string_view(banner).starts_with("SSH-");
    };
    const int rc = co_await session->drive([&] {
        const int r = ssh_connect(session->get());
        if (a->awaiting_banner && banner_seen()) *a->awaiting_banner = false;
        return r;
    });
    if (rc != SSH_OK) {
        // Nothing that speaks SSH took the connection: not a question of algorithms.
        if (!banner_seen()) {
            (void)ready.send(SshError::no_ssh_server(a->host, a->port));
            co_return;
        }
        (void)ready.send(classify_handshake_error(session->error_text(), a->host, a->port, a->captured));
        co_return;
    }
    if (!co_await check_server_key(*session, *a)) {
        (void)ready.send(
            classify_handshake_error("the server's host key was rejected", a->host, a->port, a->captured));
        co_return;
    }
    if (ready.is_closed()) co_return;
    auto authenticated = co_await authenticate(session, *a);
    if (!authenticated) {
        (void)ready.send(std::move(authenticated.error()));
        co_return;
    }
    // An attempt its caller gave up on stops here: no pin from it.
    if (ready.is_closed()) co_return;
    if (auto pin = std::exchange(a->pending_pin, std::nullopt)) {
        std::expected<void, SshError> saved;
        if (pin->replaces)
            saved = co_await a->host_keys->replace(a->host, a->port, pin->fingerprint, pin->algorithm);
        else
            saved = co_await a->host_keys->insert(a->host, a->port, pin->fingerprint, pin->algorithm);
        if (!saved && saved.error().kind() == SshError::Kind::known_hosts_duplicate) {
            // Another attempt pinned this host meanwhile: the same key is
            // success, another one is not.
            auto now = co_await a->host_keys->lookup(a->host, a->port);
            if (now && *now && **now == pin->fingerprint)
                saved = {};
            else
                saved = std::unexpected(
                    SshError::host_key_changed(a->host, a->port, now && *now ? (*now)->to_string() : "?",
                                               pin->fingerprint.to_string(), a->host_keys->path()));
        }
        if (!saved) {
            (void)ready.send(std::move(saved.error()));
            co_return;
        }
    }
    const Keepalive keepalive = a->keepalive;
    InboundPolicy inbound{.host = a->host, .port = a->port, .forward_agent = a->forward_agent};
    // The attempt's prompt senders and credentials are not needed any more.
    a.reset();
    if (!ready.send(Ready{})) co_return;
    co_await handle_actor_loop(std::move(session), std::move(commands), keepalive, std::move(inbound));
}

}  // namespace

Channel::~Channel() {
    if (!m_channel) return;
    // libssh calls for this session belong on the actor's strand.
    asio::post(m_strand, [session = std::move(m_session), channel = m_channel] {
        if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
        ssh_channel_free(channel);
        // Closing flushes, which may read what others wait for.
        session->pumped();
    });
}

Connection::~Connection() {
    m_task.abort();
}

asio::awaitable<std::expected<std::shared_ptr<Channel>, SshError>> Connection::open_session_channel() {
    auto [tx, rx] = rt::Oneshot<ChannelReply>::channel();
    ConnCmd command = OpenSession{std::move(tx)};
    auto sent = co_await m_commands.send(std::move(command));
    if (!sent)
        co_return std::unexpected(SshError::channel_open_failed("channel_open_session: Channel send error"));
    auto reply = co_await rx.recv();
    if (!reply)
        co_return std::unexpected(SshError::channel_open_failed("channel_open_session: Channel send error"));
    if (!*reply)
        co_return std::unexpected(SshError::channel_open_failed("channel_open_session: " + reply->error()));
    co_return std::move(**reply);
}

asio::awaitable<ChannelReply> Connection::open_direct_tcpip(std::string host, std::uint16_t port) {
    auto [tx, rx] = rt::Oneshot<ChannelReply>::channel();
    ConnCmd command = OpenDirectTcpip{std::move(host), port, std::move(tx)};
    auto sent = co_await m_commands.send(std::move(command));
    if (!sent) co_return std::unexpected(std::string("the jump connection is no longer alive"));
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string("the jump connection closed mid-request"));
    co_return std::move(*reply);
}

namespace {

asio::awaitable<std::expected<std::shared_ptr<Connection>, SshError>> connect_attempt(
    ConnectParams params, PauseSender pause, std::shared_ptr<std::atomic<bool>> awaiting_banner) {
    // A jump hop's transport is a direct-tcpip channel of the previous hop.
    core::UniqueFd fd;
    std::shared_ptr<std::atomic<std::uint64_t>> delivered;
    if (params.via) {
        CO_TRY(auto tunnel, co_await open_tunnel(*params.via, params.host, params.port));
        fd = std::move(tunnel.fd);
        delivered = std::move(tunnel.delivered);
    } else {
        CO_TRY(const int raw, co_await tcp_connect(params.host, params.port));
        fd = core::UniqueFd(raw);
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->host = params.host;
    attempt->port = params.port;
    attempt->username = params.username;
    attempt->secret = std::move(params.secret);
    attempt->registry = std::move(params.registry);
    attempt->host_keys = std::move(params.host_keys);
    attempt->tofu = std::move(params.tofu);
    attempt->kbi = std::move(params.kbi);
    attempt->pause = std::move(pause);
    attempt->allow_weak_crypto = params.allow_weak_crypto;
    attempt->forward_agent = params.forward_agent;
    attempt->keepalive = params.keepalive;
    attempt->awaiting_banner = std::move(awaiting_banner);
    *attempt->awaiting_banner = true;
    ClientConfig config = params.allow_weak_crypto ? legacy_client_config() : client_config();

    auto [cmd_tx, cmd_rx] = rt::Mpsc<ConnCmd>::channel(8);
    auto [ready_tx, ready_rx] = rt::Oneshot<Ready>::channel();
    auto ex = co_await asio::this_coro::executor;
    auto task = rt::spawn(ex, run_connection(std::move(fd), std::move(delivered), std::move(config),
                                             std::move(attempt), std::move(cmd_rx), std::move(ready_tx)));
    // An attempt abandoned here (deadline, cancel) takes its task with it.
    core::ScopeExit abort_guard([&task] { task.abort(); });
    auto ready = co_await ready_rx.recv();
    if (!ready)
        co_return std::unexpected(SshError::other("connect actor task dropped before signaling ready"));
    if (*ready) co_return std::unexpected(std::move(**ready));
    abort_guard.release();
    co_return std::make_shared<Connection>(params.host, params.port, params.username, params.forward_agent,
                                           std::move(cmd_tx), std::move(task), std::move(params.via));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Connection>, SshError>> connect_inner(ConnectParams params,
                                                                                    PauseSender pause) {
    co_return co_await connect_attempt(std::move(params), std::move(pause),
                                       std::make_shared<std::atomic<bool>>(false));
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, SshError>> Connection::connect(
    ConnectParams params) {
    const auto budget = params.timeout.value_or(std::chrono::seconds(30));
    auto [pause_tx, pause_rx] = rt::Watch<bool>::channel(false);
    const std::string host = params.host;
    const std::uint16_t port = params.port;
    auto awaiting_banner = std::make_shared<std::atomic<bool>>(false);
    Sleeper sleep = steady_sleep;
    auto result = co_await deadline_with_interaction_pause<std::shared_ptr<Connection>>(
        connect_attempt(std::move(params), std::move(pause_tx), awaiting_banner), std::move(pause_rx), budget,
        host, port, std::move(sleep));
    // The deadline ran out on a connection that never heard an SSH banner.
    if (!result && result.error().kind() == SshError::Kind::timeout && *awaiting_banner)
        co_return std::unexpected(SshError::no_ssh_server(host, port));
    co_return result;
}

}  // namespace corvane::ssh
