#pragma once

// A serial cable for tests: socat joins two pseudo-terminals, one end stands
// for the port, the test drives the other. Killing socat pulls the cable.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

class SocatPair {
public:
    // Links `port` and `peer` to the two ends once socat has made them.
    SocatPair(std::filesystem::path port, std::filesystem::path peer)
        : m_port(std::move(port)), m_peer(std::move(peer)) {
        std::vector<std::string> args{"socat", "-d", "-d", "pty,raw,echo=0,link=" + m_port.string(),
                                      "pty,raw,echo=0,link=" + m_peer.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&m_pid, "socat", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start socat");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(std::filesystem::exists(m_port) && std::filesystem::exists(m_peer))) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("socat made no ptys");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SocatPair() { pull(); }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    const std::filesystem::path& port() const { return m_port; }
    const std::filesystem::path& peer() const { return m_peer; }

    // The cable goes: both pseudo-terminals close.
    void pull() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        std::error_code ec;
        std::filesystem::remove(m_port, ec);
        std::filesystem::remove(m_peer, ec);
    }

    // The far end, opened raw and non-blocking.
    int open_peer() const {
        int fd = ::open(m_peer.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open the peer end");
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        return fd;
    }

private:
    std::filesystem::path m_port;
    std::filesystem::path m_peer;
    pid_t m_pid = -1;
};

// Reads from a non-blocking descriptor until `want` bytes came or the time is up.
inline std::string read_for(int fd, std::size_t want,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

}  // namespace corvane::testing
