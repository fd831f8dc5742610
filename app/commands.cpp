/*
 * Gathers the commands of every subsystem into one table, which is built on first use and shared
 * from then on. A subsystem's own function decides the names, argument bindings and sync or async
 * mode; here they are only put together.
 */
#include "app/commands.hpp"

#include "app/api/api_commands.hpp"
#include "app/approval/approvals.hpp"
#include "app/captures/captures.hpp"
#include "app/chat/chat_state.hpp"
#include "app/cloud/cloud_commands.hpp"
#include "app/console/console.hpp"
#include "app/files/files_state.hpp"
#include "app/import/import_commands.hpp"
#include "app/import/netbox_commands.hpp"
#include "app/inventory_commands.hpp"
#include "app/llm/llm_commands.hpp"
#include "app/local_shell/local_shell.hpp"
#include "app/pcap/pcap_commands.hpp"
#include "app/policy/policy_state.hpp"
#include "app/secret_commands.hpp"
#include "app/settings/settings_commands.hpp"
#include "app/shell_commands.hpp"
#include "app/ssh/ssh_commands.hpp"
#include "app/terminal/session_export.hpp"
#include "app/terminal/session_log_commands.hpp"
#include "app/terminal/terminal_commands.hpp"

namespace corvane::app {

namespace {

// Each call appends to the same vector and leaves the earlier entries alone, so the list keeps the
// order of the calls. The cloud call, for example, adds seven commands and the console call five.
std::vector<Command> all_commands() {
    std::vector<Command> c;
    // Each subsystem appends its commands through one add_*_commands(c) call here;
    // a name that is not in the table answers "Command {} not found".
    add_shell_commands(c);
    settings::add_settings_commands(c);
    add_inventory_commands(c);
    import::add_import_commands(c);
    import::add_netbox_commands(c);
    add_secret_commands(c);
    add_ssh_commands(c);
    add_terminal_commands(c);
    add_session_log_commands(c);
    add_session_export_commands(c);
    policy_setup::add_policy_commands(c);
    llm::add_llm_commands(c);
    cloud::add_cloud_commands(c);
    console::add_console_commands(c);
    local_shell::add_local_shell_commands(c);
    files::add_files_commands(c);
    captures::add_capture_commands(c);
    api_sessions::add_api_commands(c);
    pcap::add_pcap_commands(c);
    approval::add_approval_commands(c);
    chat::add_chat_commands(c);
    return c;
}

}  // namespace

const CommandTable& command_table() {
    // A local static is built once, by the first caller, even if several threads arrive together.
    // The reference stays valid until the program's statics are destroyed.
    static const CommandTable table(all_commands());
    return table;
}

}  // namespace corvane::app
