/*
 * Runs a server as a child process whose stdin and stdout are one end of a Unix socketpair, and
 * hands the other end to the client as a ByteStream. The argv helpers build the command line that
 * the SftpPeer constructor spawns; start_session then takes the peer's stream and blocks until the
 * client has started on it. The peer must outlive the use of that stream, because its destructor
 * kills and reaps the child.
 */
#pragma once

// OpenSSH's sftp-server (or a python fake) on one end of a socketpair, the
// client's stream on the other.

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/remote_fs.hpp"
#include "files/sftp_client.hpp"
#include "files/stream.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"

extern char** environ;

namespace corvane::files::testing_support {

inline const char* sftp_server_path = "/usr/lib/openssh/sftp-server";

class SftpPeer {
public:
    // argv[0] is the program.
    explicit SftpPeer(std::vector<std::string> argv) {
        int sv[2];
        // Close-on-exec keeps both original descriptors out of the child. The dup2 copies on 0 and
        // 1 lack that flag, so they are the child's sole hold on the socket.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
        posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(sv[1]);
        // A constructor that throws runs no destructor, so the client's end has to be closed here.
        if (rc != 0) {
            ::close(sv[0]);
            throw std::runtime_error("posix_spawn " + argv[0]);
        }
        m_fd = sv[0];
    }
    ~SftpPeer() {
        if (m_fd >= 0) ::close(m_fd);
        signal(SIGCONT);
        // SIGKILL can't be caught or ignored, so the wait below ends, and it reaps the child so
        // that no zombie stays.
        signal(SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    SftpPeer(const SftpPeer&) = delete;
    SftpPeer& operator=(const SftpPeer&) = delete;

    // The client's end, once.
    std::shared_ptr<ByteStream> stream(const asio::any_io_executor& ex) {
        const int fd = m_fd;
        // Ownership passes to the returned stream; without the reset the destructor would close
        // the descriptor a second time.
        m_fd = -1;
        return fd_byte_stream(ex, fd);
    }
    void signal(int sig) const { ::kill(m_pid, sig); }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

// sftp-server started in `home`, with its own extra options.
inline std::vector<std::string> sftp_server_argv(const std::string& home,
                                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{sftp_server_path, "-d", home};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The python fake of the tests folder, with its own options.
inline std::vector<std::string> sftp_fake_argv(std::vector<std::string> options) {
    std::vector<std::string> argv{"/usr/bin/python3", CORVANE_SOURCE_DIR "/lib/files/tests/sftp_fake.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    // Keeps the low eight bits of a 32-bit draw. The same seed gives the same bytes again.
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// A started client and its remote file system.
struct Session {
    std::shared_ptr<sftp::Client> client;
    std::shared_ptr<RemoteFs> fs;
    ClosedFlag flag;
};

inline Session start_session(rt::Runtime& runtime, SftpPeer& peer, SftpLimits limits = {}) {
    auto [flag, rx] = ClosedFlag::create();
    auto stream = watched_stream(peer.stream(runtime.executor()), flag);
    auto started =
        testing::block_on(runtime.executor(), sftp::Client::start(std::move(stream), limits.client_config()));
    if (!started) throw std::runtime_error("sftp start: " + started.error().message());
    auto client = *started;
    return Session{
        client, std::make_shared<RemoteFs>(client, flag, limits.max_list_entries, limits.max_delete_entries),
        flag};
}

}  // namespace corvane::files::testing_support
