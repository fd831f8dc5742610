#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace corvane::core {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

}  // namespace

std::string base64_encode_unpadded(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::expected<std::string, std::string> base64_decode_unpadded(std::string_view text) {
    if (text.find('=') != std::string_view::npos) return std::unexpected(std::string("Invalid padding"));
    for (std::size_t i = 0; i < text.size(); ++i)
        if (decode_table[static_cast<unsigned char>(text[i])] < 0)
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                               static_cast<unsigned>(static_cast<unsigned char>(text[i])),
                                               i));
    if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));

    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        acc = (acc << 6) | static_cast<std::uint32_t>(decode_table[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        const std::size_t last = text.size() - 1;
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                           static_cast<unsigned>(static_cast<unsigned char>(text[last])),
                                           last));
    }
    return out;
}

}  // namespace corvane::core
