#pragma once

// The resolvers of config.toml's settings: environment first, then the file,
// then the built-in default. Each call reads the environment and the file
// anew, so a hand edit or a setter takes effect at the next use.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace corvane::app::settings {

// The boolean rule: a variable that is set, valid UTF-8 and not blank decides
// alone (true exactly for "1", "on", "yes", "true" in any ASCII case, after
// trimming); else the file's TOML boolean; else `fallback`.
bool bool_setting(const char* variable, std::string_view section, std::string_view key, bool fallback);
// bool_setting with the default false.
bool env_or_config_bool(const char* variable, std::string_view section, std::string_view key);
// bool_setting on the section "pcap" with the default true.
bool env_or_config(const char* variable, std::string_view key);

// The folder rule: the trimmed variable, else the trimmed string of the file;
// neither validated nor created.
std::optional<std::string> folder_setting(const char* variable, std::string_view section,
                                          std::string_view key);

bool resolve_strict_tls();
bool resolve_files_enabled();
bool resolve_terminal_enabled();
bool resolve_pcap_enabled();
// False whenever captures are off, without reading its own variable or key.
bool resolve_pcap_agent_access();
std::optional<std::filesystem::path> resolve_pcap_dir();
std::optional<std::filesystem::path> resolve_user_policies_dir();
// CORVANE_POLICIES unchanged, else "policies" in the resource folder, else the
// "policies" folder of the source tree this program was built from.
std::filesystem::path resolve_policies_dir(const std::optional<std::filesystem::path>& resource_dir);

// None when file logging is off or no folder can be named. The level is at
// least info.
std::optional<core::log::FileLogging> resolve_file_logging();

struct AgentChatFeature {
    std::filesystem::path dir;
    bool enabled = false;
};

using DefaultFolder = std::function<std::optional<std::filesystem::path>()>;

// A configured folder must pass validate_capture_dir; the default one is taken
// as it is. Fails with "no home directory to derive a default folder from"
// when there is neither.
std::expected<AgentChatFeature, std::string> resolve_agent_chat_feature(const char* switch_variable,
                                                                        std::string_view switch_key,
                                                                        const char* folder_variable,
                                                                        std::string_view folder_key,
                                                                        const DefaultFolder& default_folder);
std::expected<AgentChatFeature, std::string> resolve_chat_history();
std::expected<AgentChatFeature, std::string> resolve_chat_snippets();

// An absolute path without control characters (U+0000–U+001F, U+007F–U+009F):
// the folder may reach a capture command line.
std::expected<void, std::string> validate_capture_dir(std::string_view folder);

// "Corvane/<name>" in the per-user data folder, else in the home folder.
std::optional<std::filesystem::path> default_corvane_dir(std::string_view name);
std::optional<std::filesystem::path> default_history_dir();
// The Downloads folder, else the "snippets" data folder.
std::optional<std::filesystem::path> default_snippet_dir();
std::optional<std::filesystem::path> default_log_dir();

// The folder as text, with U+FFFD for bytes that are not UTF-8.
std::string path_text(const std::filesystem::path& path);

inline constexpr std::string_view no_home_text = "no home directory to derive a default folder from";

}  // namespace corvane::app::settings
