#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace corvane::app {

// The state objects commands take, one per type, registered during start-up and
// looked up by type for the rest of the process.
class StateRegistry {
public:
    // Registers `state` for T; a second registration of the same type is refused.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::unique_lock lock(m_mutex);
        return m_states.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace corvane::app
