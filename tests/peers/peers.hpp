#pragma once

// Real peers for tests, each under a temporary folder of its own and stopped
// when its object goes: a D-Bus session with an unlocked gnome-keyring-daemon,
// ssh-agent, keys made by ssh-keygen, OpenSSH's sshd, and a scripted SSH
// server for what sshd cannot be made to do.

#include <sys/types.h>
#include <csignal>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace corvane::test_peers {

namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

struct Output {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs a program to its end with this process's environment plus `env`;
// standard input is `input`.
Output run(const std::vector<std::string>& argv, const Env& env = {}, const std::string& input = {});

// A program left running; killed and reaped when the object goes.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const Env& env = {});
    Child(Child&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
    Child& operator=(Child&& other) noexcept;
    ~Child() { stop(); }

    pid_t pid() const { return m_pid; }
    void stop();

private:
    pid_t m_pid = -1;
};

// Every live descendant of a process, from /proc.
std::vector<pid_t> descendants(pid_t pid);
// The command line of a process, its arguments separated by NULs; empty when the
// process has gone, which it may do between a listing of /proc and the read.
std::string process_cmdline(pid_t pid);

// Stops a process (SIGSTOP) and lets it go on (SIGCONT) at `resume()` or when
// this goes, so a failed assertion never leaves it stopped.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid) : m_pid(pid), m_stopped(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;
    ~StoppedProcess() { resume(); }
    bool stopped() const { return m_stopped; }
    void resume() {
        if (m_stopped) ::kill(m_pid, SIGCONT);
        m_stopped = false;
    }

private:
    pid_t m_pid;
    bool m_stopped;
};

// Waits up to 20 s for a path to appear.
bool wait_for_path(const fs::path& path);

// A private session bus with gnome-keyring-daemon's Secret Service, unlocked.
// Sets DBUS_SESSION_BUS_ADDRESS in this process (before any keyring call), so
// the code under test and every child reach it.
class SecretServiceSession {
public:
    SecretServiceSession();
    ~SecretServiceSession();

    const std::string& bus_address() const { return m_address; }
    // gnome-keyring-daemon itself, for tests that stop and resume it; -1 when
    // it has gone.
    pid_t keyring_pid() const;

private:
    corvane::testing::TempDir m_dir;
    std::string m_address;
    Child m_bus;
    Child m_keyring;
};

// One session per test process: libsecret keeps its bus connection for the
// process's life.
SecretServiceSession& secret_service();

// ssh-agent listening on `socket`.
class SshAgent {
public:
    explicit SshAgent(fs::path socket);

    const fs::path& socket() const { return m_socket; }
    // ssh-add of a key file (unencrypted).
    void add(const fs::path& key) const;
    // The fingerprints the agent holds, as ssh-add -l prints them with this hash.
    std::string list(const std::string& hash = "sha256") const;

private:
    fs::path m_socket;
    Child m_child;
};

// ssh-keygen -t type [-b bits] -N passphrase -f path; returns the path.
fs::path make_key(const fs::path& path, const std::string& type, const std::string& passphrase = {});
// puttygen -t type [-b bits] with --ppk-param version=`version`, protected by
// `passphrase` when it is not empty; also writes path + ".pub" in OpenSSH's
// public form (for Sshd::authorize). Returns the path.
fs::path make_ppk(const fs::path& path, const std::string& type, int version,
                  const std::string& passphrase = {}, int bits = 0);
// "SHA256:…" / "SHA512:…" of a key file's public half, from ssh-keygen -l.
std::string key_fingerprint(const fs::path& key, const std::string& hash = "sha256");

// The OpenSSH client's argv for root@127.0.0.1:port with key `key`, its host
// key pinned in `known_hosts` and no user configuration; `options` go before
// the host, `command` after it.
std::vector<std::string> openssh_client_argv(const fs::path& key, const fs::path& known_hosts,
                                             std::uint16_t port, const std::vector<std::string>& options = {},
                                             const std::vector<std::string>& command = {});

// A free TCP port on 127.0.0.1 (bound, read and released).
std::uint16_t free_port();
// Waits up to 20 s until something accepts on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port);

// OpenSSH's sshd on a free loopback port, from a config in its own folder.
// root may log in with a key from authorized_keys or with `password`: sshd
// runs in a mount namespace of its own where /etc/shadow gives root that
// password, so the machine's accounts are never touched.
class Sshd {
public:
    struct Options {
        std::string host_key_type = "ed25519";
        // Extra sshd_config lines, e.g. "KexAlgorithms diffie-hellman-group14-sha1".
        std::vector<std::string> config;
        std::string password = "corvane-test-pw";
    };
    Sshd();
    explicit Sshd(Options options);

    std::uint16_t port() const { return m_port; }
    const fs::path& dir() const { return m_dir.path(); }
    const std::string& password() const { return m_password; }
    // The listener; the processes serving connections are its descendants.
    pid_t pid() const { return m_child.pid(); }
    // Appends a public key file (key + ".pub") to authorized_keys.
    void authorize(const fs::path& private_key) const;
    // "SHA256:…" of the host key.
    std::string host_fingerprint() const;
    // Replaces the host key with a new one of the same type and restarts on the same port.
    void rekey();

private:
    void start();

    corvane::testing::TempDir m_dir;
    Options m_options;
    std::string m_password;
    std::uint16_t m_port = 0;
    Child m_child;
};

// The scripted SSH server (python3-paramiko) in tests/peers/scripted_sshd.py,
// playing one scenario on a free loopback port.
class ScriptedSshd {
public:
    explicit ScriptedSshd(const std::vector<std::string>& scenario);
    std::uint16_t port() const { return m_port; }

private:
    corvane::testing::TempDir m_dir;
    std::uint16_t m_port = 0;
    Child m_child;
};

}  // namespace corvane::test_peers
