/*
 * Locates the shipped policies relative to the running program and reports the policy settings in
 * force, combining the user's folder, the environment and what the application state has loaded.
 */
#include "app/policy/policy_state.hpp"

#include <algorithm>
#include <system_error>

#include "app/app_state.hpp"
#include "app/settings/config_file.hpp"
#include "app/settings/resolvers.hpp"

namespace corvane::app::policy_setup {

namespace fs = std::filesystem;

std::optional<fs::path> resource_dir() {
    std::error_code ec;
    // The error_code forms keep a failed lookup from throwing; it becomes an empty result.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Two parents up from the program: /opt/x/bin/app leads to /opt/x/share/corvane.
    const fs::path dir = exe.parent_path().parent_path() / "share" / "corvane";
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

void to_json(Json& j, const PolicySettings& s) {
    j = Json{{"user_dir", s.user_dir ? Json(*s.user_dir) : Json(nullptr)},
             {"env_override", s.env_override},
             {"vendors", s.vendors},
             {"warnings", s.warnings}};
}

asio::awaitable<PolicySettings> get_policy_settings(std::shared_ptr<AppState> state) {
    PolicySettings s;
    if (auto dir = settings::resolve_user_policies_dir()) s.user_dir = settings::path_text(*dir);
    s.env_override = settings::env_nonblank("CORVANE_USER_POLICIES").has_value();
    for (const auto& vendor : state->policy_engine->vendors()) s.vendors.emplace_back(vendor.tag());
    // Sorted here so that the reply does not depend on the engine's own order.
    std::stable_sort(s.vendors.begin(), s.vendors.end());
    s.warnings = state->policy_warnings;
    co_return s;
}

void add_policy_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("get_policy_settings", &get_policy_settings, state<AppState>("state")));
}

}  // namespace corvane::app::policy_setup
