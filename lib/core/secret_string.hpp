#pragma once

// A string that holds a credential (password, token, passphrase).
//
// Its bytes live in one buffer of its own (no small-string storage inside the
// object) that is wiped with OPENSSL_cleanse before it is freed: on
// destruction, on reassignment, on clear() and whenever it grows into a larger
// buffer. Moving hands the buffer over and leaves the source empty, so no
// second copy exists. Reading it takes an explicit call: view() or expose().
//
// Printing: fmt (and therefore spdlog) renders it as "[secret]". A compile
// error would push whoever hits it to write `.expose()` to make the line build,
// which is exactly the leak; "[secret]" keeps a mistaken log line harmless and
// visibly redacted. It has no operator<< (deleted), and the structured log API
// (core/log.hpp) refuses it at compile time.
//
// Equality runs in time independent of the contents for equal lengths; the
// length itself is not hidden.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace corvane::core {

namespace detail {
// OPENSSL_cleanse, kept out of this header so that users need no OpenSSL include.
void wipe(void* data, std::size_t size) noexcept;
}  // namespace detail

// Constant-time comparison of two byte strings of equal length (false at once
// when the lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// The allocator parameter exists so that tests can watch every buffer being
// freed; everything else uses SecretString.
template <class Alloc = std::allocator<char>>
class BasicSecretString {
    using Traits = std::allocator_traits<Alloc>;
    static_assert(std::is_same_v<typename Traits::value_type, char>);
    // Moves hand the buffer over; that is only sound when any allocator can free it.
    static_assert(Traits::is_always_equal::value);

public:
    using allocator_type = Alloc;

    BasicSecretString() noexcept = default;
    explicit BasicSecretString(std::string_view text) { assign(text); }
    // Takes the text of a temporary std::string and wipes that string's buffer.
    template <class S>
    requires std::same_as<S, std::string>
    explicit BasicSecretString(S&& text) {
        assign(text);
        text.resize(text.capacity());
        detail::wipe(text.data(), text.size());
        text.clear();
    }

    BasicSecretString(const BasicSecretString& other) { assign(other.view()); }
    BasicSecretString(BasicSecretString&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)),
          m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0)) {}

    BasicSecretString& operator=(const BasicSecretString& other) {
        if (this != &other) {
            BasicSecretString copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    BasicSecretString& operator=(BasicSecretString&& other) noexcept {
        if (this != &other) {
            release();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }

    ~BasicSecretString() { release(); }

    // The secret's bytes.
    std::string_view view() const noexcept { return {expose(), m_size}; }
    // The secret as a NUL-terminated C string, for C APIs that want one.
    const char* expose() const noexcept { return m_data ? m_data : ""; }

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    std::size_t capacity() const noexcept { return m_capacity == 0 ? 0 : m_capacity - 1; }

    void assign(std::string_view text) {
        clear();
        append(text);
    }
    void append(std::string_view text) {
        reserve(m_size + text.size());
        if (!text.empty()) std::memcpy(m_data + m_size, text.data(), text.size());
        m_size += text.size();
        m_data[m_size] = '\0';
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }

    // Wipes the contents and keeps the buffer.
    void clear() noexcept {
        if (m_data) detail::wipe(m_data, m_capacity);
        m_size = 0;
    }

    // Grows into a fresh buffer; the old one is wiped before it is freed.
    void reserve(std::size_t size) {
        if (size + 1 <= m_capacity) return;
        const std::size_t capacity = std::max(size + 1, m_capacity * 2);
        Alloc alloc;
        char* fresh = Traits::allocate(alloc, capacity);
        if (m_data) std::memcpy(fresh, m_data, m_size);
        fresh[m_size] = '\0';
        release();
        m_data = fresh;
        m_capacity = capacity;
    }

    friend bool operator==(const BasicSecretString& a, const BasicSecretString& b) noexcept {
        return constant_time_equal(a.view(), b.view());
    }

    friend std::ostream& operator<<(std::ostream&, const BasicSecretString&) = delete;

private:
    void release() noexcept {
        if (!m_data) return;
        detail::wipe(m_data, m_capacity);
        Alloc alloc;
        Traits::deallocate(alloc, m_data, m_capacity);
        m_data = nullptr;
        m_capacity = 0;
    }

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;  // bytes allocated, the terminating NUL included
};

using SecretString = BasicSecretString<>;

extern template class BasicSecretString<std::allocator<char>>;

template <class T>
inline constexpr bool is_secret_string_v = false;
template <class A>
inline constexpr bool is_secret_string_v<BasicSecretString<A>> = true;

}  // namespace corvane::core

template <class A>
struct fmt::formatter<corvane::core::BasicSecretString<A>> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const corvane::core::BasicSecretString<A>&, FormatContext& ctx) const {
        return fmt::formatter<fmt::string_view>::format("[secret]", ctx);
    }
};
