/*
 * Reads the service's origins from the build settings and keeps the one sign-in that is waiting
 * for its browser callback. The pending state is set, cleared and checked under one mutex, so
 * overlapping commands and callbacks see it whole.
 */
#include "app/cloud/cloud_state.hpp"

#include <cstdlib>

#include "core/secret_string.hpp"

// The service's origins are build settings (see app/CMakeLists.txt).
#ifndef CORVANE_CLOUD_API_ORIGIN
#define CORVANE_CLOUD_API_ORIGIN ""
#endif
#ifndef CORVANE_CLOUD_WEB_ORIGIN
#define CORVANE_CLOUD_WEB_ORIGIN ""
#endif

namespace corvane::app::cloud {

namespace {

// Drops trailing slashes, since callers append paths that begin with one, such as "/auth/desktop".
// An origin of slashes alone ends up empty, which counts as not configured.
std::string origin_setting(const char* built_in, [[maybe_unused]] const char* test_variable) {
#ifdef CORVANE_CLOUD_TEST_ORIGINS
    // Test builds only: the tests point the program at their loopback fake.
    if (const char* v = std::getenv(test_variable)) return v;
#endif
    std::string origin = built_in;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

}  // namespace

CloudOrigins configured_origins() {
    return {origin_setting(CORVANE_CLOUD_API_ORIGIN, "CORVANE_TEST_CLOUD_API_ORIGIN"),
            origin_setting(CORVANE_CLOUD_WEB_ORIGIN, "CORVANE_TEST_CLOUD_WEB_ORIGIN")};
}

asio::awaitable<void> CloudState::set_pending_state(std::string state) {
    auto guard = co_await m_mutex.lock();
    // Overwrites an earlier pending state and restarts its clock, so the latest sign-in is the one
    // that counts.
    m_pending = Pending{std::move(state), std::chrono::steady_clock::now()};
}

asio::awaitable<void> CloudState::clear_pending_state() {
    auto guard = co_await m_mutex.lock();
    m_pending.reset();
}

asio::awaitable<bool> CloudState::validate_and_consume(std::string_view candidate) {
    // Held over both check and reset, so two callbacks with the same state cannot both succeed.
    auto guard = co_await m_mutex.lock();
    if (!m_pending) co_return false;
    // The steady clock keeps changes of the system time out of this. An age equal to m_lifetime
    // still passes.
    if (std::chrono::steady_clock::now() - m_pending->made > m_lifetime) {
        m_pending.reset();
        co_return false;
    }
    // A wrong candidate leaves the pending state in place, so the right link can still complete
    // the sign-in.
    if (!core::constant_time_equal(m_pending->state, candidate)) co_return false;
    m_pending.reset();
    co_return true;
}

}  // namespace corvane::app::cloud
