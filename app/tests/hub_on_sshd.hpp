#pragma once

// The application's own state and command table, with one device: a plain
// shell on a real sshd. For tests that drive the hub end to end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/core_setup.hpp"
#include "app/tests/recorded_events.hpp"
#include "rt/runtime.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::app::test_support {

struct HubOnSshd {
    corvane::testing::TempDir dir;
    std::optional<test_peers::Sshd> sshd;
    rt::Runtime runtime{2};
    std::optional<AppHandle> handle;
    StateRegistry states;
    std::optional<Dispatcher> dispatcher;

    // The device "lab-r1" in a fresh inventory, and the core started over it
    // with `sink` for its events. Call under ASSERT_NO_FATAL_FAILURE.
    void start(EventSink& sink) {
        test_peers::secret_service();
        test_peers::make_key(dir / "id", "ed25519");
        test_peers::Sshd::Options options;
        options.config = {"ForceCommand exec /bin/sh -i", "SetEnv SHLVL=1"};
        sshd.emplace(options);
        sshd->authorize(dir / "id");
        std::ofstream(dir / "corvane.toml") << fmt::format(
            "[[device]]\nid = \"lab-r1\"\nhost = \"127.0.0.1\"\nport = {}\nvendor = \"linux\"\n"
            "auth = \"lab\"\n\n[auth.lab]\nusername = \"root\"\n"
            "secret = {{ backend = \"ssh_key\", path = \"{}\" }}\n",
            sshd->port(), (dir / "id").string());
        ::setenv("CORVANE_INVENTORY", (dir / "corvane.toml").c_str(), 1);
        ::setenv("CORVANE_KNOWN_HOSTS", (dir / "known_hosts.toml").c_str(), 1);
        ::setenv("CORVANE_CONFIG", (dir / "config.toml").c_str(), 1);
        handle.emplace(sink, [](int) {});
        ASSERT_THAT(install_core_state(states, runtime, *handle), corvane::testing::Succeeds());
        dispatcher.emplace(command_table(), DispatchContext{&states, &*handle, &runtime});
    }

    std::future<IpcResult> send(std::string cmd, Json args) {
        auto reply = std::make_shared<std::promise<IpcResult>>();
        auto got = reply->get_future();
        EXPECT_TRUE(dispatcher->invoke_handler({std::move(cmd), std::move(args), false,
                                                Responder([reply](IpcResult r) { reply->set_value(r); })}));
        return got;
    }

    // Connects to "lab-r1", trusting its host key when `events` shows the
    // question; the session id goes to `session`. Call under ASSERT_NO_FATAL_FAILURE.
    void connect(Recorded& events, std::string& session) {
        using namespace std::chrono_literals;
        auto connected = send("connect_device", {{"deviceId", "lab-r1"}});
        std::optional<Json> question;
        for (int i = 0; i < 300 && !question; ++i, std::this_thread::sleep_for(100ms))
            question = events.find("host-key:confirm");
        ASSERT_TRUE(question.has_value());
        ASSERT_THAT(send("verify_host_key", {{"args",
                                              {{"host", (*question)["host"]},
                                               {"port", (*question)["port"]},
                                               {"trust", true},
                                               {"fingerprint", (*question)["fingerprint"]}}}})
                        .get(),
                    corvane::testing::Succeeds());
        auto id = connected.get();
        ASSERT_THAT(id, corvane::testing::Succeeds());
        session = id->get<std::string>();
    }
};

}  // namespace corvane::app::test_support
