#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::files {

// A shared "cancelled" flag: any clone sets it, any clone tests it. Waits
// that must end at once on cancellation register a callback for as long as
// they wait.
class CancelToken {
    struct State {
        std::mutex mutex;
        std::atomic<bool> cancelled{false};
        std::uint64_t next = 0;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    };

public:
    // Removes its callback when dropped.
    class Registration {
    public:
        Registration() = default;
        Registration(std::shared_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        Registration(Registration&& other) noexcept = default;
        Registration& operator=(Registration&&) = delete;
        ~Registration() {
            if (!m_state) return;
            std::lock_guard lock(m_state->mutex);
            std::erase_if(m_state->callbacks, [this](const auto& c) { return c.first == m_id; });
        }

    private:
        std::shared_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    CancelToken() : m_state(std::make_shared<State>()) {}

    void cancel() const {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->cancelled = true;
            callbacks.swap(m_state->callbacks);
        }
        for (auto& c : callbacks) c.second();
    }
    bool is_cancelled() const { return m_state->cancelled.load(); }

    // Runs `fn` on cancellation, from the cancelling thread; at once when
    // already cancelled.
    Registration on_cancel(std::function<void()> fn) const {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->cancelled) {
                const auto id = ++m_state->next;
                m_state->callbacks.emplace_back(id, std::move(fn));
                return Registration(m_state, id);
            }
        }
        fn();
        return Registration();
    }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace corvane::files
