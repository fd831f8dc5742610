#pragma once

// Real credential peers for tests, each under a temporary folder of its own and
// stopped when its object goes: a D-Bus session with an unlocked
// gnome-keyring-daemon, ssh-agent, and keys made by ssh-keygen.

#include <sys/types.h>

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
// "SHA256:…" / "SHA512:…" of a key file's public half, from ssh-keygen -l.
std::string key_fingerprint(const fs::path& key, const std::string& hash = "sha256");

}  // namespace corvane::test_peers
