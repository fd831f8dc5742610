#pragma once

// The user's own keys for the model providers behind the cloud relay, and the
// switch that says whether to use them, kept in the keyring (service
// "corvane-byok"). Nothing is held in memory between calls.
//
// The plain functions block on the keyring: from a coroutine, call them
// through rt::spawn_blocking. The commands do so themselves, so a locked
// keyring never holds up the caller's thread.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc/json_reader.hpp"
#include "core/json.hpp"
#include "core/secret_string.hpp"

namespace corvane::app::llm {

inline constexpr std::string_view byok_service = "corvane-byok";
inline constexpr std::string_view use_byok_entry = "use_byok";

enum class ByokProvider { anthropic, openai };

// "anthropic" / "openai": the IPC text and the keyring entry name.
std::string_view provider_text(ByokProvider provider);
// "Anthropic" / "Openai": how log lines name it.
std::string_view provider_log_name(ByokProvider provider);

struct ByokStatus {
    bool anthropic = false;
    bool openai = false;
    bool use_byok = false;
};
void to_json(Json& j, const ByokStatus& s);

// The stored key; none when there is no entry; the keyring's error text otherwise.
std::expected<std::optional<core::SecretString>, std::string> read_key(ByokProvider provider);
// Only the stored text "1" is on; a missing entry or a failed read is off.
bool read_use_byok();
// Whether a key is stored; a failed read is logged and counts as none.
bool key_present(ByokProvider provider);

// Commands.
asio::awaitable<ByokStatus> byok_status();
asio::awaitable<std::expected<void, std::string>> byok_set_key(ByokProvider provider, std::string value);
asio::awaitable<std::expected<void, std::string>> byok_clear_key(ByokProvider provider);
asio::awaitable<std::expected<void, std::string>> byok_set_use(bool value);

}  // namespace corvane::app::llm

namespace corvane::app {

// The provider argument: "anthropic" or "openai" exactly, or an object whose
// only key is one of them (with a null value).
template <>
struct ArgReader<llm::ByokProvider> {
    static std::expected<llm::ByokProvider, std::string> read(const JsonInput& v);
    static constexpr std::string_view kind = "ByokProvider";
};

}  // namespace corvane::app
