/*
 * Stores, reads and removes provider keys and the on/off switch as entries of one keyring service.
 * The awaitable commands pass their work to the blocking pool through rt::spawn_blocking, where
 * the helpers in the unnamed namespace and the plain readers make the keyring calls. Failed writes
 * are logged and also returned, while the status reads log a failure and report false, so
 * byok_status has no error to give. The reader at the end turns a command's JSON argument into the
 * provider that picks the keyring entry.
 */
#include "app/llm/byok.hpp"

#include "auth/secret_service.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::llm {

namespace keyring = auth::secret_service;
using core::SecretString;
using core::log::field;

namespace {

// Built on first use; C++ initialises a local static once even when several pool threads arrive
// together.
const std::string& byok_keyring_service() {
    static const std::string s(byok_service);
    return s;
}

std::expected<void, std::string> store_key(ByokProvider provider, const SecretString& value) {
    auto stored = keyring::store(byok_keyring_service(), std::string(provider_text(provider)), value);
    if (!stored)
        CORVANE_LOG_WARN("app::llm::byok", "byok_set_key failed",
                         field("provider", provider_log_name(provider)), field("error", stored.error()));
    return stored;
}

std::expected<void, std::string> clear_key(ByokProvider provider) {
    auto cleared = keyring::clear(byok_keyring_service(), std::string(provider_text(provider)));
    if (!cleared)
        CORVANE_LOG_WARN("app::llm::byok", "byok_clear_key failed",
                         field("provider", provider_log_name(provider)), field("error", cleared.error()));
    return cleared;
}

// Switching off writes "0" and leaves the entry in place; read_use_byok takes both "0" and a
// missing entry as off.
std::expected<void, std::string> store_use(bool value) {
    auto stored =
        keyring::store(byok_keyring_service(), std::string(use_byok_entry), SecretString(value ? "1" : "0"));
    if (!stored) CORVANE_LOG_WARN("app::llm::byok", "byok_set_use failed", field("error", stored.error()));
    return stored;
}

// Makes three separate keyring lookups, so a change landing between them can show in one field and
// not in another.
ByokStatus status_now() {
    ByokStatus s;
    s.anthropic = key_present(ByokProvider::anthropic);
    s.openai = key_present(ByokProvider::openai);
    s.use_byok = read_use_byok();
    return s;
}

}  // namespace

// Changing either text would leave keys already stored under a name that read_key no longer looks
// up.
std::string_view provider_text(ByokProvider provider) {
    return provider == ByokProvider::anthropic ? "anthropic" : "openai";
}

std::string_view provider_log_name(ByokProvider provider) {
    return provider == ByokProvider::anthropic ? "Anthropic" : "Openai";
}

void to_json(Json& j, const ByokStatus& s) {
    j = Json{{"anthropic", s.anthropic}, {"openai", s.openai}, {"use_byok", s.use_byok}};
}

// A missing entry is a success holding an empty optional, so callers can tell "no key" from "the
// keyring failed".
std::expected<std::optional<SecretString>, std::string> read_key(ByokProvider provider) {
    auto key = keyring::lookup(byok_keyring_service(), std::string(provider_text(provider)));
    if (key) return std::optional<SecretString>(std::move(*key));
    if (key.error().kind() == keyring::LookupError::Kind::missing) return std::optional<SecretString>();
    return std::unexpected(key.error().message());
}

bool read_use_byok() {
    auto value = keyring::lookup(byok_keyring_service(), std::string(use_byok_entry));
    // The match is exact: a stored "true" or "1 " counts as off.
    if (value) return value->view() == "1";
    if (value.error().kind() != keyring::LookupError::Kind::missing)
        CORVANE_LOG_WARN("app::llm::byok", "read_use_byok failed; defaulting to off",
                         field("error", value.error().message()));
    return false;
}

bool key_present(ByokProvider provider) {
    auto key = read_key(provider);
    if (!key) {
        CORVANE_LOG_WARN("app::llm::byok", "byok_status read failed",
                         field("provider", provider_log_name(provider)), field("error", key.error()));
        return false;
    }
    // The key itself is wiped as it goes out of scope here.
    return key->has_value();
}

asio::awaitable<ByokStatus> byok_status() {
    co_return co_await rt::spawn_blocking(&status_now);
}

asio::awaitable<std::expected<void, std::string>> byok_set_key(ByokProvider provider, std::string value) {
    // Taking the text wipes the argument's buffer; the secret is wiped when the command ends.
    SecretString key(std::move(value));
    // Trimming serves this test only: a value of nothing but spaces is refused, while " abc " is
    // stored with its spaces.
    if (core::trim_unicode_space(key.view()).empty())
        co_return std::unexpected(std::string("BYOK key cannot be empty"));
    // The task owns the secret, so it stays alive for store_key on the pool thread.
    auto store = [provider, key = std::move(key)] { return store_key(provider, key); };
    co_return co_await rt::spawn_blocking(std::move(store));
}

asio::awaitable<std::expected<void, std::string>> byok_clear_key(ByokProvider provider) {
    auto clear = [provider] { return clear_key(provider); };
    co_return co_await rt::spawn_blocking(std::move(clear));
}

asio::awaitable<std::expected<void, std::string>> byok_set_use(bool value) {
    auto store = [value] { return store_use(value); };
    co_return co_await rt::spawn_blocking(std::move(store));
}

}  // namespace corvane::app::llm

namespace corvane::app {

std::expected<llm::ByokProvider, std::string> ArgReader<llm::ByokProvider>::read(const JsonInput& v) {
    static constexpr std::string_view expected = "`anthropic` or `openai`";
    const auto from_text = [](std::string_view s) -> std::optional<llm::ByokProvider> {
        if (s == "anthropic") return llm::ByokProvider::anthropic;
        if (s == "openai") return llm::ByokProvider::openai;
        return std::nullopt;
    };
    if (v.is_string()) {
        if (auto p = from_text(v.get_ref<const std::string&>())) return *p;
        // The text is not repeated: a value pasted into the wrong field may be a key.
        return std::unexpected(invalid_value(v, expected));
    }
    // The size test comes before begin() is read, since an empty object has no first member.
    // {"openai": null} gives openai, {"other": null} is an invalid value, and {"openai": 1} falls
    // through to the invalid type below.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        if (auto p = from_text(v.begin().key())) return *p;
        return std::unexpected(invalid_value(v, expected));
    }
    return std::unexpected(invalid_type(v, "enum ByokProvider"));
}

}  // namespace corvane::app
