#include "app/terminal/routing.hpp"

#include "app/app_state.hpp"
#include "app/console/console.hpp"
#include "app/local_shell/local_shell.hpp"
#include "app/ssh/ssh_state.hpp"

namespace corvane::app {

asio::awaitable<std::optional<OutputReceiver>> subscribe_output(const SessionTables& tables,
                                                                const std::string& id) {
    if (auto ssh = co_await tables.app->ssh->find_session(id)) co_return ssh->subscribe();
    if (auto console = co_await find_in(*tables.consoles, id)) co_return console->subscribe();
    if (auto shell = co_await find_in(*tables.shells, id)) co_return shell->subscribe();
    co_return std::nullopt;
}

asio::awaitable<std::shared_ptr<core::ScrollbackRing>> find_scrollback(const SessionTables& tables,
                                                                       const std::string& id) {
    if (auto ssh = co_await tables.app->ssh->find_session(id)) co_return ssh->scrollback();
    if (auto console = co_await find_in(*tables.consoles, id)) co_return console->scrollback();
    if (auto shell = co_await find_in(*tables.shells, id)) co_return shell->scrollback();
    co_return nullptr;
}

}  // namespace corvane::app
