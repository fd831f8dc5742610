/*
 * Decides whether quitting has to wait: a confirmed ExitState lets it pass, otherwise the
 * registered tables are asked in turn until one reports open work.
 */
#include "app/exit_state.hpp"

namespace corvane::app {

void OpenWorkRegistry::add(std::shared_ptr<const OpenWork> source) {
    std::lock_guard lock(m_mutex);
    m_sources.push_back(std::move(source));
}

bool OpenWorkRegistry::any_open() const {
    std::vector<std::shared_ptr<const OpenWork>> sources;
    {
        std::lock_guard lock(m_mutex);
        // The copy lets has_open_work run without this lock, and its shared ownership keeps the
        // sources alive meanwhile.
        sources = m_sources;
    }
    for (const auto& s : sources)
        if (s->has_open_work()) return true;
    return false;
}

bool should_block_exit(const StateRegistry& states) {
    if (auto exit = states.get<ExitState>(); exit && exit->confirmed.load()) return false;
    auto work = states.get<OpenWorkRegistry>();
    return work && work->any_open();
}

void confirm_quit(AppHandle& app_handle, const std::shared_ptr<ExitState>& state) {
    // Stored before exit is called, so a should_block_exit check made during the exit already sees
    // it.
    state->confirmed.store(true);
    app_handle.exit(0);
}

void add_exit_commands(std::vector<Command>& commands) {
    commands.push_back(command<Mode::sync>(
        "confirm_quit",
        [](AppHandle& app_handle, std::shared_ptr<ExitState> state) { confirm_quit(app_handle, state); },
        handle, state<ExitState>("exitState")));
}

}  // namespace corvane::app
