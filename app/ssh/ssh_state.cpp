#include "app/ssh/ssh_state.hpp"

#include "core/try.hpp"

namespace corvane::app {

asio::awaitable<std::expected<std::shared_ptr<SshState>, ssh::SshError>> SshState::create(
    std::filesystem::path pin_file) {
    CO_TRY(auto store, co_await ssh::HostKeyStore::open(std::move(pin_file)));
    co_return std::make_shared<SshState>(std::move(store));
}

}  // namespace corvane::app
