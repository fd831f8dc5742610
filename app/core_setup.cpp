/*
 * Builds the application's state objects at start-up, registers them and connects those that
 * depend on each other. The order follows the dependencies: the terminal table comes before the
 * console watcher, the agent's scrollback source and the chat approvals, which all work on it. The
 * cloud state is shared in the same way by the sign-in callback and the chat's model clients.
 */
#include "app/core_setup.hpp"

#include "app/api/api_executor.hpp"
#include "app/api/api_session_state.hpp"
#include "app/app_state.hpp"
#include "app/approval/approvals.hpp"
#include "app/approval/chat_approvals.hpp"
#include "app/captures/captures.hpp"
#include "app/chat/chat_state.hpp"
#include "app/cloud/cloud_commands.hpp"
#include "app/console/console.hpp"
#include "app/deep_link.hpp"
#include "app/exit_state.hpp"
#include "app/files/files_state.hpp"
#include "app/network.hpp"
#include "app/paths.hpp"
#include "app/pcap/capture_source.hpp"
#include "app/pcap/registry.hpp"
#include "app/policy/policy_state.hpp"
#include "app/secret_commands.hpp"
#include "app/session/session_log.hpp"
#include "app/session/terminal_table.hpp"
#include "app/settings/resolvers.hpp"
#include "app/ssh/ssh_state.hpp"
#include "app/terminal/agent_sessions.hpp"
#include "app/terminal/session_executor.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "rt/task.hpp"

namespace corvane::app {

// Errors stay in the result instead of being handled here; install_core_state checks it and passes
// the error on.
std::expected<AppState, std::string> build_app_state() {
    return AppState::create(core::inventory::inventory_path(paths::config_dir()),
                            settings::resolve_policies_dir(policy_setup::resource_dir()),
                            settings::resolve_user_policies_dir());
}

// Stops at the first failure and returns its text. The objects registered up to then stay in
// `states`, so an error means a partly filled registry, and start-up cannot simply go on with it.
std::expected<void, std::string> install_core_state(StateRegistry& states, rt::Runtime& runtime,
                                                    AppHandle& app_handle,
                                                    std::expected<AppState, std::string> app_state,
                                                    corvane::console::HotplugOptions console_ports) {
    // Start-up's state objects.
    auto cloud_state = TRY(cloud::make_cloud_state(settings::resolve_strict_tls()));
    states.manage(cloud_state);
    states.manage(std::make_shared<ExitState>());
    states.manage(std::make_shared<OpenWorkRegistry>());
    states.manage(std::make_shared<SessionLogState>());

    // The setup sequence.
    if (!app_state) return std::unexpected(std::move(app_state.error()));
    // The pin store is read on the runtime's blocking pool.
    auto pin_file = ssh::HostKeyStore::default_path();
    if (!pin_file) return std::unexpected(pin_file.error().message());
    // Blocks the calling thread until the store is read, so it must not be called from the thread
    // that has to run that work. The result has two layers: the outer one is empty if the task
    // gave no result, the inner one holds the error of SshState::create.
    auto ssh_state = rt::block_on(runtime.executor(), SshState::create(std::move(*pin_file)));
    if (!ssh_state) return std::unexpected(std::string("SSH state did not start"));
    if (!*ssh_state) return std::unexpected(ssh_state->error().message());
    states.manage(std::move(**ssh_state));
    auto api_sessions = std::make_shared<api_sessions::ApiSessionState>();
    states.manage(api_sessions);
    // Moved to the heap because the sweep, the chat and the API executor share it; app_state must
    // not be read after this.
    auto shared_state = std::make_shared<AppState>(std::move(*app_state));
    states.manage(shared_state);
    // Open SSH shells and consoles hold back quitting; local shells never do.
    auto terminals = std::make_shared<TerminalTable>();
    states.manage(terminals);
    // Needs the OpenWorkRegistry registered above, as it is fetched back from `states` here.
    states.get<OpenWorkRegistry>()->add(terminals);
    // Detached: the sweep lives as long as the runtime.
    rt::spawn(runtime.executor(), run_cache_sweep_loop(shared_state->secret_registry));

    auto deep_links = std::make_shared<DeepLinkListener>();
    // The browser sign-in is the deep links' one consumer.
    deep_links->add_consumer([&app_handle, cloud_state](std::string url) {
        return cloud::handle_deep_link_callback(app_handle, cloud_state, std::move(url));
    });
    states.manage(deep_links);

    network::install(app_handle, states, runtime.executor());

    // Comes after the table is made, because the reopening task started in there looks for dropped
    // consoles in it.
    console::install(states, runtime, app_handle, terminals, std::move(console_ports));
    auto captures = pcap::install(states);
    // File sessions hold back quitting while they transfer.
    files::install(states);
    // Set before the first command can run, so every reader sees it.
    shared_state->agent_sessions = make_agent_scrollback_source(
        terminals, std::make_shared<api_sessions::ApiScrollbackSource>(api_sessions));
    states.manage(std::make_shared<captures::CaptureState>());
    auto approvals = std::make_shared<approval::ApprovalState>();
    states.manage(approvals);
    // The chat panel's model clients share the account's cloud client.
    auto chats =
        chat::ChatState::with_factory(std::make_unique<chat::CloudClientFactory>(cloud_state->client),
                                      [shared_state] { return shared_state->agent_sessions; });
    // Approved commands run on the same terminal table and API sessions that the user works with,
    // so the executors get those objects and not new ones.
    chats->set_approvals(std::make_shared<approval::ChatApprovalSide>(
        approvals, std::make_shared<TerminalSessionExecutor>(terminals, true),
        std::make_shared<api_sessions::AppApiExecutor>(shared_state, api_sessions)));
    chats->set_captures(std::make_shared<pcap::PcapCaptureSource>(captures));
    states.manage(chats);
    return {};
}

std::expected<void, std::string> install_core_state(StateRegistry& states, rt::Runtime& runtime,
                                                    AppHandle& app_handle) {
    // Leaves out the console ports, so the watcher starts with its default options.
    return install_core_state(states, runtime, app_handle, build_app_state());
}

}  // namespace corvane::app
