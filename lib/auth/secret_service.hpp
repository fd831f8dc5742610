#pragma once

// The operating system's keyring (the Secret Service, through libsecret):
// entries named by a service and a user name. Every call blocks on D-Bus, so
// callers on the runtime go through rt::spawn_blocking. A keyring that never
// answers (a stopped daemon, a bus that accepts and stays silent) ends a call
// with `timeout_text` once `answer_timeout` has passed.

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "core/secret_string.hpp"

namespace corvane::auth::secret_service {

// Long enough for a user to answer the keyring's unlock prompt.
inline constexpr std::chrono::seconds answer_timeout{15};

// The error text of a call that got no answer in time.
std::string timeout_text(std::chrono::milliseconds limit);

class LookupError {
public:
    enum class Kind {
        missing,    // the keyring answered and holds no such entry
        failed,     // the keyring client failed; the message is its error text
        timed_out,  // no answer in time; the message says so
    };

    static LookupError missing() { return LookupError(Kind::missing, "the keyring holds no such entry"); }
    static LookupError failed(std::string text) { return LookupError(Kind::failed, std::move(text)); }
    static LookupError timed_out(std::chrono::milliseconds limit) {
        return LookupError(Kind::timed_out, timeout_text(limit));
    }

    Kind kind() const noexcept { return m_kind; }
    const std::string& message() const noexcept { return m_message; }

private:
    LookupError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind;
    std::string m_message;
};

std::expected<core::SecretString, LookupError> lookup(const std::string& service, const std::string& user,
                                                      std::chrono::milliseconds limit = answer_timeout);
// Where a stored entry goes: the default (persistent) collection, or the
// in-memory session collection, which exists without any prompt.
enum class Collection { default_, session };

// Stores or replaces the entry's password. The keyring client gets its own copy.
std::expected<void, std::string> store(const std::string& service, const std::string& user,
                                       const core::SecretString& password,
                                       Collection where = Collection::default_,
                                       std::chrono::milliseconds limit = answer_timeout);
std::expected<void, std::string> clear(const std::string& service, const std::string& user,
                                       std::chrono::milliseconds limit = answer_timeout);

}  // namespace corvane::auth::secret_service
