#pragma once

// The agent's read-only API calls over the saved and open API sessions: GET
// only, inside the controller's API base, with the saved authentication and
// the open session's replayable login.

#include <memory>

#include "app/api/api_session_state.hpp"
#include "app/app_state.hpp"
#include "app/approval/api_executor.hpp"

namespace corvane::app::api_sessions {

class AppApiExecutor final : public approval::ApiExecutor {
public:
    AppApiExecutor(std::shared_ptr<AppState> state, std::shared_ptr<ApiSessionState> sessions)
        : m_state(std::move(state)), m_sessions(std::move(sessions)) {}

    asio::awaitable<approval::ApiGateOutcome> gate(std::string session_id, std::string path) override;
    asio::awaitable<std::expected<std::string, agent::AgentError>> run_get(std::string session_id,
                                                                           std::string path) override;

private:
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<ApiSessionState> m_sessions;
};

inline constexpr std::string_view outside_surface_reason =
    "path is outside this controller's read-only API surface";

}  // namespace corvane::app::api_sessions
