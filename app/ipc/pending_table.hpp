#pragma once

// Questions waiting for the user, each under a key (a host and port, or a
// request id) until its answer or its withdrawal takes it out. A newer
// question under a key replaces the older, whose waiter then sees its reply
// channel closed. The lock is held for one insertion, removal or sweep.

#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "rt/mutex.hpp"

namespace corvane::app {

template <class Key, class Entry>
class PendingTable {
public:
    asio::awaitable<void> insert(Key key, Entry entry) {
        auto guard = co_await m_mutex.lock();
        m_entries.insert_or_assign(std::move(key), std::move(entry));
    }

    asio::awaitable<std::optional<Entry>> take(const Key& key) {
        auto guard = co_await m_mutex.lock();
        co_return take_locked(key);
    }

    // `f(std::optional<Entry>&)` under the lock: it may leave the entry in place.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&, std::optional<Entry>&>> with_entry(const Key& key, F f) {
        auto guard = co_await m_mutex.lock();
        std::optional<Entry> entry = take_locked(key);
        auto result = f(entry);
        if (entry) m_entries.insert_or_assign(key, std::move(*entry));
        co_return result;
    }

    // Takes out every entry `matches(entry)` holds for, in key order.
    template <class F>
    asio::awaitable<std::vector<std::pair<Key, Entry>>> take_all(F matches) {
        std::vector<std::pair<Key, Entry>> out;
        auto guard = co_await m_mutex.lock();
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (matches(std::as_const(it->second))) {
                auto node = m_entries.extract(it++);
                out.emplace_back(std::move(node.key()), std::move(node.mapped()));
            } else {
                ++it;
            }
        }
        co_return out;
    }

private:
    std::optional<Entry> take_locked(const Key& key) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) return std::nullopt;
        Entry entry = std::move(it->second);
        m_entries.erase(it);
        return entry;
    }

    rt::Mutex m_mutex;
    std::map<Key, Entry> m_entries;
};

}  // namespace corvane::app
