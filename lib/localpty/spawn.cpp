/*
 * Starts a program on the slave side of a pseudo-terminal by fork and exec. spawn_on_terminal
 * builds the environment, looks the program up along that environment's PATH, picks the folder and
 * lays out the exec arrays, all before the fork. If execve fails, the child sends its errno
 * through a close-on-exec pipe; a successful exec closes the pipe with nothing in it. The parent
 * blocks on that pipe, and so can return either a running Child or the reason there is none.
 */
#include "localpty/spawn.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/errno_text.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
// For headers without it. With this flag close_range marks descriptors instead of closing them, so
// the report pipe still works if execve fails.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace corvane::localpty {

namespace fs = std::filesystem;

namespace {

using core::errno_text;

// Replaces in place, so an Environment built through here holds a name at most once.
void set_var(Environment& env, std::string name, std::string value) {
    for (auto& [n, v] : env)
        if (n == name) {
            v = std::move(value);
            return;
        }
    env.emplace_back(std::move(name), std::move(value));
}

const std::string* find_var(const Environment& env, std::string_view name) {
    for (const auto& [n, v] : env)
        if (n == name) return &v;
    return nullptr;
}

// A folder can pass the X_OK test too, hence the check for a regular file.
bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string not_found_text(const std::string& program, int e) {
    return fmt::format(
        "Unable to spawn {} because it doesn't exist on the filesystem or is not executable ({})", program,
        errno_text(e));
}

}  // namespace

Environment child_environment(const Environment& extra) {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // The split is at the first '=': "A=b=c" gives A and "b=c". Entries without '=' or with an
        // empty name are dropped.
        if (eq == std::string_view::npos || eq == 0) continue;
        set_var(env, std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    set_var(env, "TERM", "xterm-256color");
    set_var(env, "COLORTERM", "truecolor");
    for (const auto& [n, v] : extra) set_var(env, n, v);
    return env;
}

std::optional<fs::path> resolve_program(const std::string& program,
                                        const std::optional<std::string>& path_var) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return fs::path(program);
    if (!path_var) return std::nullopt;
    std::string_view rest(*path_var);
    for (;;) {
        auto colon = rest.find(':');
        // At the last entry colon is npos, and substr then takes whatever is left.
        std::string_view dir = rest.substr(0, colon);
        // An empty or relative entry would run whatever the working folder holds.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / program;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

fs::path child_directory(const std::optional<std::string>& cwd, const Environment& env) {
    std::error_code ec;
    if (cwd && !cwd->empty() && fs::is_directory(*cwd, ec)) return *cwd;
    // HOME is the one the child will see, so a value from params.env counts. It is not checked
    // here; a child that cannot enter the folder goes to "/".
    if (const auto* home = find_var(env, "HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::expected<Child, LocalPtyError> spawn_on_terminal(const OpenParams& params, int slave) {
    const Environment env = child_environment(params.env);
    const auto* path_var = find_var(env, "PATH");
    auto program =
        resolve_program(params.program, path_var ? std::optional<std::string>(*path_var) : std::nullopt);
    if (!program)
        return std::unexpected(LocalPtyError::spawn(params.program, not_found_text(params.program, ENOENT)));
    if (!is_executable_file(*program)) {
        // A folder can pass access() and then gets EACCES; otherwise errno from the failed
        // access() tells a missing file from a forbidden one.
        int e = ::access(program->c_str(), X_OK) == 0 ? EACCES : errno;
        return std::unexpected(LocalPtyError::spawn(params.program, not_found_text(params.program, e)));
    }
    const fs::path dir = child_directory(params.cwd, env);

    // Everything the child needs is built before the fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (const auto& [n, v] : env) env_strings.push_back(n + "=" + v);
    // Pointers are taken after env_strings is complete, since growth would move the strings and
    // leave them dangling. argv below treats args the same way.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program->string();
    // The program sees its name as given, such as "bash", while execve gets the resolved path.
    std::string arg0 = params.program;
    std::vector<std::string> args = params.args;
    std::vector<char*> argv{arg0.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string dir_text = dir.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(LocalPtyError::spawn(params.program, errno_text(errno)));
    core::UniqueFd report_read(report[0]);
    core::UniqueFd report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(LocalPtyError::spawn(params.program, errno_text(errno)));
    if (pid == 0) {
        // Blocked and ignored signals carry over through execve, so both are reset for the
        // program.
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // Nothing else of this process reaches the program.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        if (::chdir(dir_text.c_str()) != 0) (void)::chdir("/");
        ::execve(prog.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    // The parent's copy must go first, or the read below would not see the end of the pipe after a
    // successful exec.
    report_write.reset();

    Child child;
    child.pid = pid;
    child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Kept now, because the read below may overwrite errno.
    int pidfd_errno = child.pidfd ? 0 : errno;

    int e = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    // A whole errno arrived: the exec failed and the child is exiting, so it is collected here.
    // Zero bytes mean the exec succeeded.
    if (n == static_cast<ssize_t>(sizeof e)) {
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(LocalPtyError::spawn(params.program, not_found_text(params.program, e)));
    }
    // Without a pidfd the session could neither watch nor kill the program, so it is ended here by
    // pid, which the child keeps until it is reaped.
    if (!child.pidfd) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(
            LocalPtyError::spawn(params.program, "pidfd_open: " + errno_text(pidfd_errno)));
    }
    return child;
}

}  // namespace corvane::localpty
