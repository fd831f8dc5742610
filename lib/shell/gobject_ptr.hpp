#pragma once

#include <glib-object.h>
#include <utility>

namespace corvane::shell {

// Owns one reference of a GObject. Code above the shell never calls g_object_unref by hand.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    GObjectPtr(std::nullptr_t) {}
    GObjectPtr(const GObjectPtr& other) : m_ptr(other.m_ptr) {
        if (m_ptr) g_object_ref(m_ptr);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~GObjectPtr() {
        if (m_ptr) g_object_unref(m_ptr);
    }

    // Takes over a reference the caller owns (a `new` or a "transfer full" result).
    static GObjectPtr adopt(T* ptr) {
        GObjectPtr p;
        p.m_ptr = ptr;
        return p;
    }
    // Adds a reference of its own (a "transfer none" result).
    static GObjectPtr ref(T* ptr) {
        if (ptr) g_object_ref(ptr);
        return adopt(ptr);
    }
    // Sinks a floating reference (GTK widgets), so the pointer owns a full one.
    static GObjectPtr sink(T* ptr) {
        if (ptr) g_object_ref_sink(ptr);
        return adopt(ptr);
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
};

}  // namespace corvane::shell
