/*
 * Opens SSH connections, directly or through a chain of jump hosts, and asks the user before
 * falling back to legacy algorithms. establish_connection_chain calls establish_connection per
 * hop, which runs try_connect and, on certain failures, emits a question and suspends. The answer
 * arrives through the separate command weak_crypto_decision, which finds the waiting coroutine in
 * a map held by SshState under host and port. Coroutines here take the context by reference, so it
 * must outlive them.
 */
#include "app/ssh/connect.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "app/ipc/record_args.hpp"
#include "app/ssh/prompts.hpp"
#include "core/inventory/mutator.hpp"
#include "core/log.hpp"
#include "core/scope_exit.hpp"
#include "core/try.hpp"

namespace corvane::app {

namespace inv = core::inventory;

namespace {

// The kind and the offered algorithms go into the event payload as they are; offered may be empty.
struct WeakCryptoQuestion {
    std::string kind;
    std::vector<std::string> offered;
};

// The failures the legacy algorithm set may cure, with what the user is shown.
std::optional<WeakCryptoQuestion> weak_crypto_question(const ssh::SshError& error) {
    // Each matching case logs the failure before the user is asked. Any other kind gives nothing,
    // and the caller then reports the plain error without a dialog.
    switch (error.kind()) {
        case ssh::SshError::Kind::legacy_rsa_required:
            CORVANE_LOG_WARN("app::ssh", "device requires the legacy SHA-1 ssh-rsa key signature",
                             field("host", error.host()), field("port", error.port()));
            return WeakCryptoQuestion{"RSA key signature", {"ssh-rsa (SHA-1)"}};
        case ssh::SshError::Kind::weak_crypto:
            CORVANE_LOG_WARN("app::ssh", "server offers only weak algorithms", field("host", error.host()),
                             field("port", error.port()), field("detail", error.detail()),
                             field("kind", error.algorithm_kind()),
                             field("offered", fmt::format("{}", fmt::join(error.offered(), ","))));
            return WeakCryptoQuestion{error.algorithm_kind(), error.offered()};
        case ssh::SshError::Kind::handshake_interrupted:
            CORVANE_LOG_WARN("app::ssh", "strict handshake interrupted", field("host", error.host()),
                             field("port", error.port()), field("detail", error.detail()));
            // There is no algorithm list to show for a broken handshake, so the event carries an
            // empty array.
            return WeakCryptoQuestion{"handshake", {}};
        default:
            return std::nullopt;
    }
}

asio::awaitable<std::expected<WeakCryptoVerdict, std::string>> await_weak_crypto_decision(
    const ConnectContext& ctx, const std::string& device_id, const HopParams& hop,
    WeakCryptoQuestion question) {
    // One end goes into the shared map for weak_crypto_decision, the other is awaited here. The
    // key is host and port, without the device id, so there is one pending question per address.
    auto [reply, verdict] = rt::Oneshot<WeakCryptoVerdict>::channel();
    // Stored before the event, so an immediate answer finds it; a replaced
    // entry's waiter sees its question dismissed.
    HostPort key{hop.host, hop.port};
    PendingWeakCrypto entry{std::move(reply)};
    co_await ctx.ssh->weak_crypto_verdicts()->insert(std::move(key), std::move(entry));
    Json payload = Json::object();
    payload["host"] = hop.host;
    payload["port"] = hop.port;
    payload["device_id"] = device_id;
    payload["kind"] = question.kind;
    payload["offered"] = question.offered;
    ctx.app.emit("weak-crypto:confirm", payload);
    auto answer = co_await verdict.recv();
    // No answer means the sending end was dropped unused, for instance because a newer question
    // for the same host and port replaced the entry. That is an error, not a refusal.
    if (!answer) co_return std::unexpected(std::string("weak-crypto dialog dismissed without verdict"));
    co_return *answer;
}

}  // namespace

// Makes one attempt. While it runs, two bridge tasks carry host key and keyboard-interactive
// prompts from the connection to the app.
asio::awaitable<std::expected<ConnectionPtr, ssh::SshError>> try_connect(const ConnectContext& ctx,
                                                                         HopParams hop, ConnectionPtr via) {
    const auto executor = co_await asio::this_coro::executor;
    auto [tofu_tx, tofu_rx] = rt::Mpsc<ssh::HostKeyConfirmRequest>::channel(8);
    auto [kbi_tx, kbi_rx] = rt::Mpsc<ssh::KbiPromptRequest>::channel(8);
    // Declared outside the block so that it survives the teardown of the bridges; the placeholder
    // error is overwritten by the outcome of connect.
    std::expected<ConnectionPtr, ssh::SshError> result = std::unexpected(ssh::SshError::other("not started"));
    {
        auto tofu_bridge =
            spawn_tofu_bridge(executor, ctx.app, std::move(tofu_rx), ctx.ssh->host_key_answers());
        auto kbi_bridge = spawn_kbi_bridge(executor, ctx.app, std::move(kbi_rx), ctx.ssh->kbi_answers());
        // Aborts the bridges however the attempt ends, cancellation included.
        const core::ScopeExit stop_bridges([&] {
            tofu_bridge.abort();
            kbi_bridge.abort();
        });
        // The fields of hop are copied, not moved, because host and port are needed again for the
        // key after the attempt. The sending ends of both channels move in, paired with the
        // receivers the bridges hold.
        ssh::ConnectParams params{
            .host = hop.host,
            .username = hop.username,
            .secret = hop.secret,
            .registry = ctx.registry,
            .host_keys = ctx.ssh->host_keys(),
            .tofu = std::move(tofu_tx),
            .kbi = std::move(kbi_tx),
            .via = std::move(via),
            .port = hop.port,
            .allow_weak_crypto = hop.allow_weak_crypto,
            .forward_agent = hop.forward_agent,
            .timeout = std::nullopt,
            .keepalive = {},
        };
        result = co_await ssh::Connection::connect(std::move(params));
    }
    // An answer sent after the attempt ended must find nothing to answer.
    const HostPort key{hop.host, hop.port};
    co_await ctx.ssh->kbi_answers()->take(key);
    co_return result;
}

// Makes at most three attempts. Through a tunnel with two interrupted handshakes these are strict,
// strict again, then legacy after consent; a direct connection makes at most two.
asio::awaitable<std::expected<ConnectionPtr, std::string>> establish_connection(const ConnectContext& ctx,
                                                                                std::string device_id,
                                                                                HopParams hop,
                                                                                ConnectionPtr via) {
    // hop and via are passed as copies, since later attempts need them again.
    auto first = co_await try_connect(ctx, hop, via);
    if (first) co_return std::move(*first);
    ssh::SshError error = std::move(first).error();
    // The legacy set was already offered.
    if (hop.allow_weak_crypto) co_return std::unexpected(error.message());

    // Through a tunnel an interrupted handshake is often the tunnel, not the server.
    if (via && error.kind() == ssh::SshError::Kind::handshake_interrupted) {
        auto again = co_await try_connect(ctx, hop, via);
        if (again) co_return std::move(*again);
        // The newer error replaces the first one, so the question describes the latest failure: if
        // the second attempt reports weak algorithms, the user sees that list.
        error = std::move(again).error();
    }

    auto question = weak_crypto_question(error);
    if (!question) co_return std::unexpected(error.message());

    CO_TRY(auto verdict, co_await await_weak_crypto_decision(ctx, device_id, hop, std::move(*question)));
    // A refusal ends here, before anything is stored, even when remember is set.
    if (!verdict.accept)
        co_return std::unexpected(
            fmt::format("user declined to allow weak crypto for {}:{}", hop.host, hop.port));
    // Stored before the retry, so the choice is kept even if the retry fails. A failed save is
    // only logged, because the consent still holds for this connection. Without an inventory there
    // is nowhere to store it.
    if (verdict.remember && ctx.inventory) {
        if (auto saved = co_await persist_allow_weak_crypto(*ctx.inventory, device_id); !saved)
            CORVANE_LOG_WARN("app::ssh", "failed to persist allow_weak_crypto", field("e", saved.error()),
                             field("device_id", device_id));
    }

    // The last attempt: its failure is returned as text and raises no further question.
    hop.allow_weak_crypto = true;
    auto retried = co_await try_connect(ctx, std::move(hop), std::move(via));
    if (!retried) co_return std::unexpected(retried.error().message());
    co_return std::move(*retried);
}

// Each connection becomes the tunnel for the next. With hops A and B and target T, A is dialled
// directly, B through A, and T through B. The first failing hop ends the chain.
asio::awaitable<std::expected<ConnectionPtr, std::string>> establish_connection_chain(
    const ConnectContext& ctx, const std::string& device_id, ResolvedConnectParams params) {
    std::vector<ResolvedHop> hops = std::exchange(params.hops, {});
    // Empty for the first hop, which therefore connects directly; with no hops at all the target
    // does.
    ConnectionPtr previous;
    for (auto& hop : hops) {
        // Names the hop in the error, as in "via jump host gate (gw:22): ...", so the user can
        // tell which link of the chain failed.
        const std::string label = fmt::format("{} ({}:{})", hop.device_id, hop.host, hop.port);
        // Jump hosts never forward the agent, whatever their own setting.
        HopParams jump{
            .host = hop.host,
            .port = hop.port,
            .username = hop.username,
            .secret = hop.secret,
            .allow_weak_crypto = hop.allow_weak_crypto,
            .forward_agent = false,
        };
        // The hop's own device id is passed, so a question and a remembered consent concern the
        // jump host, not the target.
        auto connected = co_await establish_connection(ctx, hop.device_id, std::move(jump), previous);
        if (!connected)
            co_return std::unexpected(fmt::format("via jump host {}: {}", label, connected.error()));
        previous = std::move(*connected);
    }
    HopParams last{
        .host = params.host,
        .port = params.port,
        .username = params.username,
        .secret = params.secret,
        .allow_weak_crypto = params.allow_weak_crypto,
        .forward_agent = params.forward_agent,
    };
    // Only this last connection carries the configured forward_agent value.
    co_return co_await establish_connection(ctx, device_id, std::move(last), std::move(previous));
}

std::expected<WeakCryptoDecisionArgs, std::string> WeakCryptoDecisionArgs::read_json(const JsonInput& value) {
    namespace rec = record_args::rec;
    using rec::Reader;
    using rec::ValueRef;
    // The readers are matched with names by position, so both arrays must keep the same order.
    static constexpr std::array<rec::Field<WeakCryptoDecisionArgs>, 4> fields{{
        record_args::host<WeakCryptoDecisionArgs>,
        record_args::port<WeakCryptoDecisionArgs>,
        {true, false,
         [](Reader& r, ValueRef v, WeakCryptoDecisionArgs& a) { return rec::read_bool(r, v, a.accept); }},
        {true, false,
         [](Reader& r, ValueRef v, WeakCryptoDecisionArgs& a) { return rec::read_bool(r, v, a.remember); }},
    }};
    static constexpr std::array<std::string_view, 4> names{"host", "port", "accept", "remember"};
    return record_args::read(value, fields, names, "struct WeakCryptoDecisionArgs",
                             "struct WeakCryptoDecisionArgs with 4 elements");
}

asio::awaitable<std::expected<void, std::string>> weak_crypto_decision(const SshState& ssh,
                                                                       WeakCryptoDecisionArgs args) {
    const HostPort key{args.host, args.port};
    // Taking the entry removes it, so a second answer to the same question finds nothing pending.
    // Host and port must equal those sent in the event.
    auto entry = co_await ssh.weak_crypto_verdicts()->take(key);
    if (!entry)
        co_return std::unexpected(
            fmt::format("no pending weak-crypto confirmation for {}:{}", args.host, args.port));
    // A failed send means the answer reached no waiter, and the caller is told so instead of
    // getting a success.
    if (!entry->reply.send(WeakCryptoVerdict{args.accept, args.remember}))
        co_return std::unexpected(std::string("weak-crypto responder already consumed"));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> persist_allow_weak_crypto(inv::LiveInventory& inventory,
                                                                            std::string device_id) {
    // The usual edit frame: reloaded when changed on disk, re-validated, written
    // atomically, and left as it was in memory and on disk when any step fails.
    co_return co_await inventory.with_writable_doc(
        [&device_id](toml_edit::Document& doc) -> std::expected<void, inv::InventoryError> {
            // The typed view is parsed from the document being edited, so the lookup sees the same
            // devices the update will change.
            auto file = inv::parsed_inventory(doc);
            if (!file) return std::unexpected(inv::InventoryError::parse("inventory", 0, file.error()));
            auto it = std::ranges::find(file->device, device_id, &inv::Device::id);
            if (it == file->device.end())
                return std::unexpected(inv::InventoryError::device_not_found(device_id));
            // A copy of the whole record with one flag changed, so update_device receives the
            // other fields with their present values. The lambda may hold device_id by reference
            // because the coroutine frame owns it until the edit is done.
            inv::Device device = *it;
            device.allow_weak_crypto = true;
            return inv::mutator::update_device(doc, device_id, device);
        });
}

}  // namespace corvane::app
