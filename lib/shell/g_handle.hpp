#pragma once

// Owners for GLib-style handles that are not GObjects (those use GObjectPtr):
// strings, errors, byte buffers and WebKit's boxed types. Nothing in the shell
// frees such a handle by hand.

#include <glib.h>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::shell {

template <class T, auto Free>
struct GFree {
    void operator()(T* p) const noexcept { Free(p); }
};

// Owns one handle and releases it with `Free`.
template <class T, auto Free>
using GHandle = std::unique_ptr<T, GFree<T, Free>>;

using GCharPtr = GHandle<char, g_free>;
using GBytesPtr = GHandle<GBytes, g_bytes_unref>;
using GErrorPtr = GHandle<GError, g_error_free>;

// The text of a "transfer full" string, which is freed; "" for none.
inline std::string take_string(char* s) {
    GCharPtr owned(s);
    return owned ? std::string(owned.get()) : std::string();
}

// Receives a GError out-parameter and frees whatever was put there.
class GErrorOut {
public:
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() {
        if (m_error) g_error_free(m_error);
    }

    GError** out() { return &m_error; }
    const GError* get() const { return m_error; }
    // The error's message, or `fallback` when the call set none.
    std::string text(std::string_view fallback) const {
        return m_error && m_error->message ? std::string(m_error->message) : std::string(fallback);
    }

private:
    GError* m_error = nullptr;
};

}  // namespace corvane::shell
