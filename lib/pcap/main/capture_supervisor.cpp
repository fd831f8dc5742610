// corvane-capture-supervisor: runs one tcpdump for a live capture and ends it
// when the program that started it lets go: the stop sentinel removed, the
// heartbeat older than 30 s (the program is gone), or TERM/INT/HUP received.
// Started by argument vector only, directly or through pkexec; it accepts
// nothing but the argument shape the program builds. tcpdump is asked to end
// when the supervisor dies, however it dies (the kernel's parent-death
// signal); the program also ends the supervisor's process group when it sees
// the supervisor gone, which covers a tcpdump that changed its user (the
// kernel forgets the parent-death signal then).
//
//   corvane-capture-supervisor --sentinel F.running --heartbeat F.beat -- <tcpdump args>
//
// Exit status: tcpdump's own (128 + signal when it was killed), 3 when tcpdump
// is gone 0.3 s after its start, 2 for refused arguments, 127 when tcpdump
// cannot be started.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/errno_text.hpp"
#include "pcap/live.hpp"

namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

constexpr auto first_check = 300ms;
constexpr long max_heartbeat_age_secs = 30;
constexpr int term_checks = 5;

// Elevated, the tcpdump that runs is one of the system's, never one of PATH.
std::string tcpdump_program() {
    if (::geteuid() != 0 || !std::getenv("PKEXEC_UID")) return "tcpdump";
    for (const char* candidate : {"/usr/bin/tcpdump", "/usr/sbin/tcpdump", "/bin/tcpdump", "/sbin/tcpdump"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "/usr/bin/tcpdump";
}

bool keep_running(const std::string& sentinel, const std::string& heartbeat) {
    struct stat st {};
    if (::lstat(sentinel.c_str(), &st) != 0) return false;
    const std::time_t now = std::time(nullptr);
    // An unreadable heartbeat counts as the epoch: stale.
    const std::time_t beat = ::stat(heartbeat.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
    return now - beat < max_heartbeat_age_secs;
}

// tcpdump, with standard input and output on the null device, standard error
// shared, and SIGTERM sent to it by the kernel when this process ends. The
// errno of a failed start comes back through a close-on-exec pipe.
pid_t start_tcpdump(const std::string& program, const std::vector<std::string>& args, int& error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The supervisor may have died before the request above was made.
        if (::getppid() != parent) ::_exit(0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        ::execvp(argv[0], argv.data());
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        ::waitpid(pid, nullptr, 0);
        error = e;
        return -1;
    }
    return pid;
}

// tcpdump's end within `limit`: its wait status, or none while it runs.
std::optional<int> wait_end_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return 0;
        if (std::chrono::steady_clock::now() >= deadline || stop_requested) return std::nullopt;
        ::usleep(50 * 1000);
    }
}

int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto plan = pcap::parse_supervisor_args(args);
    if (!plan) {
        std::fprintf(stderr, "corvane-capture-supervisor: %s\n", plan.error().c_str());
        return 2;
    }
    // The program that reads our error output may be gone; a write then must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &stop, nullptr);

    int error = 0;
    const pid_t child = start_tcpdump(tcpdump_program(), plan->tcpdump_args, error);
    if (child < 0) {
        std::fprintf(stderr, "could not run tcpdump: %s. Packet capture needs tcpdump installed.\n",
                     core::errno_text(error).c_str());
        return 127;
    }
    if (wait_end_for(child, first_check)) return 3;
    const std::string sentinel = plan->sentinel.string(), heartbeat = plan->heartbeat.string();
    std::optional<int> status;
    while (!status && !stop_requested && keep_running(sentinel, heartbeat)) status = wait_end_for(child, 1s);
    if (status) return exit_code_of(*status);
    ::kill(child, SIGTERM);
    for (int n = 0; n < term_checks && !status; ++n) {
        stop_requested = 0;
        status = wait_end_for(child, 1s);
    }
    if (!status) {
        ::kill(child, SIGKILL);
        int s = 0;
        while (::waitpid(child, &s, 0) < 0 && errno == EINTR) {
        }
        status = s;
    }
    return exit_code_of(*status);
}
