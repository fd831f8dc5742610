#pragma once

// A private settings world for one test: its own config.toml and per-user
// folders in a temporary directory, every settings variable cleared, and a
// runtime for the commands that wait.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/temp_dir.hpp"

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

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        for (const char* v : settings_variables) env.unset(v);
        env.set("HOME", (dir / "home").string());
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
        env.set("XDG_DATA_HOME", (dir / "data").string());
        config = dir / "config" / "Corvane" / "config.toml";
    }

    void write_config(std::string_view text) { corvane::testing::write_file(config, text); }
    std::string config_text() const { return corvane::testing::read_file(config); }

    // Runs a command's coroutine to its end on the test's runtime.
    template <class T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }

    corvane::testing::TempDir temp;
    const fs::path dir = temp.path();
    fs::path config;
    ScopedEnv env;
    rt::Runtime runtime{1, 1};
};

}  // namespace corvane::app::settings::testing
