/*
 * Covers the local steps of a browser sign-in: making a random state, finding a parameter in a
 * query, and storing the token pair that came back. These steps share no state, and the lookup
 * decodes names and values through one helper. Storing the pair is the only asynchronous step, and
 * its result is whatever the store's write returns.
 */
#include "cloud_client/auth.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "core/ascii.hpp"
#include "core/secret_string.hpp"
#include "core/utf8.hpp"

namespace corvane::cloud_client {

namespace {

std::string form_decode(std::string_view text) {
    std::string bytes;
    // Decoding never lengthens the text, so this reservation keeps the buffer from moving and
    // leaving an unwiped copy of a token behind.
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 &&
                   core::hex_digit_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(core::hex_digit_value(text[i + 1]) * 16 +
                                       core::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // UTF-8 is checked only after all bytes are joined, because one character can span several
    // escapes: "%C3%A9" is a single é.
    std::string decoded = core::utf8_lossy(bytes);
    // Values may be tokens: the working copy goes with no trace.
    core::detail::wipe(bytes.data(), bytes.size());
    return decoded;
}

}  // namespace

std::optional<std::string> generate_signin_state() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop resumes at the
    // first unfilled byte.
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string state;
    state.reserve(64);
    for (unsigned char b : bytes) {
        state += hex[b >> 4];
        state += hex[b & 15];
    }
    return state;
}

asio::awaitable<std::expected<void, Error>> handle_callback_tokens(TokenStore& tokens,
                                                                   core::SecretString access,
                                                                   core::SecretString refresh) {
    TokenPair pair{std::move(access), std::move(refresh)};
    co_return co_await tokens.write(std::move(pair));
}

// Splits on "&" and "=" before decoding, so an escaped "%26" stays inside its value. In "a&b=1"
// the key "a" gives an empty string, while "c" gives nothing.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string name = form_decode(piece.substr(0, eq));
        if (name != key) continue;
        return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace corvane::cloud_client
