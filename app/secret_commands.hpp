#pragma once

// The interface's view of credentials: store a value behind an auth profile's
// reference, prove the reference resolves (reporting only the length), list
// which backends work here, and probe key files. No reply carries a secret.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/wait_traits.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/ipc/dispatch.hpp"
#include "auth/registry.hpp"
#include "rt/use_tuple.hpp"

namespace corvane::app {

struct TestResolveOk {
    std::uint64_t length = 0;  // bytes of the resolved value; 0 for an agent
};
void to_json(Json& out, const TestResolveOk& ok);

struct KeyProbe {
    std::string path;  // as the request gave it
    auth::KeyProbeVerdict verdict;
};
void to_json(Json& out, const KeyProbe& probe);

// The reference an auth profile's commands act on: the profile's own, or for
// an ssh_key profile the key's passphrase reference.
asio::awaitable<std::expected<core::inventory::SecretRef, std::string>> lookup_profile_secret(
    const AppState& state, const std::string& profile_name);

asio::awaitable<std::expected<void, std::string>> enroll_secret(std::shared_ptr<AppState> state,
                                                                std::string profile_name, std::string value);
asio::awaitable<std::expected<TestResolveOk, std::string>> test_secret_resolve(
    std::shared_ptr<AppState> state, std::string profile_name);
asio::awaitable<Json> secret_backend_availability(std::shared_ptr<AppState> state);
asio::awaitable<std::vector<KeyProbe>> probe_ssh_keys(std::shared_ptr<AppState> state,
                                                      std::vector<std::string> paths);

void add_secret_commands(std::vector<Command>& c);

inline constexpr std::chrono::seconds cache_sweep_period{10};

// Wipes expired cache entries every 10 s, the first pass at once, for as long
// as the runtime runs. Ticks keep to their schedule: a late tick is followed
// at once by the ones it missed. The clock is a parameter for tests.
template <class Clock = std::chrono::steady_clock, class WaitTraits = asio::wait_traits<Clock>>
asio::awaitable<void> run_cache_sweep_loop(std::shared_ptr<auth::SecretRegistry> registry) {
    asio::basic_waitable_timer<Clock, WaitTraits> timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    while (true) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(rt::use_tuple);
        if (ec) co_return;
        co_await registry->cache().evict_expired();
        next += cache_sweep_period;
    }
}

}  // namespace corvane::app
