#pragma once

// Redaction by exact value. Two kinds of value are replaced wherever they
// stand, whatever the text around them looks like: secrets that a catalogue
// row found in one form of a text (shown or as sent) and that the other form
// carries too, and the secrets the program itself holds for its sessions
// (passwords and passphrases it sent, API tokens, replayed cookies, keyring
// values), in every encoding in which they may come back.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_string.hpp"

namespace corvane::redact {

struct NamedValue {
    std::string_view name;  // static text: a pattern name
    std::string_view value;
};

// Where an occurrence of a value counts.
enum class ValueBounds {
    // Only as a whole token: a value that begins (ends) with a letter, digit
    // or "_" must not have one right before (after) it. The boundary of a
    // terminal control sequence counts as a token edge.
    token,
    // Anywhere, inside other words too.
    anywhere,
};

using ValueMarker = std::function<std::string(std::string_view name, std::string_view value)>;

// Replaces every occurrence of each value (longest first) with its marker;
// text inside markers already written is left alone. Returns whether it
// changed anything.
bool replace_values(std::string& text, std::span<const NamedValue> values, const ValueMarker& marker,
                    ValueBounds bounds);

// The secrets the program holds, for every redactor in the process. A value
// once remembered is redacted until the process ends: a session that closed
// may still be in a scrollback, a log or a history. Shorter values than this
// are redacted only as whole tokens, so that a short password does not
// blank out every word it happens to be part of.
class KnownSecrets {
public:
    static constexpr std::size_t kMinAnywhere = 6;
    static constexpr std::size_t kMaxValues = 4096;

    // The one registry of the process.
    static KnownSecrets& process();

    // Remembers `value` under the pattern name `name` ("known-password",
    // "known-token", "known-cookie"), in the encodings it may come back in:
    // as it is, JSON-escaped, URL-encoded, and, with a user, the base64 of
    // "user:value" of an HTTP Basic header. Empty values are ignored.
    void remember(std::string_view name, std::string_view value,
                  std::optional<std::string_view> user = std::nullopt);

    // Remembers the credential an HTTP header carries, as "known-cookie" or
    // "known-token": the whole value, and what it is made of (each cookie's
    // value of a Cookie header, the cookie a Set-Cookie sets without its
    // attributes, the credential after an Authorization header's scheme).
    // Parts shorter than kMinPart are left out: "lang=en" is no secret, and
    // its "en" would be redacted in every word it stands as.
    void remember_header(std::string_view name, std::string_view value);
    static constexpr std::size_t kMinPart = 8;

    // Replaces every remembered value in `text`; a no-op while none is known.
    void apply(std::string& text, const ValueMarker& marker) const;

    bool empty() const;
    // Forgets everything (tests).
    void clear();

private:
    struct Entry {
        std::string_view name;
        core::SecretString value;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// The encodings `remember` adds, exposed for tests.
std::string json_escaped(std::string_view value);
std::string url_encoded(std::string_view value);
std::string base64_of(std::string_view value);

}  // namespace corvane::redact
