/*
 * Finds a usable identity in a running SSH agent and speaks the agent's length-prefixed protocol
 * over a local stream socket. SshAgentSession::open dials the $SSH_AUTH_SOCK agent, select lists
 * its identities and settles on one, and a pinned reference that fails there gets a second try at
 * the 1Password socket. Listing and signing both pass through exchange, which writes one frame and
 * reads one reply, so requests on a client must not overlap. Certificates are reduced to the key
 * they certify before hashing, so one pin matches either form.
 */
#include "auth/agent.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "auth/agent_protocol.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "rt/use_tuple.hpp"

namespace corvane::auth {

namespace fs = std::filesystem;

// A const at namespace scope would normally be local to this translation unit; the extern
// declaration in agent.hpp is what lets other files link to it.
const std::string_view agent_contention_hint =
    "On Linux desktops several agents compete for $SSH_AUTH_SOCK (GNOME Keyring, systemd's ssh-agent.socket, "
    "gpg-agent). If you use the 1Password agent: mask the competing user units, set SSH_AUTH_SOCK to "
    "~/.1password/agent.sock in ~/.config/environment.d/, then log out and back in — running apps keep the "
    "old "
    "value until re-login. If you use another agent, make sure ITS socket wins the same way. See "
    "docs/security/secrets.md \"Linux: agent contention\". Avoid `eval $(ssh-agent -s)`: it starts yet "
    "another "
    "agent.";

namespace {

using agent_protocol::put_string;
using agent_protocol::put_u32;
using agent_protocol::Reader;

// Returns raw hash bytes, not text. The buffer has room for the largest hash and `len` cuts it to
// the real size, for example 32 bytes for SHA-256. The length is passed explicitly because the
// bytes may include NULs.
std::string digest(std::string_view data, const EVP_MD* md) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The match is exact, so "sha256" yields null. Callers react differently to null: key_fingerprint
// falls back to SHA-256, while find_by_fingerprint rejects the pin.
const EVP_MD* digest_for(std::string_view algorithm) {
    if (algorithm == "SHA256") return EVP_sha256();
    if (algorithm == "SHA512") return EVP_sha512();
    return nullptr;
}

// Fields of the certified key that follow a certificate's nonce, by base type.
int certified_fields(std::string_view base) {
    if (base == "ssh-rsa") return 2;
    if (base == "ssh-dss") return 4;
    if (base.starts_with("ecdsa-sha2-")) return 2;
    if (base == "ssh-ed25519") return 1;
    // Security-key types carry an application string on top of the fields of their plain
    // counterparts: 2 + 1 for ECDSA, 1 + 1 for Ed25519.
    if (base.starts_with("sk-ecdsa-sha2-")) return 3;
    if (base == "sk-ssh-ed25519@openssh.com") return 2;
    return -1;
}

struct DialError {
    std::string text;
};

// The SSH_AUTH_SOCK agent, with the texts users know for the common failures.
asio::awaitable<std::expected<AgentClient, DialError>> dial_ssh_auth_sock() {
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (!path) co_return std::unexpected(DialError{"Environment variable `SSH_AUTH_SOCK` not found"});
    auto client = co_await AgentClient::connect(path);
    if (client) co_return std::move(*client);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as existing; the connect
    // error in the first test covers that case. The error_code overload keeps the lookup from
    // throwing.
    if (client.error() == std::errc::no_such_file_or_directory || !fs::exists(fs::symlink_status(path, ec)))
        co_return std::unexpected(
            DialError{"Unable to connect to ssh-agent. The environment variable `SSH_AUTH_SOCK` was set, but "
                      "it points to a "
                      "nonexistent file or directory."});
    // Something exists at the path but did not accept the connection, as when an agent died and
    // left its socket file behind. The system's own message is passed on.
    co_return std::unexpected(DialError{client.error().message()});
}

BackendError unreachable_ssh_auth_sock(const DialError& e) {
    return BackendError::unavailable(
        "ssh_agent", fmt::format("could not connect to SSH agent via $SSH_AUTH_SOCK: {}. {}", e.text,
                                 agent_contention_hint));
}

}  // namespace

std::string_view empty_hint(AgentOrigin origin) {
    switch (origin) {
        case AgentOrigin::ssh_auth_sock:
            return "ssh agent has no identities loaded. Run `ssh-add ~/.ssh/<key>` or, in 1Password, enable "
                   "the SSH "
                   "agent and turn on the key.";
        case AgentOrigin::one_password_agent:
            return "the 1Password SSH agent is reachable but serving no keys — 1Password is locked, or the "
                   "key isn't "
                   "authorized for the agent. Unlock 1Password and confirm the key is enabled.";
    }
    return {};
}

// A certificate holds its type, a nonce, the key's fields and then the certificate data. The plain
// key is rebuilt from the base type and those fields, so an Ed25519 certificate becomes
// "ssh-ed25519" plus one field. Everything after them is ignored, hence two certificates for one
// key give equal results.
std::optional<std::string> certified_key_blob(std::string_view key_blob) {
    Reader r(key_blob);
    auto type = r.string();
    if (!type) return std::nullopt;
    constexpr std::string_view cert_suffix = "-cert-v01@openssh.com";
    // A blob of any other type is returned whole; only its type string has been parsed.
    if (!type->ends_with(cert_suffix)) return std::string(key_blob);
    std::string base(type->substr(0, type->size() - cert_suffix.size()));
    if (base.starts_with("sk-")) base += "@openssh.com";
    const int fields = certified_fields(base);
    // The read moves the reader past the nonce; without it the loop below would copy the nonce as
    // the first key field.
    if (fields < 0 || !r.string()) return std::nullopt;  // the nonce
    std::string out;
    put_string(out, base);
    for (int i = 0; i < fields; ++i) {
        auto f = r.string();
        if (!f) return std::nullopt;
        put_string(out, *f);
    }
    return out;
}

std::string key_fingerprint(std::string_view key_blob, std::string_view algorithm) {
    const EVP_MD* md = digest_for(algorithm);
    // Both variables change together so that the label names the hash really used: asking for
    // "MD5" gives "SHA256:...".
    if (!md) md = EVP_sha256(), algorithm = "SHA256";
    // A blob that cannot be parsed is hashed as it stands, so a fingerprint is produced for it
    // too.
    const std::string key = certified_key_blob(key_blob).value_or(std::string(key_blob));
    return fmt::format("{}:{}", algorithm, core::base64_encode_unpadded(digest(key, md)));
}

asio::awaitable<std::expected<AgentClient, std::error_code>> AgentClient::connect(std::string path) {
    AgentClient::Socket socket(co_await asio::this_coro::executor);
    asio::local::stream_protocol::endpoint endpoint;
    // The endpoint constructor throws when the path is too long for a local socket address.
    // Catching it here keeps the failure in the returned error_code, like a failed connect.
    try {
        endpoint = asio::local::stream_protocol::endpoint(path);
    } catch (const std::system_error& e) {
        co_return std::unexpected(e.code());
    }
    auto [ec] = co_await socket.async_connect(endpoint, rt::use_tuple);
    if (ec) co_return std::unexpected(ec);
    co_return AgentClient(std::move(socket));
}

// Sends one request and returns the reply body without its length prefix; the first byte is the
// message type. A one-byte request goes out as five bytes, 00 00 00 01 and the byte itself. After
// an error the stream may stand in the middle of a frame, so the client should be dropped, not
// reused.
asio::awaitable<std::expected<std::string, std::string>> AgentClient::exchange(std::string request) {
    std::string frame;
    put_string(frame, request);
    auto [wec, written] = co_await asio::async_write(m_socket, asio::buffer(frame), rt::use_tuple);
    if (wec) co_return std::unexpected(wec.message());
    std::array<unsigned char, 4> head{};
    auto [hec, hn] = co_await asio::async_read(m_socket, asio::buffer(head), rt::use_tuple);
    if (hec)
        co_return std::unexpected(hec == asio::error::eof ? std::string("agent closed the connection")
                                                          : hec.message());
    // The length is big-endian: 00 00 01 02 means 258. Each byte is widened first so that the
    // shift by 24 cannot run into the sign bit of an int.
    const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // Checked before the body is allocated, which bounds the memory an agent can make us reserve.
    // Refusing zero is also what lets callers read reply[0] without a test of their own.
    if (len == 0 || len > agent_protocol::max_message)
        co_return std::unexpected(fmt::format("agent sent a message of {} bytes", len));
    std::string body(len, '\0');
    auto [bec, bn] = co_await asio::async_read(m_socket, asio::buffer(body), rt::use_tuple);
    if (bec) co_return std::unexpected(bec.message());
    (void)written, (void)hn, (void)bn;
    co_return body;
}

asio::awaitable<std::expected<std::vector<AgentIdentity>, std::string>> AgentClient::request_identities() {
    CO_TRY(auto reply,
           co_await exchange(std::string(1, static_cast<char>(agent_protocol::request_identities))));
    // char may be signed; the cast keeps types of 128 and above from comparing as negative
    // numbers.
    const auto type = static_cast<std::uint8_t>(reply[0]);
    if (type == agent_protocol::failure) co_return std::unexpected(std::string("agent refused the request"));
    if (type != agent_protocol::identities_answer)
        co_return std::unexpected(fmt::format("unexpected agent reply type {}", type));
    Reader r(std::string_view(reply).substr(1));
    auto count = r.u32();
    if (!count) co_return std::unexpected(std::string("malformed identities answer"));
    std::vector<AgentIdentity> out;
    // The count is the agent's claim and is not used to reserve memory. If it exceeds the data,
    // the first failed read ends the loop and the whole answer is rejected, with no partial list.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto blob = r.string();
        auto comment = r.string();
        if (!blob || !comment) co_return std::unexpected(std::string("malformed identities answer"));
        // The reader works on `reply`, which dies with this coroutine, so both strings are copied
        // out.
        out.push_back({std::string(*blob), std::string(*comment)});
    }
    co_return out;
}

// The views are read only once the returned awaitable runs, so their bytes must stay valid until
// then. SshAgentSession::sign passes its own member, which means the session must not be moved or
// destroyed in between.
asio::awaitable<std::expected<std::string, std::string>> AgentClient::sign(std::string_view key_blob,
                                                                           std::string_view data,
                                                                           std::uint32_t flags) {
    std::string request(1, static_cast<char>(agent_protocol::sign_request));
    put_string(request, key_blob);
    put_string(request, data);
    put_u32(request, flags);
    CO_TRY(auto reply, co_await exchange(std::move(request)));
    const auto type = static_cast<std::uint8_t>(reply[0]);
    if (type == agent_protocol::failure) co_return std::unexpected(std::string("agent refused to sign"));
    if (type != agent_protocol::sign_response)
        co_return std::unexpected(fmt::format("unexpected agent reply type {}", type));
    Reader r(std::string_view(reply).substr(1));
    auto signature = r.string();
    if (!signature) co_return std::unexpected(std::string("malformed sign response"));
    co_return std::string(*signature);
}

std::optional<fs::path> onepassword_socket_path() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    fs::path path = fs::path(home) / ".1password/agent.sock";
    std::error_code ec;
    // A dangling symlink also passes this test; open then reports a failed connection to this path
    // and not the earlier error.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

// Only connects: no request is sent, and the 1Password socket is not tried.
asio::awaitable<Result<AgentClient::Socket>> open_agent_byte_stream() {
    auto client = co_await dial_ssh_auth_sock();
    if (!client) co_return std::unexpected(unreachable_ssh_auth_sock(client.error()));
    co_return std::move(*client).into_socket();
}

Result<std::string> find_by_fingerprint(const std::vector<AgentIdentity>& identities, std::string_view pin) {
    const auto colon = pin.find(':');
    const std::string_view algorithm = pin.substr(0, colon);
    // Without a colon, `algorithm` is the whole pin, so npos is tested explicitly. A non-null `md`
    // therefore guarantees that `colon + 1` below is a valid offset.
    const EVP_MD* md = colon == std::string_view::npos ? nullptr : digest_for(algorithm);
    std::optional<std::string> wanted;
    if (md) {
        if (auto bytes = core::base64_decode_unpadded(pin.substr(colon + 1))) wanted = std::move(*bytes);
    }
    // The decoded length must equal the hash size, 32 bytes for SHA256 or 64 for SHA512, so a
    // truncated pin is reported as invalid and not as a missing key.
    if (!md || !wanted || wanted->size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
        return std::unexpected(BackendError::resolve_failed(
            fmt::format("auth profile pin {} is not a valid OpenSSH fingerprint (expected `SHA256:<base64>`)",
                        core::quote_text(pin))));
    std::vector<std::string> seen;
    for (const auto& identity : identities) {
        const auto key = certified_key_blob(identity.key_blob);
        // An identity whose blob cannot be parsed is neither matched nor listed in the error.
        if (!key) continue;
        const std::string d = digest(*key, md);
        if (d == *wanted) return *key;
        // Hashed with the pin's own algorithm, so the listed values can be compared with the pin
        // directly.
        seen.push_back(fmt::format("{}:{}", algorithm, core::base64_encode_unpadded(d)));
    }
    return std::unexpected(BackendError::resolve_failed(fmt::format(
        "no agent identity matches pin {}. Loaded identities: [{}]. Either fix the auth profile's "
        "fingerprint or `ssh-add` the missing key.",
        core::quote_text(pin), fmt::join(seen, ", "))));
}

// Takes over the client: on success it moves into the session, on failure its connection closes
// with it.
asio::awaitable<Result<SshAgentSession>> SshAgentSession::select(AgentClient client,
                                                                 std::optional<std::string> pin,
                                                                 AgentOrigin origin) {
    auto identities = co_await client.request_identities();
    if (!identities)
        co_return std::unexpected(
            BackendError::resolve_failed(fmt::format("agent identity list failed: {}", identities.error())));
    if (identities->empty())
        co_return std::unexpected(BackendError::resolve_failed(std::string(empty_hint(origin))));
    if (pin) {
        CO_TRY(auto key, find_by_fingerprint(*identities, *pin));
        std::string blob;
        // find_by_fingerprint returns the plain key, but a sign request must name the blob as the
        // agent listed it, which may be a certificate. If a key and its certificate are both
        // loaded, the one listed first is used.
        for (const auto& identity : *identities)
            if (certified_key_blob(identity.key_blob) == key) {
                blob = identity.key_blob;
                break;
            }
        co_return SshAgentSession(std::move(client), std::move(blob), std::move(key), origin);
    }
    // The number of identities is part of the sentence. It is a count, so no
    // outside text can reach the message this way.
    using core::log::Level;
    // Tested first so the message is not formatted when warnings are off.
    if (core::log::enabled(Level::warn, "auth::agent"))
        core::log::emit(
            Level::warn, "auth::agent",
            fmt::format("ssh_agent SecretRef has no public_key_fingerprint pin; using the first identity "
                        "(1 of {} loaded). Pin a fingerprint in the auth profile to make this "
                        "deterministic.",
                        identities->size()),
            {});
    // front() is valid because an empty list has already returned above.
    std::string blob = identities->front().key_blob;
    std::string key = certified_key_blob(blob).value_or(blob);
    co_return SshAgentSession(std::move(client), std::move(blob), std::move(key), origin);
}

asio::awaitable<Result<SshAgentSession>> SshAgentSession::open(std::optional<std::string> pin) {
    // SshAgentSession has no default constructor, so the result starts as an error; one of the two
    // branches below replaces it.
    Result<SshAgentSession> first = std::unexpected(BackendError::no_entry("ssh_agent"));
    auto client = co_await dial_ssh_auth_sock();
    // `pin` is copied, not moved, because the fallback at the end needs it again.
    if (client)
        first = co_await select(std::move(*client), pin, AgentOrigin::ssh_auth_sock);
    else
        first = std::unexpected(unreachable_ssh_auth_sock(client.error()));
    // Without a pin the first outcome is final, whether success or failure.
    if (first || !pin) co_return first;
    const auto fallback = onepassword_socket_path();
    // With no second socket to try, the caller gets the first agent's error unchanged.
    if (!fallback) co_return first;
    auto second = co_await AgentClient::connect(fallback->string());
    if (!second)
        co_return std::unexpected(BackendError::unavailable(
            "ssh_agent",
            fmt::format(
                "the pinned key was not in the SSH_AUTH_SOCK agent, and the 1Password SSH agent at {} could "
                "not be reached ({}). Turn it on in 1Password → Settings → Developer → \"Use the SSH "
                "agent\", and make sure 1Password is running and unlocked.",
                fallback->string(), second.error().message())));
    CORVANE_LOG_INFO(
        "auth::agent",
        "pinned key not in the SSH_AUTH_SOCK agent; resolving via the 1Password SSH agent socket");
    // From here the second agent's outcome replaces the first error. The origin passed along makes
    // an empty list produce the 1Password hint.
    co_return co_await select(std::move(*second), pin, AgentOrigin::one_password_agent);
}

}  // namespace corvane::auth
