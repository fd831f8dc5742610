#pragma once

// The conversation redactor's table of seen secrets: (pattern name, secret) to
// its number. The secrets are the turn's secrets in plain text, so each lives in
// a zeroizing buffer that is wiped when it is dropped, and the table is bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/secret_string.hpp"

namespace corvane::redact {

template <class Alloc = std::allocator<char>>
class SeenSecrets {
public:
    // At most this many secrets, of at most this many bytes together, are
    // remembered; past either limit a secret is numbered but not remembered.
    static constexpr std::size_t kMaxEntries = 65536;
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

    std::optional<std::uint32_t> find(std::string_view name, std::string_view secret) const {
        auto it = m_table.find(View{name, secret});
        if (it == m_table.end()) return std::nullopt;
        return it->second;
    }

    // Returns false (and stores nothing) when the table is full.
    bool insert(std::string_view name, std::string_view secret, std::uint32_t number) {
        if (m_table.size() >= kMaxEntries || secret.size() > kMaxBytes - m_bytes) return false;
        m_table.emplace(Key{name, core::BasicSecretString<Alloc>(secret)}, number);
        m_bytes += secret.size();
        return true;
    }

    // Drops every entry; each secret's buffer is wiped as it goes.
    void clear() noexcept {
        m_table.clear();
        m_bytes = 0;
    }

    std::size_t size() const noexcept { return m_table.size(); }

private:
    struct Key {
        std::string_view name;  // static text
        core::BasicSecretString<Alloc> secret;
    };
    struct View {
        std::string_view name;
        std::string_view secret;
    };
    static View view(const Key& k) noexcept { return {k.name, k.secret.view()}; }
    static View view(const View& v) noexcept { return v; }

    struct Hash {
        using is_transparent = void;
        template <class K>
        std::size_t operator()(const K& k) const noexcept {
            const View v = view(k);
            const std::size_t h = std::hash<std::string_view>{}(v.secret);
            return h ^ (std::hash<std::string_view>{}(v.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
        }
    };
    struct Equal {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            const View x = view(a);
            const View y = view(b);
            return x.name == y.name && x.secret == y.secret;
        }
    };

    std::unordered_map<Key, std::uint32_t, Hash, Equal> m_table;
    std::size_t m_bytes = 0;
};

}  // namespace corvane::redact
