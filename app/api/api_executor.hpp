#pragma once

// The agent's read-only API calls over the saved and open API sessions: GET
// only, inside the controller's API base, with the saved authentication and
// the open session's replayable login.

#include <memory>

#include "app/approval/api_executor.hpp"

namespace corvane::app {
struct AppState;
}

namespace corvane::app::api_sessions {

class AppApiExecutor final : public approval::ApiExecutor {
public:
    explicit AppApiExecutor(std::shared_ptr<AppState> state) : m_state(std::move(state)) {}

    asio::awaitable<approval::ApiGateOutcome> gate(std::string session_id, std::string path) override;
    asio::awaitable<std::expected<std::string, agent::AgentError>> run_get(std::string session_id,
                                                                           std::string path) override;

private:
    std::shared_ptr<AppState> m_state;
};

inline constexpr std::string_view outside_surface_reason =
    "path is outside this controller's read-only API surface";

}  // namespace corvane::app::api_sessions
