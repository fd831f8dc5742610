/*
 * Sets up SSH servers for tests and drives calls that may ask questions before they reply. An
 * SshLab makes one client key, which every server it starts accepts and which the text from auth()
 * points to; device() gives the matching device entry, and lab_env() the environment for the
 * driver. connect_device() and call_trusting() send their request line themselves, then take turns
 * answering new question events and polling for the reply, because IpcDriver::call() would block
 * until a reply that depends on those answers.
 */
#include "support/ssh_lab.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace corvane::e2e {

namespace fs = std::filesystem;

test_peers::Sshd::Options quick_shell(std::vector<std::string> extra) {
    test_peers::Sshd::Options options;
    // sshd passes ForceCommand to the user's login shell, and `exec` puts the interactive sh in
    // that shell's place, so no second shell stays behind it.
    options.config = {"ForceCommand exec /bin/sh -i", "SetEnv SHLVL=1"};
    options.config.insert(options.config.end(), extra.begin(), extra.end());
    return options;
}

// m_key is built from m_dir, so the class must declare m_dir first.
SshLab::SshLab() : m_key(m_dir / "id") {
    test_peers::secret_service();
    test_peers::make_key(m_key, "ed25519");
}

test_peers::Sshd& SshLab::start(test_peers::Sshd::Options options) {
    // Each server is owned through a pointer, so the returned reference stays valid when later
    // calls make m_servers grow.
    auto& server = *m_servers.emplace_back(std::make_unique<test_peers::Sshd>(std::move(options)));
    server.authorize(m_key);
    return server;
}

std::string SshLab::device(std::string_view id, std::uint16_t port, std::string_view extra) {
    // auth = "lab" refers to the [auth.lab] table that auth() writes, so a configuration needs
    // both texts. `extra` goes in unchanged after the fixed keys and can add further keys to this
    // device.
    return fmt::format(
        "[[device]]\nid = \"{}\"\nhost = \"127.0.0.1\"\nport = {}\nvendor = \"linux\"\nauth = \"lab\"\n{}\n",
        id, port, extra);
}

std::string SshLab::auth() const {
    // Doubled braces are how fmt writes single ones: the line comes out as secret = { backend =
    // "ssh_key", ... }.
    return fmt::format(
        "[auth.lab]\nusername = \"root\"\nsecret = {{ backend = \"ssh_key\", path = \"{}\" }}\n",
        m_key.string());
}

std::vector<std::pair<std::string, std::string>> lab_env(const fs::path& dir) {
    // The files and HOME all lie under `dir`, so tests with separate directories share no
    // inventory, known hosts or settings.
    return {
        {"CORVANE_INVENTORY", (dir / "corvane.toml").string()},
        {"CORVANE_KNOWN_HOSTS", (dir / "known_hosts.toml").string()},
        {"CORVANE_CONFIG", (dir / "config.toml").string()},
        {"HOME", (dir / "home").string()},
        {"DBUS_SESSION_BUS_ADDRESS", test_peers::secret_service().bus_address()},
    };
}

std::expected<std::string, std::string> connect_device(IpcDriver& d, const std::string& device,
                                                       std::optional<WeakCryptoAnswer> weak_crypto) {
    // The counter is shared by all drivers in the process, so connecting the same device twice
    // gives two ids. Being strings, they cannot clash with the numbers IpcDriver::call() hands
    // out.
    static std::atomic<int> calls = 0;
    const std::string id = fmt::format("connect-{}-{}", device, ++calls);
    // Questions asked before this call belong to earlier ones.
    std::size_t seen = d.events().size();
    // Sent only after `seen` was taken; the other way round, a question asked quickly could be
    // counted as old and left unanswered.
    d.send_line(Json{{"id", id}, {"cmd", "connect_device"}, {"args", {{"deviceId", device}}}}.dump());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // events() returns a copy, so the references below stay valid while d.call() lets new
        // events in. Those are picked up on the next round, as `seen` carries over.
        const auto events = d.events();
        for (; seen < events.size(); ++seen) {
            const auto& [name, p] = events[seen];
            if (name == "host-key:confirm") {
                auto answered = d.call("verify_host_key", {{"args",
                                                            {{"host", p["host"]},
                                                             {"port", p["port"]},
                                                             {"trust", true},
                                                             {"fingerprint", p["fingerprint"]}}}});
                // The message is built only when the check fails, so error() is not called on a
                // success. A failure is recorded and the loop goes on.
                EXPECT_TRUE(answered.has_value()) << "verify_host_key: " << answered.error();
            } else if (name == "weak-crypto:confirm" && weak_crypto) {
                // When the caller gave no `weak_crypto`, this question is passed over and the loop
                // keeps waiting for the reply.
                auto answered = d.call("weak_crypto_decision", {{"args",
                                                                 {{"host", p["host"]},
                                                                  {"port", p["port"]},
                                                                  {"accept", weak_crypto->accept},
                                                                  {"remember", weak_crypto->remember}}}});
                EXPECT_TRUE(answered.has_value()) << "weak_crypto_decision: " << answered.error();
            }
        }
        try {
            // With a zero timeout wait_reply() throws if the reply is not there yet. The catch
            // turns that into a short pause, after which new questions are looked at again.
            const Json reply = d.wait_reply(id, std::chrono::seconds(0));
            if (reply.contains("err")) return std::unexpected(reply["err"].get<std::string>());
            return reply["ok"].get<std::string>();
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return std::unexpected("no reply to connect_device " + device);
}

// Works like connect_device() for any command, but answers host key questions alone and returns
// the `ok` value as it came, not as a string.
std::expected<Json, std::string> call_trusting(IpcDriver& d, const std::string& cmd, const Json& args) {
    static std::atomic<int> calls = 0;
    const std::string id = fmt::format("{}-{}", cmd, ++calls);
    std::size_t seen = d.events().size();
    d.send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto events = d.events();
        for (; seen < events.size(); ++seen) {
            const auto& [name, p] = events[seen];
            if (name != "host-key:confirm") continue;
            auto answered = d.call("verify_host_key", {{"args",
                                                        {{"host", p["host"]},
                                                         {"port", p["port"]},
                                                         {"trust", true},
                                                         {"fingerprint", p["fingerprint"]}}}});
            EXPECT_TRUE(answered.has_value()) << "verify_host_key: " << answered.error();
        }
        try {
            const Json reply = d.wait_reply(id, std::chrono::seconds(0));
            if (reply.contains("err")) return std::unexpected(reply["err"].get<std::string>());
            return reply["ok"];
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // A program that ends without replying also leads here once the 120 seconds are over, because
    // the poll treats both cases as a reply not yet there.
    return std::unexpected("no reply to " + cmd);
}

}  // namespace corvane::e2e
