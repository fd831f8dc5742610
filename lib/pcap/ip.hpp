#pragma once

// An IPv4 or IPv6 address as packets carry it, ordered as conversations and
// talkers sort them (every IPv4 address before every IPv6 one, numerically
// within a family), with its standard text form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvane::pcap {

struct IpAddr {
    bool v6 = false;
    // IPv4 in the first four bytes, the rest zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr v4_from(const std::uint8_t* p) {
        IpAddr a;
        std::memcpy(a.bytes.data(), p, 4);
        return a;
    }
    static IpAddr v6_from(const std::uint8_t* p) {
        IpAddr a;
        a.v6 = true;
        std::memcpy(a.bytes.data(), p, 16);
        return a;
    }

    auto operator<=>(const IpAddr&) const = default;
    bool operator==(const IpAddr&) const = default;

    // Dotted decimal, or RFC 5952 for IPv6 (IPv4-mapped as "::ffff:a.b.c.d").
    std::string to_string() const;
};

std::string format_ipv4(const std::uint8_t* p);
std::string format_ipv6(const std::uint8_t* p);
std::string format_mac(const std::uint8_t* p);

// A hasher over addresses whose seed is drawn at random per instance, so that
// a capture cannot be crafted to collide its keys.
struct SeededHash {
    std::uint64_t seed;
    SeededHash();
    std::size_t bytes(const void* data, std::size_t n) const;
    std::size_t operator()(const IpAddr& a) const { return bytes(&a, sizeof a); }
};

}  // namespace corvane::pcap
