/*
 * Starts a program with posix_spawnp, watches for its end and gathers its output. `spawn` sets up
 * the streams and returns a Child holding the pid, the read ends of any pipes and, where the
 * kernel gives one, a process descriptor that polls as readable at the end. Looking for the end
 * leaves the process unreaped; `wait` reaps it and stores the status that later calls answer from.
 * `collect` reads the pipes to their end before it waits, since a child blocked on a full pipe
 * would not exit.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace corvane::core {

std::string ExitStatus::describe() const {
    if (exited) return fmt::format("exit status {}", code);
    const char* name = ::strsignal(signal);
    return name ? fmt::format("signal {} ({})", signal, name) : fmt::format("signal {}", signal);
}

ExitStatus ExitStatus::from_wait(int status) {
    ExitStatus s;
    s.exited = WIFEXITED(status);
    s.code = s.exited ? WEXITSTATUS(status) : 0;
    s.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return s;
}

// The source is left with pid -1, so two objects never wait for or signal the same process.
Child::Child(Child&& o) noexcept
    : m_pid(std::exchange(o.m_pid, -1)),
      m_group(o.m_group),
      m_status(o.m_status),
      m_out(std::move(o.m_out)),
      m_err(std::move(o.m_err)),
      m_exit(std::move(o.m_exit)) {
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        m_pid = std::exchange(o.m_pid, -1);
        m_group = o.m_group;
        m_status = o.m_status;
        m_out = std::move(o.m_out);
        m_err = std::move(o.m_err);
        m_exit = std::move(o.m_exit);
    }
    return *this;
}

Child::~Child() = default;

bool Child::has_ended() const {
    if (m_status || m_pid < 0) return true;
    // Zeroed because waitid succeeds with si_pid 0 while the child still runs. ECHILD means there
    // is nothing left to wait for, which counts as ended.
    siginfo_t info{};
    // WNOWAIT leaves the status for wait().
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == m_pid;
}

std::optional<ExitStatus> Child::peek_end() const {
    if (m_status) return m_status;
    if (m_pid < 0) return std::nullopt;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != m_pid)
        return std::nullopt;
    ExitStatus s;
    // si_status holds the exit code after CLD_EXITED, and the signal number when a signal ended
    // the process.
    s.exited = info.si_code == CLD_EXITED;
    s.code = s.exited ? info.si_status : 0;
    s.signal = s.exited ? 0 : info.si_status;
    return s;
}

bool Child::wait_end_for(std::chrono::milliseconds limit) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    while (!has_ended()) {
        // Rounded up, so that 0.3 ms left still waits 1 ms instead of counting as expired. The end
        // is tested before the time, so a limit of 0 makes one check.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Without a process descriptor the end is looked for every few milliseconds.
        if (m_exit.get() < 0) {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 5) * 1000));
            continue;
        }
        // The result is not needed: the end, a timeout or an interruption each lead back to the
        // loop's own tests.
        pollfd fd{m_exit.get(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    return true;
}

std::expected<ExitStatus, int> Child::wait() {
    if (m_status) return *m_status;
    if (m_pid < 0) return std::unexpected(ECHILD);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    // From here the kernel may reuse the pid, so `signal` refuses once the status is set.
    m_status = ExitStatus::from_wait(status);
    m_exit.reset();
    return *m_status;
}

bool Child::signal(int sig) const {
    if (m_pid < 0 || m_status) {
        errno = ESRCH;
        return false;
    }
    // A negative pid addresses the group that `spawn` created; if that fails, the child alone is
    // tried.
    if (m_group && ::kill(-m_pid, sig) == 0) return true;
    return ::kill(m_pid, sig) == 0;
}

namespace {

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// The stream `target` of the child as asked; `parent_end` receives the read
// end of a pipe. Returns 0 or an errno.
int process_route(SpawnActions& actions, ChildOutput how, int target, UniqueFd& parent_end,
                  UniqueFd& child_end) {
    switch (how) {
        case ChildOutput::null:
            return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
        case ChildOutput::inherit:
            return 0;
        case ChildOutput::pipe: {
            int p[2];
            // Both ends close on exec, but the duplicate made at `target` does not, so the new
            // program keeps the pipe only as that stream.
            if (::pipe2(p, O_CLOEXEC) != 0) return errno;
            parent_end.reset(p[0]);
            child_end.reset(p[1]);
            return posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
        }
    }
    return 0;
}

}  // namespace

std::expected<Child, int> spawn(std::string_view program, const std::vector<std::string>& args,
                                SpawnOptions options) {
    Child child;
    // These keep the pipes' write ends open until the spawn, which duplicates them by number.
    UniqueFd out_write, err_write;
    SpawnActions actions;
    if (int e = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
        return std::unexpected(e);
    if (int e = process_route(actions, options.out, STDOUT_FILENO, child.m_out, out_write))
        return std::unexpected(e);
    if (int e = process_route(actions, options.err, STDERR_FILENO, child.m_err, err_write))
        return std::unexpected(e);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal the caller ignores or blocks (SIGPIPE, say) must not stay so in the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid, which `Child::signal` relies
        // on.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::string name(program);
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(name);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers into `words` are taken after its last insertion, since a reallocation could move
    // the strings.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // A name without a slash is looked up on PATH.
    const int spawned =
        ::posix_spawnp(&child.m_pid, name.c_str(), actions.get(), &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno, and may leave the pid
    // unspecified, hence the reset to -1.
    if (spawned != 0) {
        child.m_pid = -1;
        return std::unexpected(spawned);
    }
    child.m_group = options.own_group;
    // (Through syscall: glibc 2.36 declares pidfd_open without C linkage.)
    const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, child.m_pid, 0));
    if (exit_fd >= 0) {
        ::fcntl(exit_fd, F_SETFD, FD_CLOEXEC);
        child.m_exit.reset(exit_fd);
    }
    return child;
}

std::expected<ProgramRun, int> collect(Child child) {
    ProgramRun run;
    UniqueFd out = child.take_out(), err = child.take_err();
    // poll skips negative descriptors, so -1 serves both for a stream that is not piped and for
    // one already finished. Both are polled together because draining one alone could leave the
    // child blocked on the other.
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    std::array<char, 4096> buf;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up sets revents without being asked for; once the pipe is empty, the read
            // returns 0 and ends the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0)
                (i == 0 ? run.out : run.err).append(buf.data(), static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;
        }
    }
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    run.status = *status;
    return run;
}

}  // namespace corvane::core
