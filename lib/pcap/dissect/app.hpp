#pragma once

// The application dissectors and their dispatch. Each takes the context and
// its payload, marks its protocol in both modes, and only with `detail` builds
// one layer and the info line. None reads past its payload, fails, or sets
// `problem`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pcap/dissect.hpp"

namespace corvane::pcap::app {

void dissect_tcp_app(Ctx& ctx, std::uint16_t src_port, std::uint16_t dst_port, ByteSpan payload);
void dissect_udp_app(Ctx& ctx, std::uint16_t src_port, std::uint16_t dst_port, ByteSpan payload);
void dissect_ip_app(Ctx& ctx, std::uint8_t ip_proto, ByteSpan payload);

void dissect_dhcp(Ctx& ctx, ByteSpan payload);

namespace dns {
// A cursor over `bytes` (the whole message, or one record's data).
struct Cursor {
    ByteSpan bytes;
    std::size_t pos = 0;
};
void dissect(Ctx& ctx, ByteSpan message, Proto proto);
std::optional<std::string> read_name(ByteSpan message, Cursor& cursor);
}  // namespace dns

namespace tls {
void dissect(Ctx& ctx, ByteSpan payload);
std::optional<std::string> client_hello_sni(ByteSpan body);
std::optional<std::uint16_t> server_hello_cipher(ByteSpan body);
std::string_view alert_name(std::uint8_t code);
}  // namespace tls

namespace http {
bool looks_like_http(ByteSpan payload);
void dissect(Ctx& ctx, ByteSpan payload);
std::string_view sensitive_field_name(std::string_view lower_name);
}  // namespace http

void dissect_ntp(Ctx& ctx, ByteSpan payload);
void dissect_hsrp(Ctx& ctx, ByteSpan payload);
void dissect_snmp(Ctx& ctx, ByteSpan payload);
void dissect_radius(Ctx& ctx, ByteSpan payload);
void dissect_syslog(Ctx& ctx, ByteSpan payload);
void dissect_tacacs(Ctx& ctx, ByteSpan payload);
// One BER length at `pos`; see the SNMP dissector.
std::optional<std::uint64_t> ber_len(ByteSpan message, std::size_t& pos);

void dissect_bgp(Ctx& ctx, ByteSpan payload);
void dissect_ospf(Ctx& ctx, ByteSpan payload);
void dissect_vrrp(Ctx& ctx, ByteSpan payload);
std::string_view notification_reason(std::uint8_t code, std::uint8_t subcode);

void dissect_lldp(Ctx& ctx, ByteSpan bytes);
void dissect_cdp(Ctx& ctx, ByteSpan bytes);
void dissect_stp(Ctx& ctx, ByteSpan bytes);
std::string bridge_id(ByteSpan eight);
enum class IdKind { chassis, port };
std::string render_id(IdKind kind, std::uint8_t subtype, ByteSpan id);

// Decoded as UTF-8 with every invalid sequence replaced.
std::string lossy(ByteSpan bytes);

}  // namespace corvane::pcap::app
