#pragma once

// The redactor of one agent turn: every secret becomes "[REDACTED:" + name + "#"
// + number + "]". The same (name, secret) keeps its number for the whole turn, so
// the model can tell secrets apart and recognise one that comes back without
// ever seeing it; one counter from 1 serves all names.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "redact/catalogue.hpp"
#include "redact/error.hpp"
#include "redact/seen_secrets.hpp"

namespace corvane::redact {

class ConversationRedactor {
public:
    ConversationRedactor();

    // Returns the text as the terminal shows it (see Catalogue::Form).
    std::string redact(std::string_view text);
    // For JSON text (API responses, API-session snapshots, which mix header
    // lines and bodies): the values of password-like members by name, then
    // those values wherever else they stand, then the same pass as redact's.
    // Hexadecimal runs are secrets here as anywhere else.
    std::string redact_json(std::string_view text);

    // Forgets (and wipes) every secret of the turn; numbering starts again at 1.
    void clear() noexcept;

    std::size_t remembered() const noexcept { return m_ordinals.size(); }

private:
    std::string redact_impl(std::string_view text, std::span<const std::string_view> skip);
    std::uint32_t number(std::string_view name, std::string_view secret);

    std::shared_ptr<const Catalogue> m_catalogue;
    SeenSecrets<> m_ordinals;
    std::uint32_t m_next_ordinal = 1;
};

// One turn's redactor behind one lock, shared by the conversation and the tool
// dispatchers. A call that fails while it holds the lock (out of memory) leaves
// the lock poisoned: that call and every later one return an error, which ends
// the turn, and the table is wiped, since it may be half updated.
class SharedConversationRedactor {
public:
    std::expected<std::string, RedactError> redact(std::string_view text);
    std::expected<std::string, RedactError> redact_json(std::string_view text);

    // Runs `f` with the redactor under the lock; for exactly one redaction.
    template <class F>
    std::expected<std::string, RedactError> with_redactor(F&& f) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return std::unexpected(RedactError::poisoned());
        try {
            return std::forward<F>(f)(m_redactor);
        } catch (...) {
            m_poisoned = true;
            m_redactor.clear();
            return std::unexpected(RedactError::poisoned());
        }
    }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    ConversationRedactor m_redactor;
};

}  // namespace corvane::redact
