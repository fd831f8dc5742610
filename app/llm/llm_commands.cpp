#include "app/llm/llm_commands.hpp"

#include "app/llm/byok.hpp"
#include "app/llm/local_models.hpp"

namespace corvane::app::llm {

// Every command that touches the keyring runs as a task and makes its keyring
// calls on the blocking pool: a locked keyring must not hold up the caller.
void add_llm_commands(std::vector<Command>& c) {
    using S = std::string;
    c.push_back(command<Mode::async>("byok_status", &byok_status));
    c.push_back(
        command<Mode::async>("byok_set_key", &byok_set_key, arg<ByokProvider>("provider"), arg<S>("value")));
    c.push_back(command<Mode::async>("byok_clear_key", &byok_clear_key, arg<ByokProvider>("provider")));
    c.push_back(command<Mode::async>("byok_set_use", &byok_set_use, arg<bool>("value")));
    c.push_back(command<Mode::async>("local_models_status", &local_models_status));
    c.push_back(command<Mode::async>("local_endpoints_list", &local_endpoints_list));
    c.push_back(command<Mode::async>("local_endpoints_status", &local_endpoints_status));
    c.push_back(command<Mode::async>("local_endpoint_upsert", &local_endpoint_upsert,
                                     arg<LocalEndpoint>("endpoint")));
    c.push_back(command<Mode::async>("local_endpoint_delete", &local_endpoint_delete, arg<S>("id")));
    c.push_back(command<Mode::async>("local_endpoint_set_token", &local_endpoint_set_token, arg<S>("id"),
                                     arg<S>("value")));
    c.push_back(
        command<Mode::async>("local_endpoint_clear_token", &local_endpoint_clear_token, arg<S>("id")));
}

}  // namespace corvane::app::llm
