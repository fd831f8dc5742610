#pragma once

// The one way the program starts another: by argument vector, never through a
// shell, standard input from the null device, standard error piped back, and
// a process descriptor to wait on without polling.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file.hpp"

namespace corvane::core {

enum class ChildOutput {
    null,     // the null device
    pipe,     // a pipe the caller reads
    inherit,  // the caller's own stream
};

struct SpawnOptions {
    ChildOutput out = ChildOutput::null;
    ChildOutput err = ChildOutput::pipe;
    // The child leads a process group of its own, so that what it starts can be
    // signalled with it.
    bool own_group = false;
};

// How a process ended.
struct ExitStatus {
    bool exited = false;  // a normal exit (else killed by a signal)
    int code = 0;         // valid when exited
    int signal = 0;       // valid when killed

    // "exit status 1" or "signal 9 (Killed)".
    std::string describe() const;
    static ExitStatus from_wait(int status);
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Never kills the process; a child not waited for is reaped by nobody.
    ~Child();

    pid_t pid() const { return m_pid; }
    int out_fd() const { return m_out.get(); }
    int err_fd() const { return m_err.get(); }
    // Readable once the process has ended; -1 on kernels without pidfd_open.
    int exit_fd() const { return m_exit.get(); }
    UniqueFd take_out() { return std::move(m_out); }
    UniqueFd take_err() { return std::move(m_err); }

    // Whether the process has ended, without reaping it (a later wait still
    // gets its status).
    bool has_ended() const;
    // How it ended, once it has, without reaping it.
    std::optional<ExitStatus> peek_end() const;
    // Waits at most `limit` for the end, without reaping. True once it has ended.
    bool wait_end_for(std::chrono::milliseconds limit) const;
    // Reaps the process, waiting as long as it takes; the status of a process
    // already reaped is the one taken then.
    std::expected<ExitStatus, int> wait();
    // Sends `signal` to the process, or to its whole group when it leads one.
    // False (errno kept) when it could not be sent.
    bool signal(int signal) const;

private:
    friend std::expected<Child, int> spawn(std::string_view, const std::vector<std::string>&, SpawnOptions);
    pid_t m_pid = -1;
    bool m_group = false;
    std::optional<ExitStatus> m_status;
    UniqueFd m_out;
    UniqueFd m_err;
    UniqueFd m_exit;
};

// Starts `program` (a path, or a name looked up on PATH) with `args` after
// argv[0]. Fails with the errno of the failed start.
std::expected<Child, int> spawn(std::string_view program, const std::vector<std::string>& args,
                                SpawnOptions options = {});

// Everything a short-lived program printed and how it ended.
struct ProgramRun {
    std::string out;
    std::string err;
    ExitStatus status;
};

// Reads the child's piped streams to their end and reaps it. For programs
// that end by themselves (listings, df); there is no time limit.
std::expected<ProgramRun, int> collect(Child child);

}  // namespace corvane::core
