/*
 * Converts bytes to base64 text and back, refusing text that is not in its one exact form. The
 * encoders size their buffer and share encode_to. The decoders check padding, length and symbols
 * before calling decode_to, which relies on those checks and looks symbols up without testing for
 * -1. base64_decode runs through base64_decode_into, so both apply the same rules.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace corvane::core {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet, built at compile time; -1 marks bytes that are no symbol, '=' among
// them. Indexing goes through unsigned char because a plain char may be negative from 0x80 on.
constexpr std::array<std::int8_t, 256> decode_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

// Writes without a bounds check, so out must already have room for the whole result. "Hi!" splits
// into the values 18, 6, 36 and 33 and becomes "SGkh".
std::size_t encode_to(std::string_view bytes, char* out, bool pad) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t o = 0;
    std::size_t i = 0;
    // Written as an addition because size() - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The second byte is read only if it exists, and missing bits are zero, as decode_to
        // demands. "H" gives "SA" and "Hi" gives "SGk", before padding.
        const std::uint32_t v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        if (rest == 2) out[o++] = alphabet[(v >> 6) & 63];
        if (pad) {
            if (rest == 1) out[o++] = '=';
            out[o++] = '=';
        }
    }
    return o;
}

std::expected<void, std::string> check_symbols(std::string_view symbols) {
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (decode_table[static_cast<unsigned char>(symbols[i])] < 0)
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                               static_cast<unsigned>(static_cast<unsigned char>(symbols[i])),
                                               i));
    return {};
}

// Decodes checked symbols (no '=') into out, refusing left-over bits.
std::expected<std::size_t, std::string> decode_to(std::string_view symbols, unsigned char* out) {
    std::size_t o = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : symbols) {
        // Only the lowest `bits` bits still matter, so older ones may shift out of the top.
        acc = (acc << 6) | static_cast<std::uint32_t>(decode_table[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    // Two symbols in the last group leave 4 bits over and three leave 2, and these must be zero.
    // "SA" decodes to "H", but "SB" would mean the same byte and is refused with "Invalid last
    // symbol 66, offset 1."
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        const std::size_t last = symbols.size() - 1;
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                           static_cast<unsigned>(static_cast<unsigned char>(symbols[last])),
                                           last));
    }
    return o;
}

// The symbols of a padded text: a multiple of four long, at most two '=' and only at the end.
std::expected<std::string_view, std::string> padded_symbols(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
    std::string_view symbols = text;
    // At most two are removed, so a third '=' is still there for the next check to refuse.
    for (int pad = 0; pad < 2 && symbols.ends_with('='); ++pad) symbols.remove_suffix(1);
    if (symbols.find('=') != std::string_view::npos) return std::unexpected(std::string("Invalid padding"));
    if (auto ok = check_symbols(symbols); !ok) return std::unexpected(std::move(ok.error()));
    return symbols;
}

}  // namespace

std::string base64_encode_unpadded(std::string_view bytes) {
    // The exact length, 4/3 of the size rounded up: 1, 2 and 3 bytes need 2, 3 and 4 symbols.
    std::string out((bytes.size() * 4 + 2) / 3, '\0');
    out.resize(encode_to(bytes, out.data(), false));
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    out.resize(encode_to(bytes, out.data(), true));
    return out;
}

// Returns 0 with nothing written if out is too small; empty input gives 0 as well.
std::size_t base64_encode_into(std::string_view bytes, std::span<char> out) {
    if (out.size() < base64_encoded_size(bytes.size())) return 0;
    return encode_to(bytes, out.data(), true);
}

std::expected<std::string, std::string> base64_decode_unpadded(std::string_view text) {
    if (text.find('=') != std::string_view::npos) return std::unexpected(std::string("Invalid padding"));
    if (auto ok = check_symbols(text); !ok) return std::unexpected(std::move(ok.error()));
    // One symbol beyond full groups carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
    std::string out(text.size() * 3 / 4, '\0');
    auto n = decode_to(text, reinterpret_cast<unsigned char*>(out.data()));
    if (!n) return std::unexpected(std::move(n.error()));
    out.resize(*n);
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // An upper bound that counts padding as data: "SGk=" reserves 3 bytes, and the resize below
    // cuts them to 2.
    std::string out(text.size() / 4 * 3, '\0');
    auto n = base64_decode_into(text, std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
    if (!n) return std::unexpected(std::move(n.error()));
    out.resize(*n);
    return out;
}

// The room asked for ignores padding, so "SGk=" needs 3 bytes although 2 are written. A bad last
// symbol is found only after decoding, when out already holds the bytes before it.
std::expected<std::size_t, std::string> base64_decode_into(std::string_view text,
                                                           std::span<unsigned char> out) {
    auto symbols = padded_symbols(text);
    if (!symbols) return std::unexpected(std::move(symbols.error()));
    if (out.size() < text.size() / 4 * 3) return std::unexpected(std::string("Output too small."));
    return decode_to(*symbols, out.data());
}

}  // namespace corvane::core
