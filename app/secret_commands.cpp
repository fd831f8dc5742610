/*
 * Stores, tests and probes the secrets behind auth profiles. Enrolling and testing both find their
 * target through lookup_profile_secret, so a test checks the same reference that an enrolment
 * writes. A test reports the length of the value and not the value itself. Key files are probed on
 * the blocking pool.
 */
#include "app/secret_commands.hpp"

#include <set>

#include <fmt/format.h>

#include "core/try.hpp"
#include "rt/blocking.hpp"

namespace corvane::app {

namespace secret = core::inventory::secret;
using core::SecretString;
using core::inventory::SecretRef;

void to_json(Json& out, const TestResolveOk& ok) {
    out = {{"length", ok.length}};
}

void to_json(Json& out, const KeyProbe& probe) {
    out = {{"path", probe.path}, {"verdict", probe.verdict}};
}

// Takes references, so the caller must keep the state and the name alive until the await is done;
// both callers here hold them in their own coroutine frames.
asio::awaitable<std::expected<SecretRef, std::string>> lookup_profile_secret(
    const AppState& state, const std::string& profile_name) {
    CO_TRY(auto file, co_await state.inventory->read());
    auto it = file.auth.find(profile_name);
    if (it == file.auth.end())
        co_return std::unexpected(fmt::format("auth profile '{}' not found", profile_name));
    const SecretRef& ref = it->second.secret;
    // For an SSH key the secret to set is its passphrase, which has a reference of its own nested
    // in the key's. A key without one is an error. The other kinds return the profile's reference
    // itself, copied out of the local inventory.
    if (const auto* key = std::get_if<secret::SshKey>(&ref.value())) {
        if (!key->passphrase) co_return std::unexpected(std::string("this SSH key has no passphrase to set"));
        co_return *key->passphrase;
    }
    co_return ref;
}

asio::awaitable<std::expected<void, std::string>> enroll_secret(std::shared_ptr<AppState> state,
                                                                std::string profile_name, std::string value) {
    // Taking the std::string wipes its buffer.
    SecretString secret_value(std::move(value));
    // The value is already wrapped at this point, so no plain string waits in the frame while the
    // inventory is read, even if the profile turns out not to exist.
    CO_TRY(auto ref, co_await lookup_profile_secret(*state, profile_name));
    auto stored = co_await state->secret_registry->enroll(std::move(ref), std::move(secret_value));
    if (!stored) co_return std::unexpected(stored.error().message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<TestResolveOk, std::string>> test_secret_resolve(
    std::shared_ptr<AppState> state, std::string profile_name) {
    auto ref = co_await lookup_profile_secret(*state, profile_name);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    auth::SecretRegistry& registry = *state->secret_registry;
    // An agent holds keys and has no value to measure, so a session that opens is the success,
    // reported as length 0.
    if (std::holds_alternative<secret::SshAgent>(ref->value())) {
        // The same road authentication takes; the session is dropped at once.
        auto session = co_await registry.open_ssh_agent_session(std::move(*ref));
        if (!session) co_return std::unexpected(session.error().message());
        co_return TestResolveOk{0};
    }
    // A fresh resolution: the test must never answer from the cache.
    co_await registry.cache().invalidate(*ref);
    // Asks the backend directly, so a stored secret that has gone missing shows up as an error
    // here.
    auto backend = registry.find_backend(*ref);
    if (!backend) co_return std::unexpected(backend.error().message());
    auto value = co_await (*backend)->resolve_value(*ref);
    if (!value) co_return std::unexpected(value.error().message());
    // Read before the value is moved into the cache on the next line. The reference is moved there
    // too, its last use after the invalidation, the backend search and the resolution.
    const std::uint64_t length = value->size();
    co_await registry.cache().put(std::move(*ref), std::move(*value));
    co_return TestResolveOk{length};
}

asio::awaitable<Json> secret_backend_availability(std::shared_ptr<AppState> state) {
    co_return Json(state->secret_registry->availability());
}

asio::awaitable<std::vector<KeyProbe>> probe_ssh_keys(std::shared_ptr<AppState> state,
                                                      std::vector<std::string> paths) {
    // Reading key files blocks: on the blocking pool, never on a runtime worker.
    auto probe_all = [registry = state->secret_registry, paths = std::move(paths)]() mutable {
        std::vector<KeyProbe> out;
        std::set<std::string> seen;
        for (auto& path : paths) {
            // A repeated path is probed once, at its first place: a, b, a gives rows for a and b.
            // The set keeps a copy, so moving the path out below does not affect it.
            if (!seen.insert(path).second) continue;
            // The probe needs the path, so it runs before the path is moved into the row.
            auto verdict = registry->probe_ssh_key(path);
            out.push_back({std::move(path), std::move(verdict)});
        }
        return out;
    };
    co_return co_await rt::spawn_blocking(std::move(probe_all));
}

// The bound arguments follow the parameter order of each function, with the state first.
void add_secret_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("enroll_secret", &enroll_secret, state<AppState>("state"),
                                     arg<std::string>("profileName"), arg<std::string>("value")));
    c.push_back(command<Mode::async>("test_secret_resolve", &test_secret_resolve, state<AppState>("state"),
                                     arg<std::string>("profileName")));
    c.push_back(command<Mode::async>("secret_backend_availability", &secret_backend_availability,
                                     state<AppState>("state")));
    c.push_back(command<Mode::async>("probe_ssh_keys", &probe_ssh_keys, state<AppState>("state"),
                                     arg<std::vector<std::string>>("paths")));
}

}  // namespace corvane::app
