/*
 * Turns the text of a display filter into an expression tree in two passes, without checking that
 * a field name exists or that a value suits its field. The first pass cuts the text into tokens
 * and settles at once what each bare word is: keyword, address, network, number or plain word. The
 * second is a recursive descent over the token list, from the loosest operator `or` down to single
 * terms, which appends nodes to one vector and links them by index. Tokens carry their starting
 * offset, so an error from either pass can point into the text. The first error ends the work and
 * is handed up unchanged.
 */
#include "pcap/filter_parse.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace corvane::pcap {

namespace {

// Built in two steps because shifting 1 by 127 would overflow the signed type: (2^126 - 1) * 2 + 1
// is 2^127 - 1.
constexpr i128 i128_max = ((i128{1} << 126) - 1) * 2 + 1;
constexpr i128 i128_min = -i128_max - 1;

// The scalar value at text[pos] of valid UTF-8, and its length in bytes.
char32_t filter_decode(std::string_view text, std::size_t pos, std::size_t& length) {
    // There are no bounds or continuation checks here, so pos must be on the first byte of a
    // character in text that tokenize has already validated.
    const auto lead = static_cast<unsigned char>(text[pos]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length == 1) return lead;
    // The mask keeps the payload bits of the lead byte: a length of 2 shifts by 3 and leaves 0x1F,
    // 3 leaves 0x0F and 4 leaves 0x07.
    char32_t c = lead & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
    return c;
}

// Unicode White_Space: the one character trims away entirely.
bool filter_space(std::string_view character) {
    return core::trim_unicode_space(character).empty();
}

bool filter_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
               c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    }
    const auto u = static_cast<UChar32>(c);
    // Beyond ASCII, letters and all three Unicode number categories count, so a word in another
    // script needs no quotes.
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Folds only A to Z and leaves the bytes of longer characters alone, so the result has the same
// length and does not depend on the locale.
std::string filter_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Tries IPv4 first, then IPv6. The text is copied because inet_pton needs a terminating NUL, which
// a string_view does not promise; the length limit keeps that copy small.
std::optional<IpAddr> parse_ip(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string s(text);
    std::uint8_t buf[16];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return IpAddr::v4_from(buf);
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return IpAddr::v6_from(buf);
    return std::nullopt;
}

// Accepts exactly six pairs of hex digits, all joined by `:` or all joined by `-`. The separator
// is picked once for the whole word, so in a mixed form such as `aa:bb-cc:...` the piece `bb-cc`
// is not two characters long and the word is refused.
std::optional<MacAddr> parse_mac(std::string_view word) {
    char sep = 0;
    if (word.find(':') != std::string_view::npos) {
        sep = ':';
    } else if (std::count(word.begin(), word.end(), '-') == 5) {
        sep = '-';
    } else {
        return std::nullopt;
    }
    MacAddr mac{};
    std::size_t part = 0;
    for (std::size_t start = 0;; ++part) {
        const std::size_t end = word.find(sep, start);
        const std::string_view piece = word.substr(start, end == std::string_view::npos ? end : end - start);
        // Testing part before the write below keeps a seventh piece from being stored past the end
        // of mac.
        if (part >= 6 || piece.size() != 2) return std::nullopt;
        const int hi = core::hex_digit_value(piece[0]), lo = core::hex_digit_value(piece[1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        mac[part] = static_cast<std::uint8_t>(hi * 16 + lo);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The loop leaves part at the index of the last piece, so six pieces end at 5, while `aa:bb`
    // ends at 1 and is refused.
    if (part != 5) return std::nullopt;
    return mac;
}

// Digits in the radix, with an optional leading "-", within the signed range.
std::optional<i128> parse_integer(std::string_view s, int radix) {
    // The sign is only remembered here and applied after the loop.
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively: the range's magnitude is one larger below zero.
    i128 value = 0;
    for (char c : s) {
        const int d = core::hex_digit_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        // Tests that value * radix - d still fits before computing it. Division truncates toward
        // zero, which for these negative numbers rounds up, so the bound is exact and the smallest
        // value itself is still accepted.
        if (value < (i128_min + d) / radix) return std::nullopt;
        value = value * radix - d;
    }
    if (!negative) {
        // The smallest value has no positive counterpart, so 2^127 without a minus sign is out of
        // range while -2^127 is accepted.
        if (value == i128_min) return std::nullopt;
        value = -value;
    }
    return value;
}

// Reads a decimal such as `1.5` and returns it in millionths, here 1500000. Text that is not a
// number as a whole gives nullopt, but a number too large or too small for a double is still a
// number: `1e999` is held at the largest i128 and `1e-999` becomes 0.
std::optional<i128> parse_float_millionths(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // from_chars takes no "+" and no hexadecimal without being asked, as wanted.
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole word must be used up: for `1.2.3` the conversion stops after `1.2`, so the word is
    // left to become plain text.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; strtod says which way it ran out
        // (the infinity or zero), in the C locale whatever the process set.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        // strtod_l needs a terminating NUL, which the view does not guarantee.
        const std::string copy(s);
        d = ::strtod_l(copy.c_str(), nullptr, c_locale);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return millionths(d);
}

// Walks the text once from left to right and appends to out. It expects valid UTF-8, and each
// token's start is a byte offset into text.
struct Tokenizer {
    std::string_view text;
    std::vector<Spanned> out;

    // Classifies the bare word in [start, end) by trying one reading after another, where the
    // first that fits wins and plain text is the fallback. The order matters: keywords come before
    // everything, and integers before decimals, so that `80` stays 80 and is not scaled to
    // 80000000.
    std::expected<void, FilterError> word(std::size_t start, std::size_t end) {
        const std::string_view w = text.substr(start, end - start);
        const std::string lower = filter_ascii_lower(w);
        auto push = [&](Tok::Kind kind, decltype(Tok::payload) payload = {}) {
            out.push_back({Tok{kind, std::move(payload)}, start});
        };
        // Keywords must match the whole word, in any ASCII case: `AND` is an operator, `android`
        // is not. Quoted text does not pass through here, so quotes are the way to use a keyword
        // as a value.
        static constexpr std::pair<std::string_view, Tok::Kind> keywords[] = {
            {"and", Tok::Kind::and_}, {"or", Tok::Kind::or_}, {"not", Tok::Kind::not_}};
        for (const auto& [name, kind] : keywords) {
            if (lower == name) {
                push(kind);
                return {};
            }
        }
        if (lower == "in" || lower == "contains") {
            push(Tok::Kind::op, lower == "in" ? CmpOp::in : CmpOp::contains);
            return {};
        }

        // A word with a slash is a network only if an address stands before it and a prefix after
        // it; otherwise it falls through to the later readings. Bits of the address beyond the
        // prefix are kept as typed.
        if (const std::size_t slash = w.find('/'); slash != std::string_view::npos) {
            const auto addr = parse_ip(w.substr(0, slash));
            const std::string_view digits = w.substr(slash + 1);
            unsigned prefix = 0;
            // Eight digits at most keep the sum below within 99999999, so it cannot overflow an
            // unsigned.
            bool prefix_ok = !digits.empty() && digits.size() <= 8;
            for (char c : digits) {
                if (c < '0' || c > '9')
                    prefix_ok = false;
                else
                    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
            }
            if (addr && prefix_ok && prefix <= 255) {
                if (prefix > (addr->v6 ? 128u : 32u))
                    return std::unexpected(FilterError{
                        fmt::format("a /{} prefix is too long for this address family", prefix), start});
                push(Tok::Kind::cidr, Cidr{*addr, static_cast<std::uint8_t>(prefix)});
                return {};
            }
        }
        if (const auto ip = parse_ip(w)) {
            push(Tok::Kind::ip, *ip);
            return {};
        }
        if (const auto mac = parse_mac(w)) {
            push(Tok::Kind::mac, *mac);
            return {};
        }
        if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
            if (const auto n = parse_integer(w.substr(2), 16)) {
                push(Tok::Kind::num, *n);
                return {};
            }
        }
        // An integer is stored as it is, while a decimal below is stored in millionths, both as
        // the same kind of token. An integer outside the signed 128-bit range fails here, is then
        // read as a decimal and ends up at the limit of the range.
        if (const auto n = parse_integer(w, 10)) {
            push(Tok::Kind::num, *n);
            return {};
        }
        if (const auto n = parse_float_millionths(w)) {
            push(Tok::Kind::num, *n);
            return {};
        }
        push(Tok::Kind::word, std::string(w));
        return {};
    }

    // Each turn consumes one space, one token or one quoted string, or stops with an error.
    // Two-character operators are tried before single characters, or `>=` would come out as `>`
    // followed by `=`. A lone `&` or `|` matches neither list and is reported as unexpected.
    std::expected<void, FilterError> run() {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t length = 0;
            const char32_t c = filter_decode(text, pos, length);
            if (filter_space(text.substr(pos, length))) {
                pos += length;
                continue;
            }
            if (pos + 1 < text.size()) {
                const std::string_view two = text.substr(pos, 2);
                std::optional<Tok> tok;
                if (two == "==")
                    tok = Tok{Tok::Kind::op, CmpOp::eq};
                else if (two == "!=")
                    tok = Tok{Tok::Kind::op, CmpOp::ne};
                else if (two == ">=")
                    tok = Tok{Tok::Kind::op, CmpOp::ge};
                else if (two == "<=")
                    tok = Tok{Tok::Kind::op, CmpOp::le};
                else if (two == "&&")
                    tok = Tok{Tok::Kind::and_, {}};
                else if (two == "||")
                    tok = Tok{Tok::Kind::or_, {}};
                if (tok) {
                    out.push_back({std::move(*tok), pos});
                    pos += 2;
                    continue;
                }
            }
            std::optional<Tok> single;
            switch (c) {
                case '!':
                    single = Tok{Tok::Kind::not_, {}};
                    break;
                case '(':
                    single = Tok{Tok::Kind::l_paren, {}};
                    break;
                case ')':
                    single = Tok{Tok::Kind::r_paren, {}};
                    break;
                case ',':
                    single = Tok{Tok::Kind::comma, {}};
                    break;
                case '<':
                    single = Tok{Tok::Kind::op, CmpOp::lt};
                    break;
                case '=':
                    single = Tok{Tok::Kind::op, CmpOp::eq};
                    break;
                case '>':
                    single = Tok{Tok::Kind::op, CmpOp::gt};
                    break;
                case '{':
                    single = Tok{Tok::Kind::l_brace, {}};
                    break;
                case '}':
                    single = Tok{Tok::Kind::r_brace, {}};
                    break;
                default:
                    break;
            }
            if (single) {
                out.push_back({std::move(*single), pos});
                pos += 1;
                continue;
            }
            if (c == '"' || c == '\'') {
                // The opening quote's offset is kept both as the token's start and as the place to
                // report if the string never closes.
                const std::size_t open = pos;
                std::string content;
                pos += 1;
                bool closed = false;
                while (pos < text.size()) {
                    std::size_t n = 0;
                    const char32_t d = filter_decode(text, pos, n);
                    // Only the kind of quote that opened the string closes it, so `"it's"` needs
                    // no escape.
                    if (d == c) {
                        pos += 1;
                        closed = true;
                        break;
                    }
                    // A backslash takes the next character literally, whatever it is: `\"` gives a
                    // quote and `\n` gives the letter n, not a line break. A backslash at the very
                    // end leaves closed false and so ends in the unterminated error.
                    if (d == '\\') {
                        pos += 1;
                        if (pos >= text.size()) break;
                        // Decoded again only to refresh n, since the escaped character may be
                        // longer than the one-byte backslash.
                        filter_decode(text, pos, n);
                    }
                    content.append(text.substr(pos, n));
                    pos += n;
                }
                if (!closed) return std::unexpected(FilterError{"unterminated quoted string", open});
                out.push_back({Tok{Tok::Kind::str, std::move(content)}, open});
                continue;
            }
            if (filter_word_char(c)) {
                const std::size_t start = pos;
                while (pos < text.size()) {
                    std::size_t n = 0;
                    if (!filter_word_char(filter_decode(text, pos, n))) break;
                    pos += n;
                }
                if (auto ok = word(start, pos); !ok) return std::unexpected(std::move(ok.error()));
                continue;
            }
            return std::unexpected(
                FilterError{fmt::format("unexpected character `{}`", text.substr(pos, length)), pos});
        }
        return {};
    }
};

// Recursive descent with one method per level of precedence: parse_or calls parse_and, which calls
// parse_unary, then parse_primary, which returns to parse_or inside parentheses. Each method
// leaves pos on the first token it did not use and returns the index of its node in expr. The
// token list does not change during parsing, so pointers and references into it stay valid while
// pos advances.
struct Parser {
    std::vector<Spanned> tokens;
    std::size_t pos = 0;
    std::size_t depth = 0;
    Expr expr;

    using Node = std::expected<std::uint32_t, FilterError>;

    const Spanned* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
    bool next_is(Tok::Kind kind) const { return pos < tokens.size() && tokens[pos].tok.kind == kind; }
    // Errors at the end of the input have no token to point at, so they use the last one: `tcp
    // and` reports offset 4, where `and` begins.
    std::size_t last_start() const { return tokens.empty() ? 0 : tokens.back().start; }

    // Nodes refer to each other by index because push_back may move them in memory. Children are
    // added before their parent, so the finished root is the last node.
    std::uint32_t add(ExprNode node) {
        expr.nodes.push_back(std::move(node));
        return static_cast<std::uint32_t>(expr.nodes.size() - 1);
    }

    // Joins lean to the left: `a and b and c` stores a, b, their `and` at index 2, c, and the
    // outer `and` at index 4. The height of such a chain grows with its number of terms and is not
    // held down by max_filter_depth, so recursing down left over the tree can go far deeper than
    // that limit.
    std::uint32_t join(ExprNode::Kind kind, std::uint32_t left, std::uint32_t right) {
        ExprNode n;
        n.kind = kind;
        n.left = left;
        n.right = right;
        return add(std::move(n));
    }

    // Bounds the recursion, and with it the stack, since only `(` and `not` make the parser call
    // itself again. The caller lowers depth once the nested part returns; on failure it stays
    // raised, which does not matter because the parse ends there.
    std::expected<void, FilterError> deeper(std::size_t at) {
        if (++depth > max_filter_depth)
            return std::unexpected(FilterError{
                fmt::format("the filter nests `(` and `not` more than {} levels deep", max_filter_depth),
                at});
        return {};
    }

    // Collects terms that parse_and has already grouped, so `a or b and c` means `a or (b and c)`.
    Node parse_or() {
        Node left = parse_and();
        if (!left) return left;
        while (next_is(Tok::Kind::or_)) {
            ++pos;
            Node right = parse_and();
            if (!right) return right;
            left = join(ExprNode::Kind::or_, *left, *right);
        }
        return left;
    }

    Node parse_and() {
        Node left = parse_unary();
        if (!left) return left;
        while (next_is(Tok::Kind::and_)) {
            ++pos;
            Node right = parse_unary();
            if (!right) return right;
            left = join(ExprNode::Kind::and_, *left, *right);
        }
        return left;
    }

    // Applies to a single term, and a comparison is one term: `not a == 1` negates the comparison,
    // while `not a and b` means `(not a) and b`. Repeated `not` recurses, which is why it counts
    // toward the depth limit.
    Node parse_unary() {
        if (!next_is(Tok::Kind::not_)) return parse_primary();
        if (auto ok = deeper(tokens[pos].start); !ok) return std::unexpected(std::move(ok.error()));
        ++pos;
        Node child = parse_unary();
        --depth;
        if (!child) return child;
        ExprNode n;
        n.kind = ExprNode::Kind::not_;
        n.left = *child;
        return add(std::move(n));
    }

    // Parses a parenthesised filter, a comparison, or a word standing alone. Parentheses leave no
    // node of their own; they only decide which index is returned.
    Node parse_primary() {
        const Spanned* t = peek();
        if (!t)
            return std::unexpected(FilterError{"the filter ends where a term was expected", last_start()});
        if (t->tok.kind == Tok::Kind::l_paren) {
            const std::size_t open = t->start;
            if (auto ok = deeper(open); !ok) return std::unexpected(std::move(ok.error()));
            ++pos;
            Node inner = parse_or();
            --depth;
            if (!inner) return inner;
            if (!next_is(Tok::Kind::r_paren)) return std::unexpected(FilterError{"unclosed `(`", open});
            ++pos;
            return inner;
        }
        if (t->tok.kind == Tok::Kind::word) {
            const std::string& word = std::get<std::string>(t->tok.payload);
            const std::size_t start = t->start;
            ++pos;
            // What follows the word decides its meaning: with an operator it is the field on the
            // left of a comparison, without one it is a test of its own.
            if (next_is(Tok::Kind::op)) {
                ExprNode n;
                n.kind = ExprNode::Kind::compare;
                n.field = word;
                n.position = start;
                n.op = std::get<CmpOp>(tokens[pos].tok.payload);
                ++pos;
                if (n.op == CmpOp::in) {
                    auto set = parse_set();
                    if (!set) return std::unexpected(std::move(set.error()));
                    n.value = std::move(*set);
                } else {
                    auto value = parse_scalar();
                    if (!value) return std::unexpected(std::move(value.error()));
                    n.value = std::move(*value);
                }
                return add(std::move(n));
            }
            ExprNode n;
            const std::string lower = filter_ascii_lower(word);
            const auto proto = proto_from_name(lower);
            // A lone word that names a protocol, in any ASCII case, tests for that protocol, and
            // any other word tests whether a field is present. `data` is kept out of the protocols
            // here, so it becomes a presence test. The field keeps the spelling the user typed.
            if (proto && *proto != Proto::data) {
                n.kind = ExprNode::Kind::proto;
                n.proto = *proto;
            } else {
                n.kind = ExprNode::Kind::present;
                n.field = word;
            }
            return add(std::move(n));
        }
        return std::unexpected(
            FilterError{fmt::format("expected a field name here, found {}", describe(t->tok)), t->start});
    }

    // Reads the braces after `in`. A trailing comma is allowed, so `{80, 443,}` equals `{80,
    // 443}`, but `{}` is an error and `{,}` fails in parse_scalar. Duplicates are kept, and values
    // of different kinds may be mixed.
    std::expected<Value, FilterError> parse_set() {
        const Spanned* t = peek();
        if (!t) return std::unexpected(FilterError{"`in` needs a set, like `{80, 443}`", last_start()});
        if (t->tok.kind != Tok::Kind::l_brace)
            return std::unexpected(FilterError{"`in` needs a set in braces, like `in {80, 443}`", t->start});
        const std::size_t brace = t->start;
        ++pos;
        if (next_is(Tok::Kind::r_brace))
            return std::unexpected(FilterError{"an `in` set cannot be empty", brace});
        std::vector<Value> values;
        for (;;) {
            auto value = parse_scalar();
            if (!value) return std::unexpected(std::move(value.error()));
            values.push_back(std::move(*value));
            const Spanned* after = peek();
            if (!after) return std::unexpected(FilterError{"expected `,` or `}` in a set", last_start()});
            if (after->tok.kind == Tok::Kind::r_brace) {
                ++pos;
                break;
            }
            if (after->tok.kind != Tok::Kind::comma)
                return std::unexpected(FilterError{"expected `,` or `}` in a set", after->start});
            ++pos;
            if (next_is(Tok::Kind::r_brace)) {
                ++pos;
                break;
            }
        }
        return Value{std::move(values)};
    }

    // Reads one value and moves past its token. Sets cannot nest, because a brace is not a value
    // here.
    std::expected<Value, FilterError> parse_scalar() {
        const Spanned* t = peek();
        if (!t)
            return std::unexpected(FilterError{"the filter ends where a value was expected", last_start()});
        ++pos;
        switch (t->tok.kind) {
            case Tok::Kind::word: {
                const std::string& word = std::get<std::string>(t->tok.payload);
                const std::string lower = filter_ascii_lower(word);
                // Only the bare words turn into 1 and 0; quoted \"yes\" arrives as a string token
                // and remains text.
                if (lower == "yes" || lower == "true") return Value{i128{1}};
                if (lower == "no" || lower == "false") return Value{i128{0}};
                return Value{word};
            }
            case Tok::Kind::num:
                return Value{std::get<i128>(t->tok.payload)};
            case Tok::Kind::str:
                return Value{std::get<std::string>(t->tok.payload)};
            case Tok::Kind::ip:
                return Value{std::get<IpAddr>(t->tok.payload)};
            case Tok::Kind::cidr:
                return Value{std::get<Cidr>(t->tok.payload)};
            case Tok::Kind::mac:
                return Value{std::get<MacAddr>(t->tok.payload)};
            default:
                return std::unexpected(
                    FilterError{fmt::format("expected a value here, found {}", describe(t->tok)), t->start});
        }
    }
};

}  // namespace

// Fixed-point form of a double, rounded to the nearest millionth. NaN gives 0, and values too
// large for i128, infinities included, are held at its limits, because casting them would be
// undefined behaviour.
i128 millionths(double value) {
    if (std::isnan(value)) return 0;
    const double scaled = std::round(value * 1'000'000.0);
    // 2^127 is exactly representable; anything at or beyond it is held at the limit.
    constexpr double limit = 170141183460469231731687303715884105728.0;
    if (scaled >= limit) return i128_max;
    // The test is strict because -2^127 itself fits and can be cast.
    if (scaled < -limit) return i128_min;
    return static_cast<i128>(scaled);
}

std::string i128_to_string(i128 value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    // Work in the negative range, which holds the smallest value too.
    i128 v = negative ? value : -value;
    std::string digits;
    while (v != 0) {
        // The remainder of a negative number is zero or negative, so subtracting it adds the
        // digit: for -42 it is -2, which gives '2'. Digits come out last first, and the return
        // below reverses them.
        digits.push_back(static_cast<char>('0' - static_cast<int>(v % 10)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

std::string_view cmp_op_text(CmpOp op) {
    switch (op) {
        case CmpOp::eq:
            return "==";
        case CmpOp::ne:
            return "!=";
        case CmpOp::gt:
            return ">";
        case CmpOp::ge:
            return ">=";
        case CmpOp::lt:
            return "<";
        case CmpOp::le:
            return "<=";
        case CmpOp::contains:
            return "contains";
        case CmpOp::in:
            return "in";
    }
    return {};
}

// Wording for the \"found ...\" part of syntax errors. Each std::get relies on the tokenizer
// pairing that kind with that payload type, and throws if they differ.
std::string describe(const Tok& tok) {
    switch (tok.kind) {
        case Tok::Kind::word:
            return fmt::format("`{}`", std::get<std::string>(tok.payload));
        case Tok::Kind::num:
            return "the number " + i128_to_string(std::get<i128>(tok.payload));
        case Tok::Kind::str:
            return fmt::format("the text \"{}\"", std::get<std::string>(tok.payload));
        case Tok::Kind::ip:
            return "the address " + std::get<IpAddr>(tok.payload).to_string();
        case Tok::Kind::cidr: {
            const Cidr& c = std::get<Cidr>(tok.payload);
            return fmt::format("the network {}/{}", c.addr.to_string(), c.prefix);
        }
        case Tok::Kind::mac:
            return "a MAC address";
        case Tok::Kind::op:
            return fmt::format("`{}`", cmp_op_text(std::get<CmpOp>(tok.payload)));
        case Tok::Kind::and_:
            return "`and`";
        case Tok::Kind::or_:
            return "`or`";
        case Tok::Kind::not_:
            return "`not`";
        case Tok::Kind::l_paren:
            return "`(`";
        case Tok::Kind::r_paren:
            return "`)`";
        case Tok::Kind::l_brace:
            return "`{`";
        case Tok::Kind::r_brace:
            return "`}`";
        case Tok::Kind::comma:
            return "`,`";
    }
    return {};
}

std::string FilterError::message() const {
    // Positions are stored from 0 and shown from 1.
    return fmt::format("{} (at character {})", m_text, m_position + 1);
}

std::expected<std::vector<Spanned>, FilterError> tokenize(std::string_view text) {
    // Callers hand in UTF-8; a byte that does not begin a character is one that starts no token.
    if (const std::size_t valid = core::utf8_valid_up_to(text); valid != text.size())
        return std::unexpected(FilterError{"unexpected character `\xEF\xBF\xBD`", valid});
    // The text is known to be valid UTF-8 from here on, which is what filter_decode relies on to
    // read without bounds checks.
    Tokenizer t{text, {}};
    if (auto ok = t.run(); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(t.out);
}

std::expected<Expr, FilterError> parse(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    // Text made only of spaces also ends here, since it yields no tokens.
    if (tokens->empty()) return std::unexpected(FilterError{"the filter is empty", 0});
    Parser p{std::move(*tokens), 0, 0, {}};
    auto root = p.parse_or();
    if (!root) return std::unexpected(std::move(root.error()));
    // parse_or stops at the first token that cannot continue the expression, so anything left over
    // is an error: the second word of `tcp udp`, or a `)` that was never opened.
    if (const Spanned* extra = p.peek())
        return std::unexpected(FilterError{
            "unexpected trailing input \u2014 did you mean to join these with `and`?", extra->start});
    p.expr.root = *root;
    return std::move(p.expr);
}

}  // namespace corvane::pcap
