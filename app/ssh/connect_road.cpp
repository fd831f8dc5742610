#include "app/ssh/connect_road.hpp"

#include <asio/this_coro.hpp>

#include "app/app_state.hpp"
#include "app/session/output_bridge.hpp"
#include "app/session/terminal_table.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"

namespace corvane::app {

asio::awaitable<std::expected<std::string, std::string>> do_connect_inner(
    ConnectContext ctx, std::shared_ptr<TerminalTable> terminals, std::string device_id,
    ResolvedConnectParams params) {
    const auto vendor = params.vendor;
    CO_TRY(auto connection, co_await establish_connection_chain(ctx, device_id, std::move(params)));
    const ssh::session::ShellOptions options;
    auto opened = co_await ssh::session::Session::open(connection, std::string(shell_term), shell_cols,
                                                       shell_rows, vendor, options);
    if (!opened) co_return std::unexpected(opened.error().message());
    std::shared_ptr<ssh::session::Session> session = std::move(*opened);

    std::string id = core::new_uuid_v4();
    // The bridge runs before the entry is inserted and before the reply, from
    // the session's first byte on.
    const auto executor = co_await asio::this_coro::executor;
    auto bridge = spawn_output_bridge(executor, ctx.app, session->output().subscribe_from_start(),
                                      session->output().closed(), id);
    terminals->insert(id, TerminalEntry{std::move(session), std::move(device_id), std::move(bridge),
                                        SshOrigin{std::move(connection)}});
    co_return id;
}

asio::awaitable<std::expected<std::string, std::string>> connect_device(
    AppHandle& app, std::shared_ptr<AppState> state, std::shared_ptr<SshState> ssh,
    std::shared_ptr<TerminalTable> terminals, std::string device_id) {
    CO_TRY(auto params, co_await lookup_connect_params(*state->inventory, device_id));
    ConnectContext ctx{app, state->secret_registry, std::move(ssh), state->inventory};
    // The dispatcher never cancels a command, so a call the interface stops
    // waiting for still finishes the road and registers its session.
    co_return co_await do_connect_inner(ctx, std::move(terminals), device_id, std::move(params));
}

}  // namespace corvane::app
