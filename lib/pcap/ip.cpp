/*
 * Turns raw address bytes into text and hashes keys from a random per-instance seed. The
 * formatters read a fixed 4, 6 or 16 bytes from their pointer with no length check, so the caller
 * must supply that many. IpAddr::to_string picks its formatter by the v6 flag.
 */
#include "pcap/ip.hpp"

#include <random>

#include <fmt/format.h>

namespace corvane::pcap {

std::string format_ipv4(const std::uint8_t* p) {
    return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
}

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
        // The strict comparison keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 has runs at
        // groups 2 and 5 and prints as 2001:db8::1:0:0:1.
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
            // The loop's own increment steps over the run's last group.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

std::string IpAddr::to_string() const {
    return v6 ? format_ipv6(bytes.data()) : format_ipv4(bytes.data());
}

SeededHash::SeededHash() {
    std::random_device rd;
    seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::size_t SeededHash::bytes(const void* data, std::size_t n) const {
    // Eight bytes at a time through a multiply-xorshift mix from a random start.
    const auto* p = static_cast<const unsigned char*>(data);
    // The length gives inputs that differ only in trailing zero bytes different starting states,
    // since the tail below is zero-padded.
    std::uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ULL);
    auto mix = [&](std::uint64_t word) {
        h ^= word;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        mix(word);
    }
    // An IpAddr is 17 bytes: two full words, then a one-byte tail handled here.
    if (i < n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, n - i);
        mix(word);
    }
    h ^= h >> 29;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

}  // namespace corvane::pcap
