/*
 * Answers questions about settings from the environment, then config.toml, then a built-in value,
 * keeping no state between calls. bool_setting and folder_setting hold the two precedence rules,
 * and the named resolvers bind them to a variable, a section and a key. The agent chat resolvers
 * share one function that adds a folder check and a derived default. The code only names folders;
 * creating them is left to the callers.
 */
#include "app/settings/resolvers.hpp"

#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/settings/config_file.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

namespace corvane::app::settings {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decodes the code point at text[i] of valid UTF-8 and advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = b(i);
    // The lead byte gives the length, and each further byte adds six bits. For C3 A9 the length is
    // 2, the lead leaves 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is read as one byte, which keeps the reads in
    // bounds and still advances i, so the caller's loop ends.
    if (i + len > text.size()) len = 1;
    char32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += len;
    return cp;
}

}  // namespace

// Meant for showing: a byte replaced here cannot be recovered, so such text no longer names the
// same folder.
std::string path_text(const fs::path& path) {
    return core::utf8_lossy(path.native());
}

bool bool_setting(const char* variable, std::string_view section, std::string_view key, bool fallback) {
    if (auto v = env_nonblank(variable)) {
        const std::string word = ascii_lower(*v);
        // Any other word means false and still beats the file and the fallback: "enabled" in
        // CORVANE_FILES_ENABLED turns files off although the default is true.
        return word == "1" || word == "on" || word == "yes" || word == "true";
    }
    if (auto doc = load_config(config_path()))
        if (auto b = config_bool(*doc, section, key)) return *b;
    return fallback;
}

bool env_or_config_bool(const char* variable, std::string_view section, std::string_view key) {
    return bool_setting(variable, section, key, false);
}

bool env_or_config(const char* variable, std::string_view key) {
    return bool_setting(variable, "pcap", key, true);
}

std::optional<std::string> folder_setting(const char* variable, std::string_view section,
                                          std::string_view key) {
    if (auto v = env_nonblank(variable)) return v;
    return read_config_string(section, key);
}

bool resolve_strict_tls() {
    return bool_setting("CORVANE_STRICT_TLS", "network", "strict_tls", false);
}
bool resolve_files_enabled() {
    return bool_setting("CORVANE_FILES_ENABLED", "files", "enabled", true);
}
bool resolve_terminal_enabled() {
    return bool_setting("CORVANE_TERMINAL_ENABLED", "terminal", "enabled", true);
}
bool resolve_pcap_enabled() {
    return env_or_config("CORVANE_PCAP_ENABLED", "enabled");
}
bool resolve_pcap_agent_access() {
    return resolve_pcap_enabled() && env_or_config("CORVANE_PCAP_AGENT_ACCESS", "agent_access");
}

std::optional<fs::path> resolve_pcap_dir() {
    if (auto f = folder_setting("CORVANE_PCAP_DIR", "pcap", "dir")) return fs::path(*f);
    return std::nullopt;
}

std::optional<fs::path> resolve_user_policies_dir() {
    if (auto f = folder_setting("CORVANE_USER_POLICIES", "policy", "user_dir")) return fs::path(*f);
    return std::nullopt;
}

fs::path resolve_policies_dir(const std::optional<fs::path>& resource_dir) {
    if (auto v = env_text("CORVANE_POLICIES")) return fs::path(*v);
    if (resource_dir) return *resource_dir / "policies";
    // This file sits at app/settings/ of the source tree.
    const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    // Three parents strip the file name and two folders: /src/app/settings/resolvers.cpp gives
    // /src. A relative app/settings/resolvers.cpp leaves an empty root, and then "policies" is
    // relative to the working directory.
    return root.empty() ? fs::path("policies") : root / "policies";
}

std::optional<core::log::FileLogging> resolve_file_logging() {
    if (!env_or_config_bool("CORVANE_LOG_TO_FILE", "developer", "log_to_file")) return std::nullopt;
    // Folder and level come from this one load, so they belong to the same state of the file.
    const auto doc = load_config(config_path());
    std::optional<fs::path> dir;
    if (doc)
        if (auto d = config_string(*doc, "developer", "log_dir")) dir = fs::path(*d);
    if (!dir) dir = default_log_dir();
    if (!dir) return std::nullopt;
    std::optional<std::string> level_text;
    if (doc) level_text = config_string(*doc, "developer", "log_level");
    auto level = core::log::parse_level(level_text.value_or("info"));
    if (level < core::log::Level::info) level = core::log::Level::info;
    return core::log::FileLogging{level, std::move(*dir), 7, false};
}

std::expected<AgentChatFeature, std::string> resolve_agent_chat_feature(const char* switch_variable,
                                                                        std::string_view switch_key,
                                                                        const char* folder_variable,
                                                                        std::string_view folder_key,
                                                                        const DefaultFolder& default_folder) {
    const bool enabled = env_or_config_bool(switch_variable, "agent_chat", switch_key);
    // A configured folder that fails the check ends the call, even with the feature switched off;
    // it is not replaced by the default, which is asked for only when no folder is configured.
    if (auto folder = folder_setting(folder_variable, "agent_chat", folder_key)) {
        TRY(validate_capture_dir(*folder));
        return AgentChatFeature{fs::path(*folder), enabled};
    }
    auto fallback = default_folder();
    if (!fallback) return std::unexpected(std::string(no_home_text));
    return AgentChatFeature{std::move(*fallback), enabled};
}

std::expected<AgentChatFeature, std::string> resolve_chat_history() {
    return resolve_agent_chat_feature("CORVANE_AGENT_CHAT_PERSIST_HISTORY", "persist_history",
                                      "CORVANE_AGENT_CHAT_HISTORY_DIR", "history_dir", default_history_dir);
}

std::expected<AgentChatFeature, std::string> resolve_chat_snippets() {
    return resolve_agent_chat_feature("CORVANE_AGENT_CHAT_SAVE_TO_FILE", "save_to_file",
                                      "CORVANE_AGENT_CHAT_SAVE_DIR", "save_dir", default_snippet_dir);
}

std::expected<void, std::string> validate_capture_dir(std::string_view folder) {
    if (!folder.starts_with('/'))
        return std::unexpected(std::string("the capture folder must be an absolute path"));
    for (std::size_t i = 0; i < folder.size();) {
        // The test needs code points, not bytes: U+00C0 is stored as C3 80, and its second byte
        // alone would look like a control character, while C2 85 really is U+0085.
        const char32_t cp = next_code_point(folder, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
            return std::unexpected(
                fmt::format("the capture folder contains a control character ({}), which cannot be used in a "
                            "capture command",
                            core::escape_control(cp)));
    }
    return {};
}

std::optional<fs::path> default_corvane_dir(std::string_view name) {
    auto base = paths::data_dir();
    if (!base) base = paths::home_dir();
    if (!base) return std::nullopt;
    // The name must be relative, because joining an absolute path would discard the base.
    return *base / "Corvane" / name;
}

std::optional<fs::path> default_history_dir() {
    return default_corvane_dir("chats");
}

std::optional<fs::path> default_snippet_dir() {
    if (auto d = paths::downloads_dir()) return d;
    return default_corvane_dir("snippets");
}

std::optional<fs::path> default_log_dir() {
    return default_corvane_dir("logs");
}

}  // namespace corvane::app::settings
