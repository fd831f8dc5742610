#pragma once

// Real OpenSSH servers on loopback as inventory devices, and the connect road
// as the interface walks it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ipc_driver.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {

// sshd options whose shell skips the machine's login profile, which takes
// seconds here; `extra` lines are added to the server's configuration.
test_peers::Sshd::Options quick_shell(std::vector<std::string> extra = {});

// A client key and the servers that accept it. Creating one also starts the
// test Secret Service, which corvane-ipc reaches for the inventory's secrets.
class SshLab {
public:
    SshLab();

    // Starts a server that accepts the key; it lives as long as the lab.
    test_peers::Sshd& start(test_peers::Sshd::Options options = quick_shell());

    const std::filesystem::path& key() const noexcept { return m_key; }

    // An inventory device on loopback (vendor linux, auth "lab"); `extra`
    // holds further lines of the entry.
    static std::string device(std::string_view id, std::uint16_t port, std::string_view extra = "");
    // The inventory's auth "lab": root with the key.
    std::string auth() const;

private:
    corvane::testing::TempDir m_dir;
    std::filesystem::path m_key;
    std::vector<std::unique_ptr<test_peers::Sshd>> m_servers;
};

// corvane-ipc's environment for an inventory, pins and settings under `dir`,
// with the test Secret Service.
std::vector<std::pair<std::string, std::string>> lab_env(const std::filesystem::path& dir);

struct WeakCryptoAnswer {
    bool accept = false;
    bool remember = false;
};

// connect_device, trusting every host key it asks about with the fingerprint
// the question shows, and giving `weak_crypto` to every weak-crypto question
// (left unanswered without one). The session id, or the reply's error text.
std::expected<std::string, std::string> connect_device(IpcDriver& d, const std::string& device,
                                                       std::optional<WeakCryptoAnswer> weak_crypto = {});

// Any call that connects (files_connect, files_reconnect), trusting every host
// key it asks about; the reply's value or its error text.
std::expected<Json, std::string> call_trusting(IpcDriver& d, const std::string& cmd, const Json& args);

}  // namespace corvane::e2e
