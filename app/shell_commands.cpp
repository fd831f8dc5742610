/*
 * Builds part of the command table by passing one vector to the font, exit, menu and network
 * modules in turn.
 */
#include "app/shell_commands.hpp"

#include "app/exit_state.hpp"
#include "app/fonts.hpp"
#include "app/menu.hpp"
#include "app/network.hpp"

namespace corvane::app {

void add_shell_commands(std::vector<Command>& commands) {
    add_font_commands(commands);
    add_exit_commands(commands);
    add_menu_commands(commands);
    add_network_commands(commands);
}

}  // namespace corvane::app
