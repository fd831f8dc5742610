#pragma once

// What only the core tests need: splitting a text into lines, and running a
// body in a fresh child process. Matchers and folders are in lib/testing.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace corvane::core::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct ChildResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string err;     // everything the child wrote to standard error
};

// Runs `body` in a forked child whose standard error goes to a file, and ends
// the child with std::exit(body's result), so exit handlers run as in a real
// process. For state that exists once per process (the log set-up).
inline ChildResult run_in_child(const std::function<int()>& body) {
    char err_name[] = "/tmp/corvane-child-err-XXXXXX";
    const int err_fd = ::mkstemp(err_name);
    if (err_fd < 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err_fd, STDERR_FILENO);
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        std::exit(code);
    }
    ChildResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    ::close(err_fd);
    result.err = corvane::testing::read_file(err_name);
    ::unlink(err_name);
    return result;
}

}  // namespace corvane::core::testing
