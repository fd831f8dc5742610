/*
 * Serves the settings screens: getters gather resolver results into reply structs, setters turn
 * arguments into edits of config.toml, and add_settings_commands binds both to command names. A
 * setter that takes a folder for logs, chats or captures passes it through nonblank and
 * prepare_folder before it touches the file. Nothing is cached here, so a getter called after a
 * setter reads the new file, though an environment variable may still win over it.
 */
#include "app/settings/settings_commands.hpp"

#include <fmt/format.h>

#include "app/settings/bundle.hpp"
#include "app/settings/config_file.hpp"
#include "app/settings/local_models.hpp"
#include "app/settings/resolvers.hpp"
#include "core/folders.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::settings {

namespace fs = std::filesystem;

namespace {

// Gives an explicit null for a missing value, so the key is present in the reply either way.
Json optional_text(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

// Trims and treats blank text as not given: "  /x " becomes "/x" and "  " becomes nothing. The
// view points into the argument, hence the copy on return.
std::optional<std::string> nonblank(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string_view t = core::trim_unicode_space(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Validates and creates a folder a setter is about to store; `failure` prefixes
// the system's error text.
std::expected<void, std::string> prepare_folder(const std::string& folder, std::string_view failure) {
    // The check comes before the creation, so a relative path or one with control characters never
    // leaves a folder behind.
    if (auto ok = validate_capture_dir(folder); !ok) return ok;
    // A folder created here stays in place even if a later step of the setter fails.
    if (auto made = core::create_private_folders(folder); !made)
        return std::unexpected(fmt::format("{}{}", failure, made.error().errc.message()));
    return {};
}

// What chat_group needs to describe one feature. The variables and keys must be the ones the
// resolve function uses itself, since they are read again for the error case and the override
// flags.
struct ChatGroupKeys {
    std::expected<AgentChatFeature, std::string> (*resolve)();
    const char* switch_variable;
    std::string_view switch_key;
    const char* folder_variable;
    std::string_view folder_key;
};

// Always yields a full group: a folder problem becomes dir_error instead of failing the whole
// getter, so one bad folder does not hide the other group.
AgentChatGroup chat_group(const ChatGroupKeys& k) {
    AgentChatGroup g;
    if (auto r = k.resolve()) {
        g.enabled = r->enabled;
        g.dir = path_text(r->dir);
    } else {
        // Resolving failed, so the switch and the raw folder are read directly and the refused
        // value can be shown beside its error. With history_dir = "chats" and no variable set, dir
        // is "chats" and dir_error says the path must be absolute. Without any folder, dir is
        // empty.
        g.enabled = env_or_config_bool(k.switch_variable, "agent_chat", k.switch_key);
        g.dir = folder_setting(k.folder_variable, "agent_chat", k.folder_key).value_or("");
        g.dir_error = std::move(r.error());
    }
    // Read from the file alone, so it can differ from dir: with /a in the variable and /b in the
    // file, dir is "/a", dir_configured is "/b" and dir_env_override is true.
    g.dir_configured = read_config_string("agent_chat", k.folder_key);
    // The same non-blank test as in bool_setting and folder_setting, so a blank variable is not
    // reported as an override.
    g.enabled_env_override = env_nonblank(k.switch_variable).has_value();
    g.dir_env_override = env_nonblank(k.folder_variable).has_value();
    return g;
}

// Derives the six keys of a group from two names: "history_dir" also gives history_dir_configured,
// history_dir_error and history_dir_env_override. Both names have the same type, so swapping them
// compiles but mislabels the reply.
void write_group(Json& j, const AgentChatGroup& g, std::string_view flag, std::string_view dir) {
    const std::string d(dir), f(flag);
    j[f] = g.enabled;
    j[d] = g.dir;
    j[d + "_configured"] = optional_text(g.dir_configured);
    j[d + "_error"] = optional_text(g.dir_error);
    j[f + "_env_override"] = g.enabled_env_override;
    j[d + "_env_override"] = g.dir_env_override;
}

using Edit = std::expected<void, std::string>;

}  // namespace

void to_json(Json& j, const NetworkSettings& s) {
    j = Json{{"strict_tls", s.strict_tls}, {"env_override", s.env_override}};
}

void to_json(Json& j, const DeveloperSettings& s) {
    j = Json{{"log_to_file", s.log_to_file},
             {"log_dir", s.log_dir},
             {"log_level", s.log_level},
             {"max_level", s.max_level},
             {"verbose_available", s.verbose_available}};
}

void to_json(Json& j, const AgentChatSettings& s) {
    j = Json::object();
    write_group(j, s.history, "persist_history", "history_dir");
    write_group(j, s.snippets, "save_to_file", "save_dir");
}

asio::awaitable<NetworkSettings> get_network_settings() {
    // The file is read in a blocking task, so the coroutine's executor is not held up by disk
    // access.
    co_return co_await rt::spawn_blocking([] {
        return NetworkSettings{resolve_strict_tls(), env_nonblank("CORVANE_STRICT_TLS").has_value()};
    });
}

asio::awaitable<std::expected<void, std::string>> set_strict_tls(bool enabled) {
    auto write = [enabled] { return write_strict_tls_at(config_path(), enabled); };
    co_return co_await rt::spawn_blocking(std::move(write));
}

// Only log_to_file follows the environment; folder and level come from the file. max_level and
// verbose_available keep the defaults of the struct.
DeveloperSettings developer_settings() {
    DeveloperSettings s;
    s.log_to_file = env_or_config_bool("CORVANE_LOG_TO_FILE", "developer", "log_to_file");
    const auto doc = load_config(config_path());
    std::optional<std::string> dir, level;
    if (doc) {
        dir = config_string(*doc, "developer", "log_dir");
        level = config_string(*doc, "developer", "log_level");
    }
    // The default folder is shown when the file names none, and an empty text when no default can
    // be derived either.
    if (!dir)
        if (auto d = default_log_dir()) dir = path_text(*d);
    s.log_dir = dir.value_or("");
    // The file's own text, neither parsed nor raised to info as resolve_file_logging does, so it
    // can differ from the level in use.
    s.log_level = level.value_or("info");
    return s;
}

std::expected<void, std::string> set_developer_settings(bool log_to_file, std::optional<std::string> log_dir,
                                                        std::optional<std::string> log_level) {
    // An absent or blank folder skips the preparation.
    if (auto dir = nonblank(log_dir))
        if (auto ok = prepare_folder(*dir, "cannot use that folder for logs: "); !ok) return ok;
    // All three keys land in one replace of the file, or none does.
    return update_config_at(config_path(), [&](ConfigTable& doc) -> Edit {
        set_config_bool(doc, "developer", "log_to_file", log_to_file);
        set_config_string(doc, "developer", "log_dir", log_dir);
        set_config_string(doc, "developer", "log_level", log_level);
        return {};
    });
}

AgentChatSettings get_agent_chat_settings() {
    // The groups are filled by position, history first and snippets second, as AgentChatSettings
    // declares them.
    return {chat_group({resolve_chat_history, "CORVANE_AGENT_CHAT_PERSIST_HISTORY", "persist_history",
                        "CORVANE_AGENT_CHAT_HISTORY_DIR", "history_dir"}),
            chat_group({resolve_chat_snippets, "CORVANE_AGENT_CHAT_SAVE_TO_FILE", "save_to_file",
                        "CORVANE_AGENT_CHAT_SAVE_DIR", "save_dir"})};
}

std::expected<void, std::string> set_agent_chat_settings(bool persist_history,
                                                         std::optional<std::string> history_dir,
                                                         bool save_to_file,
                                                         std::optional<std::string> save_dir) {
    // Both folders are prepared before the update, so a refused second folder leaves config.toml
    // as it was. The four keys then change in one update.
    for (const auto* dir : {&history_dir, &save_dir})
        if (auto d = nonblank(*dir))
            if (auto ok = prepare_folder(*d, "cannot use that folder: "); !ok) return ok;
    return update_config_at(config_path(), [&](ConfigTable& doc) -> Edit {
        set_config_bool(doc, "agent_chat", "persist_history", persist_history);
        set_config_string(doc, "agent_chat", "history_dir", history_dir);
        set_config_bool(doc, "agent_chat", "save_to_file", save_to_file);
        set_config_string(doc, "agent_chat", "save_dir", save_dir);
        return {};
    });
}

Json pcap_configured_dir() {
    // Goes through the resolver, so CORVANE_PCAP_DIR wins over the file here.
    if (auto d = resolve_pcap_dir()) return path_text(*d);
    return nullptr;
}

std::expected<void, std::string> set_pcap_dir(std::optional<std::string> dir) {
    auto folder = nonblank(dir);
    if (folder)
        if (auto ok = prepare_folder(*folder, "cannot use that folder for captures: "); !ok) return ok;
    // The trimmed folder is passed on; blank input arrives as no value.
    return write_config_string_at(config_path(), "pcap", "dir", folder);
}

asio::awaitable<std::expected<void, std::string>> set_user_policies_dir(std::optional<std::string> dir) {
    // The closure owns the text, so the blocking task does not depend on the parameter.
    auto write = [dir = std::move(dir)] { return write_configured_user_policies_dir(dir); };
    co_return co_await rt::spawn_blocking(std::move(write));
}

std::expected<fs::path, std::string> log_dir_to_open() {
    std::optional<fs::path> folder;
    // Reads the same key as resolve_file_logging and falls back to the same default, so the folder
    // opened is the one the logs go to.
    if (auto configured = read_config_string("developer", "log_dir")) folder = fs::path(*configured);
    if (!folder) folder = default_log_dir();
    if (!folder) return std::unexpected(std::string("no log folder is configured"));
    // Creating it first lets the folder open even when no log has been written yet.
    if (auto made = core::create_private_folders(*folder); !made)
        return std::unexpected("cannot open the log folder: " + made.error().errc.message());
    return *folder;
}

std::expected<void, std::string> open_log_dir(AppHandle& app) {
    const auto folder = TRY(log_dir_to_open());
    auto opened = app.open_path(folder.string());
    if (!opened) return std::unexpected("could not open the log folder: " + opened.error());
    return {};
}

// The arg entries follow the order of the function's parameters, and their camelCase names are
// what the caller sends, while replies use snake_case keys. Functions seen here to return an
// awaitable are registered as async, plain ones as sync.
void add_settings_commands(std::vector<Command>& c) {
    using O = std::optional<std::string>;
    c.push_back(command<Mode::sync>("open_log_dir", &open_log_dir, handle));
    c.push_back(command<Mode::async>("set_strict_tls", &set_strict_tls, arg<bool>("enabled")));
    c.push_back(command<Mode::async>("get_network_settings", &get_network_settings));
    c.push_back(command<Mode::async>("set_user_policies_dir", &set_user_policies_dir, arg<O>("dir")));
    c.push_back(command<Mode::sync>("set_agent_chat_settings", &set_agent_chat_settings,
                                    arg<bool>("persistHistory"), arg<O>("historyDir"),
                                    arg<bool>("saveToFile"), arg<O>("saveDir")));
    c.push_back(command<Mode::sync>("get_agent_chat_settings", &get_agent_chat_settings));
    c.push_back(command<Mode::sync>("set_developer_settings", &set_developer_settings, arg<bool>("logToFile"),
                                    arg<O>("logDir"), arg<O>("logLevel")));
    c.push_back(command<Mode::sync>("developer_settings", &developer_settings));
    c.push_back(command<Mode::sync>("set_pcap_dir", &set_pcap_dir, arg<O>("dir")));
    c.push_back(command<Mode::sync>("pcap_configured_dir", &pcap_configured_dir));
    // These four commands bind the resolvers directly, so an edit of the file shows at the next
    // call.
    c.push_back(command<Mode::sync>("files_enabled", &resolve_files_enabled));
    c.push_back(command<Mode::sync>("terminal_enabled", &resolve_terminal_enabled));
    c.push_back(command<Mode::sync>("pcap_enabled", &resolve_pcap_enabled));
    c.push_back(command<Mode::sync>("pcap_agent_access_enabled", &resolve_pcap_agent_access));
    c.push_back(command<Mode::async>("import_settings_bundle", &import_settings_bundle,
                                     arg<std::filesystem::path>("path")));
    c.push_back(command<Mode::async>("export_settings_bundle", &export_settings_bundle,
                                     arg<std::filesystem::path>("destination"), arg<O>("preferences"),
                                     arg<O>("devices")));
    c.push_back(command<Mode::async>("set_local_models_settings", &set_local_models_settings,
                                     arg<bool>("enabled"), arg<O>("baseUrl"), arg<std::uint32_t>("numCtx"),
                                     arg<std::string>("keepAlive")));
    c.push_back(command<Mode::async>("get_local_models_settings", &get_local_models_settings));
}

}  // namespace corvane::app::settings
