/*
 * Finds the user's folders by trying the environment first and falling back to the home folder.
 * The home lookup underlies the configuration and data folders, and the downloads lookup needs
 * both the home and the configuration folder, so a missing home passes upwards as an empty result.
 */
#include "app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/file.hpp"

namespace corvane::app::paths {

namespace {

// The desktop writes a dozen short lines; a larger file is not one of its.
constexpr std::uint64_t user_dirs_max_bytes = 64 * 1024;

// A relative path counts as unset, so the caller goes on to its fallback under the home folder.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || *v == '\0') return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The file's values are shell-quoted: a backslash takes the next byte literally.
std::string shell_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h != '\0') return std::filesystem::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fixed size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry is reported as success with a null result, so both are checked. The
    // folder's text lies in `buf` and is copied into the path before `buf` goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        *found->pw_dir == '\0')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_dir() {
    if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
    if (auto p = absolute_env("XDG_DATA_HOME")) return p;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> downloads_dir() {
    const auto config = config_dir();
    const auto home = home_dir();
    if (!config || !home) return std::nullopt;
    auto text = core::read_bounded(*config / "user-dirs.dirs", user_dirs_max_bytes);
    if (!text) return std::nullopt;
    std::optional<std::filesystem::path> found;
    std::istringstream in(std::move(*text));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (trim_blank(std::string_view(line).substr(0, eq)) != "XDG_DOWNLOAD_DIR") continue;
        std::string_view value = trim_blank(std::string_view(line).substr(eq + 1));
        // The length test comes first: a lone quote is both front and back, and size() - 2 would
        // wrap around.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        // This must precede the prefix test, which "$HOME/" would also pass. The last usable entry
        // wins, so this one also cancels an earlier folder.
        if (value == "$HOME/" || value == "$HOME") {
            found.reset();
        } else if (value.starts_with("$HOME/")) {
            // Six is the length of "$HOME/": with home /home/u, "$HOME/Files" gives /home/u/Files.
            found = *home / shell_unescape(value.substr(6));
        } else if (value.starts_with("/")) {
            found = std::filesystem::path(shell_unescape(value));
        }
    }
    return found;
}

}  // namespace corvane::app::paths
