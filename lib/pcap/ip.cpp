#include "pcap/ip.hpp"

#include <random>

#include <fmt/format.h>

namespace corvane::pcap {

std::string format_ipv4(const std::uint8_t* p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

std::string format_mac(const std::uint8_t* p) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", p[0], p[1], p[2], p[3], p[4], p[5]);
}

std::string format_ipv6(const std::uint8_t* p) {
    std::array<unsigned, 8> g{};
    for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(p[2 * i]) << 8) | p[2 * i + 1];
    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    if (mapped) return "::ffff:" + format_ipv4(p + 12);
    // The longest run of two or more zero groups, the first on a tie.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

std::string IpAddr::to_string() const { return v6 ? format_ipv6(bytes.data()) : format_ipv4(bytes.data()); }

SeededHash::SeededHash() {
    std::random_device rd;
    seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::size_t SeededHash::bytes(const void* data, std::size_t n) const {
    // FNV-1a from a random start, then a final mix so the seed reaches every bit.
    std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

}  // namespace corvane::pcap
