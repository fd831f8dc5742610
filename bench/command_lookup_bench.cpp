// Command-name lookup of the IPC table against a plain hash map over the same names.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "app/ipc/dispatch.hpp"

namespace {

using namespace corvane::app;

// A table-sized set of real command names.
const std::vector<std::string_view> kNames = {
    "add_api_session",
    "add_auth_profile",
    "add_device",
    "add_group",
    "api_pending_cert",
    "api_send_request",
    "api_session_history",
    "api_set_session_auth",
    "api_trust_cert",
    "apply_netbox_sync",
    "bulk_update_devices",
    "byok_clear_key",
    "byok_set_key",
    "byok_set_use",
    "byok_status",
    "cancel_kbi",
    "capture_command",
    "captures_dir_path",
    "chat_cancel",
    "chat_create",
    "chat_destroy",
    "chat_list",
    "chat_messages",
    "chat_send_message",
    "chat_set_auto_approve_gets",
    "chat_set_model",
    "chat_set_scope",
    "clear_scrollback",
    "close_api_session",
    "cloud_accept_terms",
    "cloud_me",
    "cloud_resume_spend_pause",
    "cloud_signin_cancel",
    "cloud_signin_start",
    "cloud_signout",
    "cloud_web_base_url",
    "confirm_quit",
    "connect_console_cable",
    "connect_device",
    "console_send_break",
    "delete_api_session",
    "delete_auth_profile",
    "delete_capture",
    "delete_device",
    "delete_group",
    "developer_settings",
    "diff_captures",
    "disconnect_console_session",
    "disconnect_local_session",
    "disconnect_session",
    "enroll_api_session_secret",
    "enroll_secret",
    "export_connections",
    "export_session",
    "export_settings_bundle",
    "files_cancel",
    "files_check_conflicts",
    "files_connect",
    "files_delete",
    "files_disconnect",
    "files_enabled",
    "files_enqueue",
    "files_list_dir",
    "files_local_delete",
    "files_local_list_dir",
    "files_local_mkdir",
    "files_local_rename",
    "files_local_roots",
    "files_mkdir",
    "files_reconnect",
    "files_rename",
    "get_agent_chat_settings",
    "get_local_models_settings",
    "get_network_settings",
    "get_policy_settings",
    "import_connections",
    "import_settings_bundle",
    "invoke_handler",
    "list_api_sessions",
    "list_auth_profiles",
    "list_available_shells",
    "list_captures",
    "list_console_cables",
    "list_console_driver_status",
    "list_devices",
    "list_groups",
    "list_monospace_fonts",
    "list_open_sessions",
    "list_session_logs",
    "local_endpoint_clear_token",
    "local_endpoint_delete",
    "local_endpoint_set_token",
    "local_endpoint_upsert",
    "local_endpoints_list",
    "local_endpoints_status",
    "local_models_status",
    "network_state",
    "open_local_shell",
    "open_log_dir",
    "pcap_agent_access_enabled",
    "pcap_capture_start",
    "pcap_capture_stop",
    "pcap_captures_dir",
    "pcap_close",
    "pcap_configured_dir",
    "pcap_conversations",
    "pcap_enabled",
    "pcap_filter_fields",
    "pcap_findings",
    "pcap_list_interfaces",
    "pcap_list_open",
    "pcap_open_captures_dir",
    "pcap_open_file",
    "pcap_overview",
    "pcap_packet_bytes",
    "pcap_packet_detail",
    "pcap_protocol_tree",
    "pcap_rows",
    "pcap_validate_filter",
    "preview_import",
    "preview_netbox_sync",
    "probe_ssh_keys",
    "read_capture",
    "register_api_session",
    "rename_group",
    "resize_pty",
    "respond_ask_user",
    "respond_propose_command",
    "restart_local_shell",
    "run_collection",
    "save_chat_snippet",
    "secret_backend_availability",
    "send_input",
    "set_agent_chat_settings",
    "set_developer_settings",
    "set_device_group",
    "set_local_models_settings",
    "set_menu_checked",
    "set_pcap_dir",
    "set_strict_tls",
    "set_user_policies_dir",
    "start_session_log",
    "stop_session_log",
    "submit_kbi_answers",
    "terminal_enabled",
    "test_secret_resolve",
    "update_api_session",
    "update_auth_profile",
    "update_device",
    "verify_host_key",
    "weak_crypto_decision",
};

// Builds the table that both benchmarks start from, so they look up the same set of names. The
// handlers return 0 and are never run here, because only finding a command is measured.
CommandTable make_table() {
    std::vector<Command> c;
    for (auto n : kNames) c.push_back(command<Mode::sync>(n, [] { return 0; }));
    return CommandTable(std::move(c));
}

// Mostly hits, some misses of the shapes a caller gets wrong.
std::vector<std::string> queries() {
    // Owned strings, since the misspelled names exist nowhere else. The views that the lookups
    // take of them stay valid as long as the vector is left unchanged.
    std::vector<std::string> q;
    for (auto n : kNames) {
        q.emplace_back(n);
        // The size counts the added misses too, so the first miss comes after 8 names and later
        // ones after every 7. The eighth name, api_set_session_auth, brings the size to 8 and is
        // followed by api_set_session_auths; the size is then 9, and byok_status, seven names on,
        // brings it to 16. Such a miss shares its whole length but the last letter with a real
        // name.
        if (q.size() % 8 == 0) q.push_back(std::string(n) + "s");
    }
    // A short miss that resembles no command. It also keeps the list from ever being empty, which
    // the benchmark loops rely on when they read q[0].
    q.emplace_back("nope");
    return q;
}

// Table and queries are built before the timed loop, so the result is the average cost of one
// lookup over the mix of hits and misses.
void BM_TableFind(benchmark::State& state) {
    auto table = make_table();
    auto q = queries();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(q[i]));
        // Wraps with a compare instead of a remainder, which keeps a division out of the timed
        // work. The other benchmark steps the same way, so this overhead weighs on both alike.
        if (++i == q.size()) i = 0;
    }
}
BENCHMARK(BM_TableFind);

void BM_UnorderedMapFind(benchmark::State& state) {
    auto table = make_table();
    // Keys and values refer to the table's commands instead of copying them, so the table has to
    // outlive the map and stay unchanged. Declaring it first ensures that it is destroyed last.
    std::unordered_map<std::string_view, const Command*> map;
    for (const auto& c : table.commands()) map.emplace(c.name, &c);
    auto q = queries();
    std::size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(q[i]);
        // A miss becomes a null pointer, since end() must not be dereferenced. Passing the result
        // to DoNotOptimize keeps the compiler from dropping the lookup as unused.
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        if (++i == q.size()) i = 0;
    }
}
BENCHMARK(BM_UnorderedMapFind);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace. It runs the benchmarks that the
// BENCHMARK lines registered during static initialization.
BENCHMARK_MAIN();
