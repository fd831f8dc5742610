/*
 * Parses URL text into a `Url`, resolving it against an optional base, and writes the parts back
 * as text, in the manner of the WHATWG URL Standard. `Url::parse` strips the input and hands it to
 * a state machine that walks it byte by byte and fills the `Url`; host text goes to a separate
 * parser that yields a domain, an IPv4 or an IPv6 value. Normalising happens while parsing: letter
 * case, escapes, dot segments and default ports. The serialisers and the origin comparison rely on
 * that and work on the stored parts alone.
 */
#include "http/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstddef>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.hpp"

namespace corvane::http {

namespace {

// These tests are ASCII only and independent of the locale, and accept a negative `char`, which
// the `<cctype>` functions do not.
bool alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool hex_digit(char c) {
    return core::hex_digit_value(c) >= 0;
}
// The range check matters: setting bit 0x20 blindly would turn "@" into a backtick and alter bytes
// of UTF-8 characters.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// Expects lower case, which the scheme state has already produced. Special schemes take a
// backslash for a slash and may not have an empty host, `file` excepted.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Controls, DEL and bytes above 0x7E are in each set, so a UTF-8 character is escaped byte by
// byte: é becomes %C3%A9. "%" is in none of them, so escapes already present pass through and are
// not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
    switch (set) {
        case EncodeSet::c0:
            return false;
        case EncodeSet::fragment:
            return any(" \"<>`");
        case EncodeSet::query:
            return any(" \"#<>");
        case EncodeSet::special_query:
            return any(" \"#<>'");
        case EncodeSet::path:
            return any(" \"#<>?`{}");
        case EncodeSet::userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set))
        out += fmt::format("%{:02X}", c);
    else
        out += static_cast<char>(c);
}

// A "%" without two hex digits after it is kept as it stands: "a%4" stays "a%4", while "%41"
// becomes "A". The result may hold arbitrary bytes, NUL included.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) && hex_digit(s[i + 2])) {
            out += static_cast<char>(core::hex_digit_value(s[i + 1]) * 16 + core::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_host_byte(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
           std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}
// Stricter than the host test: it also refuses the remaining controls, DEL and "%". A "%" still
// present after decoding was either a stray one or itself escaped.
bool forbidden_domain_byte(unsigned char c) {
    return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Reads one IPv4 part as hexadecimal after "0x", octal after a leading "0", else decimal. "0x7f"
// and "0177" both give 127; "08" is refused since 8 is no octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // Reached with a bare "0x", which counts as zero. A lone "0" is too short for the octal branch
    // and goes through the loop.
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : part) {
        int d;
        if (base == 16 && hex_digit(c))
            d = core::hex_digit_value(c);
        else if (digit(c) && c - '0' < base)
            d = c - '0';
        else
            return std::nullopt;
        // Cannot overflow 64 bits: `n` is at most 2^32 before the step, and the clamp on the next
        // line brings it back there.
        n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // any larger value is refused anyway
    }
    return n;
}

// Keeps empty parts and returns at least one, so callers may use `back()`: "a..b" gives "a", ""
// and "b", and "1." gives "1" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host has to be an IPv4 address. Only the last label counts, so "a.1" is taken
// for an address and then refused instead of passing as a domain.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is allowed and ignored, here and in `parse_ipv4`, which must agree on it.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && digit(c);
    // Digits suffice here even if they are no valid number, such as "08"; the address parser then
    // reports the error.
    if (all_digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!hex_digit(c)) return false;
        return true;
    }
    return false;
}

// Accepts one to four parts, where the last fills all bytes the others leave. "127.1" gives 127 <<
// 24 plus 1, that is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        if (p.empty()) return std::nullopt;
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With k parts the last one covers 5 - k bytes: a single part may reach 2^32 - 1, the last of
    // two 2^24 - 1, the last of four 255.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Turns host text into its stored form. The order for special schemes matters: decode escapes, map
// to lower-case ASCII, then test for forbidden bytes and for IPv4, so that an escaped spelling
// gets the same treatment as a plain one.
std::expected<UrlHost, std::string> parse_host(std::string_view input, bool not_special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2)
            return std::unexpected(std::string("invalid IPv6 address"));
        const std::string inner(input.substr(1, input.size() - 2));
        unsigned char bytes[16];
        if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1)
            return std::unexpected(std::string("invalid IPv6 address"));
        Ipv6Host v6;
        // `inet_pton` writes network byte order; pairing the bytes by hand gives the piece values
        // on any machine.
        for (int i = 0; i < 8; ++i)
            v6.pieces[static_cast<std::size_t>(i)] =
                static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        return v6;
    }
    // Hosts of other schemes stay opaque: no decoding, no lower-casing, no IPv4 reading. Only
    // controls and non-ASCII bytes are escaped.
    if (not_special) {
        std::string out;
        for (unsigned char c : input) {
            if (forbidden_host_byte(c) && c != '%')
                return std::unexpected(std::string("invalid domain character"));
            percent_encode(out, c, EncodeSet::c0);
        }
        return DomainHost{std::move(out), true};
    }
    std::string domain = percent_decode(input);
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string name;
    // ASCII names skip the IDN library and are only lower-cased.
    if (ascii) {
        name = domain;
        for (char& c : name) c = lower(c);
    } else {
        char* out = nullptr;
        // The library allocates `out`, so it goes back through `idn2_free` on both paths, after
        // its text has been copied on the successful one.
        if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK ||
            !out) {
            if (out) idn2_free(out);
            return std::unexpected(std::string("invalid international domain name"));
        }
        name = out;
        idn2_free(out);
        for (char& c : name) c = lower(c);
    }
    if (name.empty()) return std::unexpected(std::string("empty host"));
    // Runs on the decoded name: "a%2Fb" has become "a/b" by now and is refused, so an escape
    // cannot smuggle a delimiter into a host.
    for (unsigned char c : name)
        if (forbidden_domain_byte(c)) return std::unexpected(std::string("invalid domain character"));
    if (ends_in_number(name)) {
        auto v4 = parse_ipv4(name);
        if (!v4) return std::unexpected(std::string("invalid IPv4 address"));
        return Ipv4Host{*v4};
    }
    return DomainHost{std::move(name), false};
}

bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// Escaped dots count as dots, in either case, so "%2E." also climbs one level.
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    std::string l(s);
    for (char& c : l) c = lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Gives the host without brackets; `host_serialized` adds them where an IPv6 address stands inside
// a URL.
std::string host_text(const UrlHost& host) {
    if (const auto* d = std::get_if<DomainHost>(&host)) return d->name;
    if (const auto* v4 = std::get_if<Ipv4Host>(&host)) {
        const auto a = v4->address;
        return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    }
    const auto& p = std::get<Ipv6Host>(host).pieces;
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    // Finds the run to compress. `best_len` starts at 1, so a single zero piece is not shortened,
    // and the strict comparison keeps the first of equally long runs.
    for (int i = 0; i < 8;) {
        if (p[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && p[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // An earlier piece has already written its own colon, so one more completes the "::";
            // at the start both are needed. For 0:0:0:0:0:0:0:1 this writes "::", skips seven
            // pieces and adds "1".
            out += i == 0 ? "::" : ":";
            // One less than the run, as the loop adds the last step.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", p[static_cast<std::size_t>(i)]);
        if (i != 7) out += ':';
    }
    return out;
}

std::string host_serialized(const UrlHost& host) {
    if (std::holds_alternative<Ipv6Host>(host)) return "[" + host_text(host) + "]";
    return host_text(host);
}

// `file` and unknown schemes have none. The parser uses this to drop a redundant port,
// `port_or_default` to bring it back.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The basic URL parser's state machine, without state overrides.
class UrlParser {
public:
    // Borrows `base`, which may be null and must outlive `run`. The input must already be free of
    // tabs and line breaks.
    UrlParser(std::string input, const Url* base) : m_in(std::move(input)), m_base(base) {}

    std::expected<Url, std::string> run();

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // Looks at the byte after the current one; at the end of the input it is false.
    bool remaining_starts_with(char c) const {
        return m_p + 1 < size() && m_in[static_cast<std::size_t>(m_p + 1)] == c;
    }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_in.size()); }
    // Does nothing on an empty path, so ".." cannot climb above the root: "/../x" becomes "/x".
    void shorten_path() {
        if (!m_url.m_path.empty()) m_url.m_path.pop_back();
    }
    void copy_authority_from_base() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }

    std::string m_in;
    const Url* m_base;
    // Built up in place and moved out at the end, so a parser object serves for one run.
    Url m_url;
    // May step back before the start: the next round reads from 0 again.
    std::ptrdiff_t m_p = 0;
};

// Each round handles one byte in the current state, and one more round past the last byte passes
// `eof`, which lets states finish what they have buffered. A state that does `--m_p` hands the
// same byte, or `eof`, to the next state.
std::expected<Url, std::string> UrlParser::run() {
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    constexpr int eof = -1;
    for (m_p = 0; m_p <= size(); ++m_p) {
        // The cast to `unsigned char` keeps byte 0xFF from turning into -1 and passing for `eof`.
        const int c = m_p < size() ? static_cast<unsigned char>(m_in[static_cast<std::size_t>(m_p)]) : eof;
        // Taken before the state runs. States that set the scheme in the same round ask
        // `m_url.special()` again instead.
        const bool special = m_url.special();
        switch (state) {
            case State::scheme_start:
                if (c != eof && alpha(static_cast<char>(c))) {
                    buffer += lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --m_p;
                }
                break;
            case State::scheme:
                if (c != eof && (alpha(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '+' ||
                                 c == '-' || c == '.')) {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    m_url.m_scheme = std::exchange(buffer, {});
                    if (m_url.m_scheme == "file") {
                        state = State::file;
                    } else if (m_url.special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                        state = State::special_relative_or_authority;
                    } else if (m_url.special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::path_or_authority;
                        ++m_p;
                    } else {
                        // No slash after the colon, as in "mailto:a": the rest is a single string
                        // and has no segments.
                        m_url.m_opaque_path = std::string();
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // What was read is no scheme after all, as in "a/b". The loop's increment
                    // brings the position to 0, and the text is read again from its start as a
                    // relative reference.
                    m_p = -1;
                }
                break;
            case State::no_scheme:
                // A base with an opaque path has no segments to resolve against, so only a
                // fragment may be added to it.
                if (!m_base || (m_base->has_opaque_path() && c != '#'))
                    return std::unexpected(std::string("relative URL without a base"));
                if (m_base->has_opaque_path()) {
                    m_url.m_scheme = m_base->m_scheme;
                    m_url.m_opaque_path = m_base->m_opaque_path;
                    m_url.m_query = m_base->m_query;
                    m_url.m_fragment = std::string();
                    state = State::fragment;
                } else {
                    state = m_base->m_scheme != "file" ? State::relative : State::file;
                    --m_p;
                }
                break;
            case State::special_relative_or_authority:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++m_p;
                } else {
                    state = State::relative;
                    --m_p;
                }
                break;
            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --m_p;
                }
                break;
            case State::relative:
                // Set here, not earlier, so `special` still reflects an empty scheme in this
                // round; the test below asks `m_url` for that reason.
                m_url.m_scheme = m_base->m_scheme;
                if (c == '/' || (m_url.special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    // The parts kept depend on what follows: an empty reference keeps path and
                    // query, "?" replaces the query, "#" keeps it, and anything else drops the
                    // query and the last segment. The base's fragment is not taken over.
                    copy_authority_from_base();
                    m_url.m_path = m_base->m_path;
                    m_url.m_query = m_base->m_query;
                    if (c == '?') {
                        m_url.m_query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        m_url.m_fragment = std::string();
                        state = State::fragment;
                    } else if (c != eof) {
                        m_url.m_query.reset();
                        shorten_path();
                        state = State::path;
                        --m_p;
                    }
                }
                break;
            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // A single slash: host, port and credentials come from the base, while the
                    // path starts empty at the root.
                    copy_authority_from_base();
                    state = State::path;
                    --m_p;
                }
                break;
            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && remaining_starts_with('/'))
                    ++m_p;
                else
                    --m_p;
                break;
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --m_p;
                }
                break;
            case State::authority:
                if (c == '@') {
                    // An earlier "@" turns out to belong to the credentials, so it is put back in
                    // escaped form: "a@b@h" gives user "a%40b" and host "h".
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // Only the first colon separates user and password; later ones are encoded
                        // into the password as %3A.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            if (!m_url.m_password) m_url.m_password = std::string();
                            continue;
                        }
                        if (password_token_seen) {
                            if (!m_url.m_password) m_url.m_password = std::string();
                            percent_encode(*m_url.m_password, b, EncodeSet::userinfo);
                        } else {
                            percent_encode(m_url.m_username, b, EncodeSet::userinfo);
                        }
                    }
                    buffer.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::unexpected(std::string("empty host"));
                    m_p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::host:
                // Colons within brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::unexpected(std::string("empty host"));
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::unexpected(host.error());
                    m_url.m_host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --m_p;
                    if (special && buffer.empty()) return std::unexpected(std::string("empty host"));
                    if (buffer.empty()) {
                        m_url.m_host = DomainHost{};
                    } else {
                        auto host = parse_host(buffer, !special);
                        if (!host) return std::unexpected(host.error());
                        m_url.m_host = std::move(*host);
                    }
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::port:
                if (c != eof && digit(static_cast<char>(c))) {
                    buffer += static_cast<char>(c);
                    // Counts digits from the first non-zero one, so "00080" passes and an overlong
                    // number stops early, well before `strtoul` could overflow. Five digits above
                    // 65535, such as 70000, are caught further down.
                    if (buffer.size() > 5 && buffer.find_first_not_of('0') != std::string::npos &&
                        buffer.size() - buffer.find_first_not_of('0') > 5)
                        return std::unexpected(std::string("invalid port number"));
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        const unsigned long port = std::strtoul(buffer.c_str(), nullptr, 10);
                        if (port > 65535) return std::unexpected(std::string("invalid port number"));
                        const auto p16 = static_cast<std::uint16_t>(port);
                        if (default_port(m_url.m_scheme) == p16)
                            m_url.m_port.reset();
                        else
                            m_url.m_port = p16;
                        buffer.clear();
                    }
                    state = State::path_start;
                    --m_p;
                } else {
                    return std::unexpected(std::string("invalid port number"));
                }
                break;
            case State::file:
                m_url.m_scheme = "file";
                m_url.m_host = DomainHost{};
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (m_base && m_base->m_scheme == "file") {
                    m_url.m_host = m_base->m_host;
                    m_url.m_path = m_base->m_path;
                    m_url.m_query = m_base->m_query;
                    if (c == '?') {
                        m_url.m_query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        m_url.m_fragment = std::string();
                        state = State::fragment;
                    } else if (c != eof) {
                        m_url.m_query.reset();
                        shorten_path();
                        state = State::path;
                        --m_p;
                    }
                } else {
                    state = State::path;
                    --m_p;
                }
                break;
            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    // Only the host is inherited: with a leading slash the base's path no longer
                    // matters.
                    if (m_base && m_base->m_scheme == "file") m_url.m_host = m_base->m_host;
                    state = State::path;
                    --m_p;
                }
                break;
            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --m_p;
                    if (buffer.empty()) {
                        m_url.m_host = DomainHost{};
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::unexpected(host.error());
                        // "localhost" is stored as the empty host, so both spellings of a local
                        // file compare and print alike.
                        if (const auto* d = std::get_if<DomainHost>(&*host); d && d->name == "localhost")
                            m_url.m_host = DomainHost{};
                        else
                            m_url.m_host = std::move(*host);
                    }
                    buffer.clear();
                    state = State::path_start;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --m_p;
                } else if (c == '?') {
                    m_url.m_query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --m_p;
                }
                break;
            case State::path:
                if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // The buffer is already percent-encoded here, but "%" is left alone by that,
                    // so "%2e" still reads as a dot.
                    if (double_dot(buffer)) {
                        shorten_path();
                        // A dot segment that ends the path leaves a trailing slash: "/a/b/.." pops
                        // "b" and adds an empty segment, giving "/a/". Followed by a slash, it
                        // adds nothing.
                        if (!slash) m_url.m_path.emplace_back();
                    } else if (single_dot(buffer)) {
                        if (!slash) m_url.m_path.emplace_back();
                    } else {
                        m_url.m_path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        m_url.m_query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        m_url.m_fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;
            case State::opaque_path:
                if (c == '?') {
                    m_url.m_query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    percent_encode(*m_url.m_opaque_path, static_cast<unsigned char>(c), EncodeSet::c0);
                }
                break;
            case State::query:
                if (c == eof || c == '#') {
                    // Encoded only once the query is complete. Special schemes also escape the
                    // apostrophe.
                    for (unsigned char b : buffer)
                        percent_encode(*m_url.m_query, b,
                                       special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        m_url.m_fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::fragment:
                if (c != eof)
                    percent_encode(*m_url.m_fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
                break;
        }
    }
    // The `eof` round has completed the last part, so nothing is left in the buffer that belongs
    // to the URL.
    return std::move(m_url);
}

// `base` is used only during the call. The trimming compares unsigned values, so bytes of UTF-8
// characters are not mistaken for controls.
std::expected<Url, std::string> Url::parse(std::string_view text, const Url* base) {
    // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    return UrlParser(std::move(input), base).run();
}

bool Url::special() const {
    return special_scheme(m_scheme);
}

// Empty only if no port was stored and the scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const {
    return m_port ? m_port : default_port(m_scheme);
}

// A slash goes before each segment, so an empty last one prints as a trailing slash: "a" and ""
// give "/a/". Without segments the result is empty.
std::string Url::pathname() const {
    if (m_opaque_path) return *m_opaque_path;
    std::string out;
    for (const auto& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

// `file` is left out although it has a host: its origin, like that of unknown schemes, equals no
// other.
bool Url::has_tuple_origin() const {
    return m_host && (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
                      m_scheme == "ftp");
}

// False when either side lacks a tuple origin, even for a URL compared with itself. Hosts are
// compared in parsed form, so letter case or an IPv4 spelling such as "127.1" makes no difference.
bool Url::same_origin(const Url& other) const {
    return has_tuple_origin() && other.has_tuple_origin() && m_scheme == other.m_scheme &&
           *m_host == *other.m_host && port_or_default() == other.port_or_default();
}

// "null" is the agreed text for an origin without host and port, so two equal results do not prove
// the same origin. Use `same_origin` for that.
std::string Url::origin_ascii() const {
    if (!has_tuple_origin()) return "null";
    std::string out = m_scheme + "://" + host_serialized(*m_host);
    if (m_port) out += ":" + std::to_string(*m_port);
    return out;
}

std::string Url::href() const {
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        if (!m_username.empty() || (m_password && !m_password->empty())) {
            out += m_username;
            if (m_password && !m_password->empty()) out += ":" + *m_password;
            out += '@';
        }
        out += host_serialized(*m_host);
        if (m_port) out += ":" + std::to_string(*m_port);
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

}  // namespace corvane::http
