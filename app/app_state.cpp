#include "app/app_state.hpp"

namespace corvane::app {

std::expected<AppState, std::string> AppState::create() {
    return AppState{};
}

}  // namespace corvane::app
