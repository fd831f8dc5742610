#pragma once

// The IPC commands of the settings screens. Getters report what the resolvers
// give now and whether an environment variable overrides the file; setters
// only write config.toml, validating and creating folders before any write.

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app::settings {

struct NetworkSettings {
    bool strict_tls = false;
    bool env_override = false;
};
void to_json(Json& j, const NetworkSettings& s);

struct DeveloperSettings {
    bool log_to_file = false;
    std::string log_dir;
    std::string log_level;
    std::string max_level = "info";
    bool verbose_available = false;
};
void to_json(Json& j, const DeveloperSettings& s);

struct AgentChatGroup {
    bool enabled = false;
    std::string dir;
    std::optional<std::string> dir_configured;
    std::optional<std::string> dir_error;
    bool enabled_env_override = false;
    bool dir_env_override = false;
};

struct AgentChatSettings {
    AgentChatGroup history;
    AgentChatGroup snippets;
};
void to_json(Json& j, const AgentChatSettings& s);

asio::awaitable<NetworkSettings> get_network_settings();
asio::awaitable<std::expected<void, std::string>> set_strict_tls(bool enabled);
DeveloperSettings developer_settings();
std::expected<void, std::string> set_developer_settings(bool log_to_file, std::optional<std::string> log_dir,
                                                        std::optional<std::string> log_level);
AgentChatSettings get_agent_chat_settings();
std::expected<void, std::string> set_agent_chat_settings(bool persist_history,
                                                         std::optional<std::string> history_dir,
                                                         bool save_to_file,
                                                         std::optional<std::string> save_dir);
Json pcap_configured_dir();
std::expected<void, std::string> set_pcap_dir(std::optional<std::string> dir);
asio::awaitable<std::expected<void, std::string>> set_user_policies_dir(std::optional<std::string> dir);

// The folder open_log_dir shows: the file's log_dir (not validated) or the default
// log folder, created.
std::expected<std::filesystem::path, std::string> log_dir_to_open();

// Opens the log folder with the desktop's default application.
std::expected<void, std::string> open_log_dir(AppHandle& app);

// Appends the settings commands to the command table.
void add_settings_commands(std::vector<Command>& c);

}  // namespace corvane::app::settings
