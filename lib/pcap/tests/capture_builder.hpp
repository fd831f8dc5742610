/*
 * Builds network frames and capture files in memory as byte vectors, writes them to disk and runs
 * shell tools on them. Frames grow from the inside out: a tcp or udp segment is the payload of
 * ipv4 or ipv6, which is the payload of ethernet. The frame then goes into pcap_file through Rec,
 * into pcapng blocks, or straight into a Packet. The caller joins the pcapng blocks, section
 * header first, then interface, then packets, all in one byte order.
 */
#pragma once

// Capture files and frames built byte by byte in the tests, so that every
// fixture shows exactly what it holds; other readers (tshark, capinfos) are
// run on the same files to cross-check.

#include <sys/wait.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "pcap/dissect.hpp"

namespace corvane::pcap::testing {

using Buf = std::vector<std::uint8_t>;

inline void put16(Buf& b, std::uint16_t v, bool big = true) {
    if (big) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    } else {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
}
inline void put32(Buf& b, std::uint32_t v, bool big = true) {
    if (big) {
        put16(b, static_cast<std::uint16_t>(v >> 16));
        put16(b, static_cast<std::uint16_t>(v));
    } else {
        put16(b, static_cast<std::uint16_t>(v), false);
        put16(b, static_cast<std::uint16_t>(v >> 16), false);
    }
}
inline void append(Buf& b, const Buf& more) {
    b.insert(b.end(), more.begin(), more.end());
}
inline void append(Buf& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}

using Addr4 = std::array<std::uint8_t, 4>;
using Mac6 = std::array<std::uint8_t, 6>;

inline constexpr Mac6 mac_a{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
inline constexpr Mac6 mac_b{0x00, 0x1b, 0x21, 0x0d, 0x0e, 0x0f};

inline Buf ethernet(Mac6 dst, Mac6 src, std::uint16_t type, const Buf& payload) {
    Buf b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    put16(b, type);
    append(b, payload);
    return b;
}

// Internet checksum: big-endian 16-bit words are summed, carries are folded back into the low half
// and the result is inverted. An odd last byte counts as a high half, so a lone 0x01 adds 0x0100.
inline std::uint16_t checksum(const Buf& b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
    if (b.size() % 2) sum += b.back() << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline Buf ipv4(Addr4 src, Addr4 dst, std::uint8_t proto, const Buf& payload, std::uint8_t ttl = 64,
                std::uint16_t flags_offset = 0x4000) {
    // 0x45 is version 4 with a header of five 32-bit words, so there is no room for options. The
    // total length includes these 20 bytes and wraps for a payload above 65,515.
    Buf b{0x45, 0};
    put16(b, static_cast<std::uint16_t>(20 + payload.size()));
    put16(b, 0x1234);
    put16(b, flags_offset);
    b.push_back(ttl);
    b.push_back(proto);
    put16(b, 0);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    const std::uint16_t sum = checksum(b);
    b[10] = static_cast<std::uint8_t>(sum >> 8);
    b[11] = static_cast<std::uint8_t>(sum);
    append(b, payload);
    return b;
}

inline Buf ipv6(const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                std::uint8_t next, const Buf& payload) {
    Buf b{0x60, 0, 0, 0};
    // Unlike the IPv4 total length, this leaves out the fixed 40-byte header.
    put16(b, static_cast<std::uint16_t>(payload.size()));
    b.push_back(next);
    b.push_back(64);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    append(b, payload);
    return b;
}

inline Buf tcp(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
               std::uint8_t flags, std::uint16_t window, const Buf& payload = {}) {
    Buf b;
    put16(b, sport);
    put16(b, dport);
    put32(b, seq);
    put32(b, ack);
    b.push_back(0x50);
    b.push_back(flags);
    put16(b, window);
    put16(b, 0);
    put16(b, 0);
    append(b, payload);
    return b;
}

inline Buf udp(std::uint16_t sport, std::uint16_t dport, const Buf& payload) {
    Buf b;
    put16(b, sport);
    put16(b, dport);
    put16(b, static_cast<std::uint16_t>(8 + payload.size()));
    put16(b, 0);
    append(b, payload);
    return b;
}

inline Buf bytes_of(std::string_view s) {
    return Buf(s.begin(), s.end());
}

// An Ethernet/IPv4 frame between 10.0.0.1 (a) and 10.0.0.2 (b).
inline Buf eth_ip(std::uint8_t proto, const Buf& transport, bool a_to_b = true) {
    const Addr4 a{10, 0, 0, 1}, b{10, 0, 0, 2};
    return ethernet(a_to_b ? mac_b : mac_a, a_to_b ? mac_a : mac_b, 0x0800,
                    ipv4(a_to_b ? a : b, a_to_b ? b : a, proto, transport));
}

struct Rec {
    Buf data;
    std::uint64_t ts_us = 0;
    std::uint32_t origlen = 0;  // 0: the data's length
};

inline Buf pcap_file(const std::vector<Rec>& recs, std::uint32_t link = 1, bool big = false,
                     bool nano = false, std::uint32_t snaplen = 65535) {
    Buf b;
    // Written in the file's own byte order, which is how a reader detects that order; the value
    // also sets the unit of the fractions.
    put32(b, nano ? 0xA1B23C4D : 0xA1B2C3D4, big);
    put16(b, 2, big);
    put16(b, 4, big);
    put32(b, 0, big);
    put32(b, 0, big);
    put32(b, snaplen, big);
    put32(b, link, big);
    for (const Rec& r : recs) {
        put32(b, static_cast<std::uint32_t>(r.ts_us / 1'000'000), big);
        const std::uint64_t frac = r.ts_us % 1'000'000;
        // The extra 7 ns puts in digits that microseconds can't hold: 1,500,000 µs becomes 1 s and
        // 500,000,007 ns. The largest fraction, 999,999,007, stays below one second.
        put32(b, static_cast<std::uint32_t>(nano ? frac * 1000 + 7 : frac), big);
        put32(b, static_cast<std::uint32_t>(r.data.size()), big);
        put32(b, r.origlen ? r.origlen : static_cast<std::uint32_t>(r.data.size()), big);
        append(b, r.data);
    }
    return b;
}

inline void pad4(Buf& b) {
    while (b.size() % 4) b.push_back(0);
}

// The total length stands on both sides of the body and includes the padding: a 5-byte body is
// padded to 8 and gives 20. The unpadded size is not kept, so a body that needs it must carry it,
// as ng_epb does.
inline Buf ng_block(std::uint32_t type, const Buf& body, bool big = false) {
    Buf b;
    Buf padded = body;
    pad4(padded);
    put32(b, type, big);
    put32(b, static_cast<std::uint32_t>(12 + padded.size()), big);
    append(b, padded);
    put32(b, static_cast<std::uint32_t>(12 + padded.size()), big);
    return b;
}

inline Buf ng_shb(bool big = false) {
    Buf body;
    put32(body, 0x1A2B3C4D, big);
    put16(body, 1, big);
    put16(body, 0, big);
    put32(body, 0xFFFFFFFF, big);
    put32(body, 0xFFFFFFFF, big);
    // This block type reads the same in both byte orders; the magic at the start of the body tells
    // which one applies.
    return ng_block(0x0A0D0D0A, body, big);
}

inline Buf ng_idb(std::uint16_t link, std::uint32_t snaplen, int tsresol = -1, bool big = false) {
    Buf body;
    put16(body, link, big);
    put16(body, 0, big);
    put32(body, snaplen, big);
    if (tsresol >= 0) {
        // Option 9 with length 1 sets the timestamp resolution; a value of 9 means nanoseconds.
        // Three zero bytes pad it to four, and a zero code and length end the options. Without it,
        // ticks are microseconds.
        put16(body, 9, big);
        put16(body, 1, big);
        body.push_back(static_cast<std::uint8_t>(tsresol));
        body.push_back(0);
        body.push_back(0);
        body.push_back(0);
        put16(body, 0, big);
        put16(body, 0, big);
    }
    return ng_block(1, body, big);
}

inline Buf ng_epb(std::uint32_t iface, std::uint64_t ticks, const Buf& data, std::uint32_t origlen = 0,
                  bool big = false) {
    Buf body;
    put32(body, iface, big);
    put32(body, static_cast<std::uint32_t>(ticks >> 32), big);
    put32(body, static_cast<std::uint32_t>(ticks), big);
    put32(body, static_cast<std::uint32_t>(data.size()), big);
    put32(body, origlen ? origlen : static_cast<std::uint32_t>(data.size()), big);
    append(body, data);
    return ng_block(6, body, big);
}

// This block has no interface, timestamp or captured length. A reader takes the smaller of the
// original length and the first interface's snaplen, so a shortened frame needs an ng_idb whose
// snaplen equals data.size().
inline Buf ng_spb(const Buf& data, std::uint32_t origlen = 0) {
    Buf body;
    put32(body, origlen ? origlen : static_cast<std::uint32_t>(data.size()), false);
    append(body, data);
    return ng_block(3, body);
}

inline Buf gzip(const Buf& data, int level = 6) {
    z_stream z{};
    // Adding 16 to the window bits selects a gzip header and trailer. The stream must be set up
    // before deflateBound, whose worst-case size lets one Z_FINISH call complete the output.
    deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Buf out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

inline void write_file(const std::filesystem::path& path, const Buf& data) {
    // Binary mode keeps 0x0A bytes unchanged, and the stream closes on return, so a tool started
    // afterwards finds the data flushed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command and answers its standard output; `ok` says it exited 0.
struct RunResult {
    std::string out;
    bool ok = false;
};
inline RunResult run(const std::string& command) {
    RunResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    // Waits for the command and yields a wait status, not an exit code, so a command killed by a
    // signal is not ok.
    const int status = ::pclose(pipe);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

inline bool have_tool(const std::string& name) {
    return run("command -v " + name + " >/dev/null 2>&1").ok;
}

inline Packet packet_of(const Buf& data, LinkType link = LinkType::ethernet, std::uint32_t origlen = 0) {
    Packet p;
    p.data = data;
    p.caplen = static_cast<std::uint32_t>(data.size());
    p.origlen = origlen ? origlen : p.caplen;
    p.link = link;
    p.number = 1;
    return p;
}

}  // namespace corvane::pcap::testing
