// corvane-capture-supervisor: runs one tcpdump for a live capture and ends it
// when the program that started it lets go: the stop sentinel removed, the
// heartbeat older than 30 s (the program is gone), or TERM/INT/HUP received.
// Started by argument vector only, directly or through pkexec; it accepts
// nothing but the argument shape the program builds.
//
//   corvane-capture-supervisor --sentinel F.running --heartbeat F.beat -- <tcpdump args>
//
// Exit status: tcpdump's own (128 + signal when it was killed), 3 when tcpdump
// is gone 0.3 s after its start, 2 for refused arguments, 127 when tcpdump
// cannot be started.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/errno_text.hpp"
#include "core/process.hpp"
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

int exit_code_of(const corvane::core::ExitStatus& status) {
    return status.exited ? status.code : 128 + status.signal;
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

    auto child = core::spawn(tcpdump_program(), plan->tcpdump_args,
                             {core::ChildOutput::null, core::ChildOutput::inherit});
    if (!child) {
        std::fprintf(stderr, "could not run tcpdump: %s\n", core::errno_text(child.error()).c_str());
        return 127;
    }
    if (child->wait_end_for(first_check)) {
        (void)child->wait();
        return 3;
    }
    const std::string sentinel = plan->sentinel.string(), heartbeat = plan->heartbeat.string();
    while (!child->has_ended() && !stop_requested && keep_running(sentinel, heartbeat))
        child->wait_end_for(1s);
    child->signal(SIGTERM);
    for (int n = 0; n < term_checks && !child->has_ended(); ++n) child->wait_end_for(1s);
    if (!child->has_ended()) child->signal(SIGKILL);
    auto status = child->wait();
    return status ? exit_code_of(*status) : 1;
}
