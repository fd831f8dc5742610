#include "app/commands.hpp"

namespace corvane::app {

namespace {

std::vector<Command> all_commands() {
    std::vector<Command> c;
    // Each subsystem appends its commands here as it lands; a name that is not here
    // answers "Command {} not found".
    return c;
}

}  // namespace

const CommandTable& command_table() {
    static const CommandTable table(all_commands());
    return table;
}

}  // namespace corvane::app
