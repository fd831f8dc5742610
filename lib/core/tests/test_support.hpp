#pragma once

// Helpers shared by the core tests: expected matchers, temporary folders,
// file reading and running a body in a fresh child process.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::core::testing {

namespace fs = std::filesystem;

// std::expected matchers that print the error's message on failure.
MATCHER(Succeeds, "succeeds") {
    if (arg.has_value()) return true;
    *result_listener << "failed with: " << arg.error().message();
    return false;
}

MATCHER_P(FailsWith, message_matcher,
          "fails with a message that " + ::testing::DescribeMatcher<std::string>(message_matcher)) {
    if (arg.has_value()) {
        *result_listener << "succeeded";
        return false;
    }
    const std::string message = arg.error().message();
    *result_listener << "message: " << message;
    return ::testing::Matches(message_matcher)(message);
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "corvane-core-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const fs::path& child) const { return m_path / child; }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(m_path))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path m_path;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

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
    result.err = read_file(err_name);
    ::unlink(err_name);
    return result;
}

}  // namespace corvane::core::testing
