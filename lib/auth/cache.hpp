#pragma once

// A short-lived map of resolved secrets. Every value leaves memory wiped: on
// expiry, invalidation, replacement and the cache's end (SecretString wipes
// its buffer when it is dropped). Values are copied out, never lent, so the
// lock is held for one map operation only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/secret_string.hpp"
#include "rt/mutex.hpp"

namespace corvane::auth {

template <class Key, class Value = core::SecretString>
class ZeroizingCache {
public:
    using Clock = std::chrono::steady_clock;
    // The monotonic clock, replaceable so that tests can move time by hand.
    using Now = std::function<Clock::time_point()>;

    explicit ZeroizingCache(Clock::duration ttl, Now now = &Clock::now) : m_ttl(ttl), m_now(std::move(now)) {}

    Clock::duration ttl() const noexcept { return m_ttl; }

    // A copy of the value while now < expires_at; an expired entry is removed.
    asio::awaitable<std::optional<Value>> get(const Key& key) {
        auto guard = co_await m_mutex.lock();
        const auto now = m_now();
        auto it = m_entries.find(key);
        if (it == m_entries.end()) co_return std::nullopt;
        if (now < it->second.expires_at) co_return std::optional<Value>(it->second.value);
        m_entries.erase(it);
        co_return std::nullopt;
    }

    // One lifetime from now, counted before the lock is taken; replaces (and so
    // wipes) any earlier value.
    asio::awaitable<void> put(Key key, Value value) {
        const auto expires_at = m_now() + m_ttl;
        auto guard = co_await m_mutex.lock();
        m_entries.insert_or_assign(std::move(key), Entry{std::move(value), expires_at});
    }

    asio::awaitable<void> invalidate(const Key& key) {
        auto guard = co_await m_mutex.lock();
        m_entries.erase(key);
    }

    // Keeps only the entries whose expiry is later than the time read.
    asio::awaitable<void> evict_expired() {
        const auto now = m_now();
        auto guard = co_await m_mutex.lock();
        std::erase_if(m_entries, [&](const auto& item) { return item.second.expires_at <= now; });
    }

    // Entries held, expired or not.
    asio::awaitable<std::size_t> size() {
        auto guard = co_await m_mutex.lock();
        co_return m_entries.size();
    }

private:
    struct Entry {
        Value value;
        Clock::time_point expires_at;
    };

    Clock::duration m_ttl;
    Now m_now;
    rt::Mutex m_mutex;
    std::unordered_map<Key, Entry> m_entries;
};

}  // namespace corvane::auth
