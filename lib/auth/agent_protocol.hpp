#pragma once

// The SSH agent wire protocol (draft-miller-ssh-agent): message numbers and
// signature flags, for the client that talks to the user's agent and for the
// proxy that serves libssh.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::auth::agent_protocol {

inline constexpr std::uint8_t failure = 5;
inline constexpr std::uint8_t request_identities = 11;
inline constexpr std::uint8_t identities_answer = 12;
inline constexpr std::uint8_t sign_request = 13;
inline constexpr std::uint8_t sign_response = 14;

// Sign-request flags choosing the RSA hash; neither means SHA-1.
inline constexpr std::uint32_t rsa_sha2_256 = 2;
inline constexpr std::uint32_t rsa_sha2_512 = 4;

// The reference agent's own bound on a message.
inline constexpr std::uint32_t max_message = 256 * 1024;

// The length before every message.
inline constexpr std::size_t frame_header = 4;

// SSH wire values (RFC 4251): a big-endian uint32, and a string after its length.
inline void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

inline void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads SSH wire values off the front of a buffer; nothing once it runs short.
class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data) {}
    std::optional<std::uint32_t> u32() {
        if (m_data.size() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(m_data[i]);
        m_data.remove_prefix(4);
        return v;
    }
    std::optional<std::string_view> string() {
        auto n = u32();
        if (!n || m_data.size() < *n) return std::nullopt;
        auto s = m_data.substr(0, *n);
        m_data.remove_prefix(*n);
        return s;
    }
    std::string_view rest() const { return m_data; }

private:
    std::string_view m_data;
};

}  // namespace corvane::auth::agent_protocol
