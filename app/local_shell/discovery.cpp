#include "app/local_shell/discovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/file.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace corvane::app::local_shell {

namespace fs = std::filesystem;

namespace {

constexpr auto probe_limit = std::chrono::seconds(3);
constexpr auto probe_poll = std::chrono::milliseconds(20);

std::string_view kind_name(ShellKind k) {
    switch (k) {
        case ShellKind::shell:
            return "shell";
        case ShellKind::repl:
            return "repl";
        case ShellKind::wsl:
            break;
    }
    return "wsl";
}

// The first regular file named `program` in an absolute PATH folder. An empty
// or relative entry names the working folder, whose files nobody vetted.
std::optional<fs::path> find_on_path(std::string_view program, const std::string& path_var) {
    std::string_view rest(path_var);
    for (;;) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / program;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;
    }
}

std::optional<std::string> first_line(const std::string& text) {
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = core::trim_unicode_space(rest.substr(0, nl));
        if (!line.empty()) return std::string(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

// A version probe running: `path arg` with no input and both outputs captured.
struct Probe {
    pid_t pid = -1;
    core::UniqueFd out;
    core::UniqueFd err;
};

std::optional<Probe> start_probe(const fs::path& path, std::string_view arg) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    core::UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    core::UniqueFd err_r(err[0]), err_w(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    std::string program = path.string();
    std::string argument(arg);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return Probe{pid, std::move(out_r), std::move(err_r)};
}

// The first non-blank line of a finished probe's output (or, when that is
// blank, of its errors).
std::optional<std::string> probe_line(Probe& probe) {
    auto text = [](std::string raw) {
        return core::utf8_valid_up_to(raw) == raw.size() ? raw : std::string();
    };
    auto stdout_text = text(drain(probe.out.get()));
    if (auto line = first_line(stdout_text)) return line;
    return first_line(text(drain(probe.err.get())));
}

// Runs every probe at once under one deadline, so a loaded machine waits for the
// slowest program once rather than for each in turn. A probe still running at
// the deadline is killed and gives no version.
std::vector<std::optional<std::string>> probe_versions(
    const std::vector<std::pair<fs::path, std::string_view>>& programs) {
    std::vector<std::optional<Probe>> probes;
    probes.reserve(programs.size());
    for (const auto& [path, arg] : programs) probes.push_back(start_probe(path, arg));
    std::vector<std::optional<std::string>> versions(programs.size());
    std::vector<bool> waiting(programs.size());
    for (std::size_t i = 0; i < probes.size(); ++i) waiting[i] = probes[i].has_value();

    const auto deadline = std::chrono::steady_clock::now() + probe_limit;
    for (;;) {
        bool any = false;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (!waiting[i]) continue;
            int status = 0;
            pid_t r = ::waitpid(probes[i]->pid, &status, WNOHANG);
            if (r == probes[i]->pid) {
                waiting[i] = false;
                versions[i] = probe_line(*probes[i]);
            } else if (r < 0 && errno != EINTR) {
                waiting[i] = false;
            } else {
                any = true;
            }
        }
        if (!any) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (std::size_t i = 0; i < probes.size(); ++i) {
                if (!waiting[i]) continue;
                ::kill(probes[i]->pid, SIGKILL);
                ::waitpid(probes[i]->pid, nullptr, 0);
            }
            break;
        }
        std::this_thread::sleep_for(probe_poll);
    }
    return versions;
}

}  // namespace

const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> table{
        {"zsh", "Zsh", "zsh", {"-l"}, "--version", ShellKind::shell},
        {"bash", "Bash", "bash", {"-l"}, "--version", ShellKind::shell},
        {"fish", "fish", "fish", {"-l"}, "--version", ShellKind::shell},
        {"sh", "sh", "sh", {}, std::nullopt, ShellKind::shell},
        {"pwsh", "PowerShell", "pwsh", {}, "--version", ShellKind::shell},
        {"python3", "Python 3", "python3", {}, "--version", ShellKind::repl},
        {"node", "Node.js", "node", {}, "--version", ShellKind::repl},
    };
    return table;
}

Json to_json(const ShellInfo& info) {
    Json j = Json::object();
    j["id"] = info.id;
    j["label"] = info.label;
    j["path"] = info.path;
    j["program"] = info.program;
    j["args"] = info.args;
    j["kind"] = kind_name(info.kind);
    j["version"] = info.version ? Json(*info.version) : Json(nullptr);
    j["is_default"] = info.is_default;
    return j;
}

std::string basename(std::string_view path) {
    auto name = fs::path(path).filename().string();
    auto text = core::utf8_lossy(name);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<ShellInfo> discover_shells(const std::optional<std::string>& shell_var,
                                       const std::optional<std::string>& path_var) {
    std::string login_shell = shell_var && !shell_var->empty() ? *shell_var : std::string("/bin/zsh");
    const std::string default_name = basename(login_shell);
    std::vector<ShellInfo> out;
    if (!path_var) return out;
    std::vector<std::pair<fs::path, std::string_view>> programs;
    std::vector<std::size_t> probed;  // the entry of `out` each probe belongs to
    for (const auto& c : candidates()) {
        auto path = find_on_path(c.program, *path_var);
        if (!path) continue;
        ShellInfo info;
        info.id = c.id;
        info.label = c.label;
        info.path = core::utf8_lossy(path->string());
        info.program = c.program;
        for (auto a : c.args) info.args.emplace_back(a);
        info.kind = c.kind;
        if (c.version_arg) {
            programs.emplace_back(*path, *c.version_arg);
            probed.push_back(out.size());
        }
        info.is_default = basename(path->string()) == default_name;
        out.push_back(std::move(info));
    }
    auto versions = probe_versions(programs);
    for (std::size_t i = 0; i < versions.size(); ++i) out[probed[i]].version = std::move(versions[i]);
    return out;
}

std::vector<ShellInfo> discover_shells() {
    auto var = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    auto shell = var("SHELL");
    // A value that is not valid Unicode counts as unset.
    if (shell && core::utf8_valid_up_to(*shell) != shell->size()) shell.reset();
    return discover_shells(shell, var("PATH"));
}

}  // namespace corvane::app::local_shell
