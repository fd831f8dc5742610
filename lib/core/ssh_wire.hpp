#pragma once

// SSH wire values (RFC 4251): big-endian uint32 and uint64, and a string after
// its uint32 length. One writer for any byte buffer (a std::string, or a
// SecretString for key material) and one reader, for the agent protocol, key
// files and SFTP alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::core::ssh_wire {

// The uint32 at the start of four bytes.
inline std::uint32_t get_u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

template <class Out>
void put_u32(Out& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(std::string_view(bytes, sizeof bytes));
}

template <class Out>
void put_u64(Out& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

template <class Out>
void put_string(Out& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads wire values off the front of a buffer; every read past its end gives
// nothing (and the values read stay views into the buffer).
class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data) {}

    std::optional<std::uint32_t> u32() {
        if (m_data.size() < 4) return std::nullopt;
        const auto v = get_u32(m_data.data());
        m_data.remove_prefix(4);
        return v;
    }
    std::optional<std::uint64_t> u64() {
        auto hi = u32();
        auto lo = u32();
        if (!hi || !lo) return std::nullopt;
        return (std::uint64_t{*hi} << 32) | *lo;
    }
    std::optional<std::string_view> string() {
        auto n = u32();
        if (!n || m_data.size() < *n) return std::nullopt;
        auto s = m_data.substr(0, *n);
        m_data.remove_prefix(*n);
        return s;
    }
    std::string_view rest() const { return m_data; }
    bool empty() const { return m_data.empty(); }

private:
    std::string_view m_data;
};

}  // namespace corvane::core::ssh_wire
