/*
 * Turns the text libssh leaves after a failed handshake into one SshError the user can be shown.
 * An error captured earlier wins outright; otherwise the text goes through a chain of substring
 * tests, from the most specific to the most general, and the first match decides. Two of the tests
 * also take the text apart: a server's disconnect notice yields its reason code and message, and a
 * failed algorithm negotiation yields both sides' lists. Text that matches nothing is kept whole
 * in a general error, so the order of the tests is part of the behaviour.
 */
#include "ssh/handshake_error.hpp"

#include <charconv>

#include <fmt/format.h>

#include "ssh/text.hpp"

namespace corvane::ssh {

namespace {

// Empty items are dropped, so "a,,b," gives a and b, and empty text gives an empty vector.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string_view::npos ? text.size() : comma;
        if (end > start) out.emplace_back(text.substr(start, end - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Names a and b come out as ["a", "b"], and an empty list as [].
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

// Matching by prefix lets one test cover both directions, such as "encryption client->server". An
// empty result tells the caller that the method is unknown.
std::string_view method_kind(std::string_view libssh_method) {
    if (libssh_method.starts_with("kex")) return "Kex";
    if (libssh_method.starts_with("server host key")) return "Key";
    if (libssh_method.starts_with("encryption")) return "Cipher";
    if (libssh_method.starts_with("mac")) return "Mac";
    if (libssh_method.starts_with("compression")) return "Compression";
    return {};
}

}  // namespace

std::string_view disconnect_reason_name(int code) {
    static constexpr std::string_view names[] = {"HostNotAllowedToConnect",
                                                 "ProtocolError",
                                                 "KeyExchangeFailed",
                                                 "Reserved",
                                                 "MACError",
                                                 "CompressionError",
                                                 "ServiceNotAvailable",
                                                 "ProtocolVersionNotSupported",
                                                 "HostKeyNotVerifiable",
                                                 "ConnectionLost",
                                                 "ByApplication",
                                                 "TooManyConnections",
                                                 "AuthCancelledByUser",
                                                 "NoMoreAuthMethodsAvailable",
                                                 "IllegalUserName"};
    // The table starts at code 1, hence the shift by one below. Code 0, which the caller keeps
    // when no number could be read, ends here as "Unknown".
    if (code < 1 || code > 15) return "Unknown";
    return names[code - 1];
}

SshError classify_handshake_error(const std::string& library_error, const std::string& host,
                                  std::uint16_t port, std::optional<SshError>& captured) {
    // The exchange empties the caller's optional, so a captured error is handed out only once.
    if (captured) return *std::exchange(captured, std::nullopt);
    const std::string_view text = library_error;
    constexpr std::string_view disconnect = "Received SSH_MSG_DISCONNECT: ";
    // This comes before the other tests because the server's own words follow the marker and could
    // contain phrases they look for, such as "timeout".
    if (const auto at = text.find(disconnect); at != std::string_view::npos) {
        const std::string_view rest = text.substr(at + disconnect.size());
        int code = 0;
        const auto colon = rest.find(':');
        // For "2:bad packet" this reads 2 and leaves "bad packet" as the message. If the digits
        // are missing or overflow, from_chars leaves code at 0.
        std::from_chars(rest.data(), rest.data() + (colon == std::string_view::npos ? rest.size() : colon),
                        code);
        const std::string message = sanitize_server_text(
            colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1));
        const auto name = disconnect_reason_name(code);
        return SshError::handshake_interrupted(
            host, port,
            message.empty() ? fmt::format("server sent SSH disconnect ({}) with no message", name)
                            : fmt::format("server sent SSH disconnect ({}): \"{}\"", name, message));
    }
    constexpr std::string_view no_match = "no match for method ";
    if (const auto at = text.find(no_match); at != std::string_view::npos) {
        const std::string_view rest = text.substr(at + no_match.size());
        const auto colon = rest.find(": server [");
        const auto kind = method_kind(rest.substr(0, colon));
        const auto server_end = rest.find("], client [");
        // Text lacking either marker or naming an unknown method falls through to the tests below.
        if (colon != std::string_view::npos && server_end != std::string_view::npos && !kind.empty()) {
            // The 10 is the length of ": server [" and the 11 below that of "], client [". From
            // "mac client->server: server [x,y], client [z]" theirs becomes x and y, and ours z.
            const auto theirs = split_list(rest.substr(colon + 10, server_end - colon - 10));
            auto client = rest.substr(server_end + 11);
            if (const auto end = client.find(']'); end != std::string_view::npos)
                client = client.substr(0, end);
            const auto ours = split_list(client);
            return SshError::weak_crypto(host, port, std::string(kind), theirs,
                                         fmt::format("no common {}: ours={}, theirs={}", kind,
                                                     quoted_list(ours), quoted_list(theirs)));
        }
    }
    // Must precede the plain "Socket error" test, which would also match this text and report a
    // network error instead.
    if (text.find("Socket error: disconnected") != std::string_view::npos ||
        text.find("Connection closed by remote") != std::string_view::npos)
        return SshError::handshake_interrupted(host, port, "server disconnected during handshake");
    // Leaving out the first letter matches both "Timeout" and "timeout".
    if (text.find("imeout") != std::string_view::npos) return SshError::timeout(host, port);
    if (text.find("Socket error") != std::string_view::npos ||
        text.find("Connection refused") != std::string_view::npos)
        return SshError::network(host, port, library_error);
    if (text.find("host key was rejected") != std::string_view::npos)
        return SshError::host_key_declined(host, port);
    if (text.find("Protocol mismatch") != std::string_view::npos ||
        (text.find("banner") != std::string_view::npos && text.find("invalid") != std::string_view::npos))
        return SshError::unparseable_handshake(host, port);
    return SshError::other("ssh handshake: " + library_error);
}

}  // namespace corvane::ssh
