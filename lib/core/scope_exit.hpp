#pragma once

// Runs a callable when the scope ends, however it ends: return, exception,
// or a coroutine destroyed while suspended (cancellation). release() drops
// the call, for the path that hands what it guards to someone else.

#include <type_traits>
#include <utility>

namespace corvane::core {

template <typename F>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : m_f(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (m_armed) m_f();
    }

    void release() noexcept { m_armed = false; }

private:
    F m_f;
    bool m_armed = true;
};

}  // namespace corvane::core
