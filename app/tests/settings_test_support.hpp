#pragma once

// A private settings world for one test: its own config.toml and per-user
// folders in a temporary directory, and every settings variable cleared.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::app::settings::testing {

namespace fs = std::filesystem;

inline constexpr const char* settings_variables[] = {
    "CORVANE_CONFIG",
    "CORVANE_STRICT_TLS",
    "CORVANE_FILES_ENABLED",
    "CORVANE_TERMINAL_ENABLED",
    "CORVANE_PCAP_ENABLED",
    "CORVANE_PCAP_AGENT_ACCESS",
    "CORVANE_PCAP_DIR",
    "CORVANE_LOG_TO_FILE",
    "CORVANE_AGENT_CHAT_PERSIST_HISTORY",
    "CORVANE_AGENT_CHAT_HISTORY_DIR",
    "CORVANE_AGENT_CHAT_SAVE_TO_FILE",
    "CORVANE_AGENT_CHAT_SAVE_DIR",
    "CORVANE_USER_POLICIES",
    "CORVANE_POLICIES",
    "CORVANE_LOCAL_MODELS_URL",
    "CORVANE_TURN_TOKEN_CEILING",
    "HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
};

// Sets variables for the test's lifetime and puts the old values back after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, old] : m_saved) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        if (m_saved.contains(name)) return;
        const char* v = std::getenv(name.c_str());
        m_saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The error text of a result, or "" for a success (GCC 12 lacks expected::error_or).
template <class T, class E>
E error_of(const std::expected<T, E>& r) {
    return r.has_value() ? E() : r.error();
}

// Runs a command's coroutine to its end on a private io_context.
template <class T>
T run(asio::awaitable<T> op) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return f.get();
}

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        char name[] = "/tmp/corvane-settings-XXXXXX";
        dir = ::mkdtemp(name);
        for (const char* v : settings_variables) env.unset(v);
        env.set("HOME", (dir / "home").string());
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
        env.set("XDG_DATA_HOME", (dir / "data").string());
        config = dir / "config" / "Corvane" / "config.toml";
    }
    ~SettingsTest() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void write_config(std::string_view text) { spit(config, text); }
    std::string config_text() const { return slurp(config); }

    fs::path dir;
    fs::path config;
    ScopedEnv env;
};

}  // namespace corvane::app::settings::testing
