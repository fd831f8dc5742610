/*
 * Decodes NTP, HSRP, SNMP, RADIUS, syslog and TACACS+ payloads into labelled fields plus a
 * one-line summary. Each dissector calls ctx.mark before anything else, so that call happens even
 * when detail is off or the payload is too short; apart from syslog, each then checks a minimum
 * size before indexing. Fields gather in a local Layer that is moved into ctx by push_layer, and
 * set_info follows with the summary. The layer is spent by that move, so summaries are built from
 * the payload and from locals that outlive it.
 */
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "pcap/dissect/app.hpp"

namespace corvane::pcap::app {

namespace {

// Returns views of string literals, as the other name lookups here do, so a result stays valid
// after the layer that used it is moved. The caller masks the mode to three bits, which leaves 0
// and 7 for the default.
std::string_view ntp_mode_name(unsigned mode) {
    switch (mode) {
        case 1:
            return "symmetric active";
        case 2:
            return "symmetric passive";
        case 3:
            return "client";
        case 4:
            return "server";
        case 5:
            return "broadcast";
        case 6:
            return "control";
        default:
            return "reserved";
    }
}

// The known states are 0 and the single bits 1 to 16, so values between them, such as 3, reach the
// default. Its word still reads naturally in the label: "HSRP group 5 state".
std::string_view hsrp_state_name(unsigned state) {
    switch (state) {
        case 0:
            return "Initial";
        case 1:
            return "Learn";
        case 2:
            return "Listen";
        case 4:
            return "Speak";
        case 8:
            return "Standby";
        case 16:
            return "Active";
        default:
            return "state";
    }
}

// Matches the whole tag byte, not the number shown as snmp.pdu_type. Tag 0xA2 is "Response" here,
// while the field holds 0xA2 & 0x1F = 2.
std::string_view snmp_pdu_name(std::uint8_t tag) {
    switch (tag) {
        case 0xA0:
            return "GetRequest";
        case 0xA1:
            return "GetNextRequest";
        case 0xA2:
            return "Response";
        case 0xA3:
            return "SetRequest";
        case 0xA4:
            return "Trap (v1)";
        case 0xA5:
            return "GetBulkRequest";
        case 0xA6:
            return "InformRequest";
        case 0xA7:
            return "Trap (v2)";
        case 0xA8:
            return "Report";
        default:
            return "PDU";
    }
}

std::string_view radius_code_name(unsigned code) {
    switch (code) {
        case 1:
            return "Access-Request";
        case 2:
            return "Access-Accept";
        case 3:
            return "Access-Reject";
        case 4:
            return "Accounting-Request";
        case 5:
            return "Accounting-Response";
        case 11:
            return "Access-Challenge";
        case 12:
            return "Status-Server";
        default:
            return "message";
    }
}

std::string_view severity_name(unsigned severity) {
    static constexpr std::array<std::string_view, 8> names = {"emergency", "alert",  "critical", "error",
                                                              "warning",   "notice", "info",     "debug"};
    // The mask keeps the index inside the eight entries whatever the caller passes: 13 & 7 = 5,
    // "notice".
    return names[severity & 7];
}

}  // namespace

void dissect_ntp(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::ntp);
    // Four bytes cover everything read below, so a packet cut short after the precision byte still
    // decodes.
    if (!ctx.detail || p.size() < 4) return;
    // The first byte packs three values: 0x23 is 00 100 011 in binary, giving leap indicator 0,
    // version 4 and mode 3, "client".
    const unsigned li = p[0] >> 6;
    const unsigned mode = p[0] & 7;
    const std::string_view mode_name = ntp_mode_name(mode);
    Layer layer{fmt::format("NTP {}", mode_name), {}, Proto::ntp};
    layer.push({U(li), "ntp.flags.li", "Leap indicator"});
    layer.push({U((p[0] >> 3) & 7), "ntp.flags.vn", "Version"});
    layer.push({U(mode), "ntp.flags.mode", "Mode"});
    layer.push(Field::text("ntp.flags.mode.name", "Mode name", mode_name));
    layer.push({U(p[1]), "ntp.stratum", "Stratum"});
    layer.push({U(p[2]), "ntp.ppoll", "Poll interval"});
    layer.push({U(p[3]), "ntp.precision", "Precision"});
    ctx.push_layer(std::move(layer));
    std::string info = fmt::format("NTP {}  stratum {}", mode_name, p[1]);
    // At most one note is added and the order picks it: stratum 0 or 16 hides a leap indicator of
    // 3. With first byte 0xE3 and stratum 2, neither stratum test matches, so the leap indicator
    // (0xE3 >> 6 = 3) supplies the note.
    if (p[1] == 0)
        info += "  (unspecified / kiss-o'-death)";
    else if (p[1] == 16)
        info += "  (UNSYNCHRONIZED)";
    else if (li == 3)
        info += "  (clock not synchronized)";
    ctx.set_info(info);
}

void dissect_hsrp(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::hsrp);
    if (!ctx.detail || p.size() < 16) return;
    const std::string_view state = hsrp_state_name(p[2]);
    Layer layer{fmt::format("HSRP group {} {}", p[6], state), {}, Proto::hsrp};
    layer.push({U(p[0]), "hsrp.version", "Version"});
    layer.push({U(p[1]), "hsrp.opcode", "Opcode"});
    layer.push({U(p[2]), "hsrp.state", "State"});
    layer.push(Field::text("hsrp.state.name", "State name", state));
    layer.push({U(p[3]), "hsrp.hellotime", "Hello time"});
    layer.push({U(p[4]), "hsrp.holdtime", "Hold time"});
    layer.push({U(p[5]), "hsrp.priority", "Priority"});
    layer.push({U(p[6]), "hsrp.group", "Group"});
    // The address fills bytes 16 to 19, so a payload of 16 to 19 bytes keeps its other fields and
    // merely lacks this one.
    if (p.size() >= 20) layer.push({ipv4_at(p, 16), "hsrp.virt_ip", "Virtual IP"});
    ctx.push_layer(std::move(layer));
    ctx.set_info(fmt::format("HSRP  group {}  {}  priority {}", p[6], state, p[5]));
}

// Reads a BER length at pos and leaves pos on the first content byte. Below 0x80 the byte is the
// length itself; otherwise its low bits count the big-endian bytes that follow. For 82 01 2C, n is
// 2, v becomes 1 and then 1 * 256 + 44 = 300, and pos moves by three. The result is not compared
// with the data left, so callers must do that before using it. On failure pos may already have
// moved past the first byte.
std::optional<std::uint64_t> ber_len(ByteSpan m, std::size_t& pos) {
    if (pos >= m.size()) return std::nullopt;
    const std::uint8_t first = m[pos++];
    if (first < 0x80) return first;
    // 0x80 is BER's indefinite form, which carries no length, and more than four length bytes are
    // refused, so v cannot overflow.
    if (first < 0x81 || first > 0x84) return std::nullopt;
    const std::size_t n = first - 0x80u;
    // pos is at most m.size() here, so the subtraction cannot wrap.
    if (n > m.size() - pos) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | m[pos + i];
    pos += n;
    return v;
}

// Walks the start of the message in order: outer sequence, version integer, community string, PDU
// tag. For 30 26 02 01 00 04 06, six community bytes and A0, pos goes from 1 to 2 after the outer
// length, 4 at the version byte, 5 at the community tag, 7 at its content and 13 at A0,
// "GetRequest". A failure up to the version returns with no layer at all.
void dissect_snmp(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::snmp);
    if (!ctx.detail || p.size() < 2 || p[0] != 0x30) return;
    std::size_t pos = 1;
    // Tests only that the outer length is well formed; its value is dropped, so a message cut
    // short by the capture is still decoded as far as it goes.
    if (!ber_len(p, pos) || pos >= p.size()) return;
    if (p[pos] != 0x02 || pos + 1 >= p.size()) return;
    ++pos;
    const auto int_len = ber_len(p, pos);
    // At least one byte is needed because the sign is taken from p[pos], and eight is the most
    // that fits in version.
    if (!int_len || *int_len < 1 || *int_len > 8 || *int_len > p.size() - pos) return;
    // BER integers are signed, so a set top bit starts the value as all ones. A single FF then
    // stays all ones and is named "unknown" instead of passing for 255.
    std::uint64_t version = (p[pos] & 0x80) ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < *int_len; ++i) version = (version << 8) | p[pos + i];
    pos += *int_len;

    const std::string_view version_name = version == 0   ? "v1"
                                          : version == 1 ? "v2c"
                                          : version == 3 ? "v3"
                                                         : "unknown";
    // Blanks the unknown case so the summary reads "SNMP GetRequest", while the known ones give
    // "SNMPv2c GetRequest".
    const std::string_view version_word = version_name == "unknown" ? "" : version_name;
    Layer layer{"SNMP", {}, Proto::snmp};
    layer.push({U(version), "snmp.version", "Version"});
    layer.push(Field::text("snmp.version.name", "Version name", version_name));
    bool community = false;
    if (pos < p.size()) {
        const std::uint8_t tag = p[pos++];
        if (tag == 0x04) {
            std::size_t after = pos;
            const auto len = ber_len(p, after);
            pos = after;
            // The length comes from the packet, so it must fit in what is left before pos is moved
            // by it; this also makes the narrowing cast below lossless.
            if (len && *len <= p.size() - pos) {
                // The community is a password: its bytes are never read.
                layer.push({FieldValue(std::string("[REDACTED:snmp-community]")), "snmp.community",
                            "Community string"});
                community = true;
                pos += static_cast<std::size_t>(*len);
            }
        }
    }
    std::string_view pdu = "message";
    if (pos < p.size()) {
        const std::uint8_t tag = p[pos];
        pdu = snmp_pdu_name(tag);
        layer.push({U(tag & 0x1F), "snmp.pdu_type", "PDU type"});
        layer.push(Field::text("snmp.pdu.name", "PDU name", pdu));
    }
    ctx.push_layer(std::move(layer));
    ctx.set_info(fmt::format("SNMP{} {}{}", version_word, pdu, community ? " (authenticated)" : ""));
}

// Decodes the 20-byte header, then walks the attributes behind it. Each attribute is a type byte,
// a length byte that counts both of these, and the value. The walk is bounded by the bytes
// present, not by the length field in the header. A malformed attribute ends it, but the fields
// found so far are still pushed.
void dissect_radius(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::radius);
    if (!ctx.detail || p.size() < 20) return;
    const std::string_view code = radius_code_name(p[0]);
    Layer layer{fmt::format("RADIUS {}", code), {}, Proto::radius};
    layer.push({U(p[0]), "radius.code", "Code"});
    layer.push(Field::text("radius.code.name", "Code name", code));
    layer.push({U(p[1]), "radius.id", "Identifier"});
    layer.push({U(be16(p, 2)), "radius.length", "Length"});
    // Kept for the summary. If the attribute repeats, each one adds a field but the last one is
    // named here.
    std::string user;
    std::size_t at = 20;
    // Caps the work and the number of fields one packet can cause.
    for (int seen = 0; seen < 64; ++seen) {
        if (at + 2 > p.size()) break;
        const std::uint8_t type = p[at];
        const std::size_t len = p[at + 1];
        // A length under 2 would make len - 2 wrap and could stop the walk from advancing. With
        // length 7 at offset 20, the value is the 5 bytes from 22 and the next attribute starts at
        // 27.
        if (len < 2 || at + len > p.size()) break;
        const ByteSpan value = p.subspan(at + 2, len - 2);
        switch (type) {
            case 1:
                user = lossy(value);
                layer.push(Field::text("radius.username", "User name", user));
                break;
            case 2:
            case 3:
                // Passwords are never read, only marked.
                layer.push({FieldValue(std::string("[REDACTED:radius-password]")), "radius.password",
                            "Password attribute"});
                break;
            case 4:
                if (len == 6) layer.push({ipv4_at(value, 0), "radius.nas_ip_address", "NAS IP address"});
                break;
            case 18:
                layer.push(Field::text("radius.reply_message", "Reply message", lossy(value)));
                break;
            default:
                break;
        }
        at += len;
    }
    ctx.push_layer(std::move(layer));
    std::string info = fmt::format("RADIUS {}", code);
    if (!user.empty()) info += fmt::format("  user {}", user);
    ctx.set_info(info);
}

// Has no minimum size: an empty payload still yields a layer and a summary. The priority is
// optional; "<13>hello" gives 13 / 8 = facility 1, 13 % 8 = severity 5 "notice", and message
// "hello".
void dissect_syslog(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::syslog);
    if (!ctx.detail) return;
    const std::string text = lossy(p);
    std::optional<unsigned> priority;
    // A view into text, which therefore has to live until the summary is built. Without a closing
    // '>' it stays the whole text.
    std::string_view message = text;
    if (text.starts_with('<')) {
        if (const auto close = text.find('>', 1); close != std::string::npos) {
            std::string_view digits = std::string_view(text).substr(1, close - 1);
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            bool ok = !digits.empty();
            unsigned v = 0;
            for (char c : digits) {
                // Once v passes 65535 the next digit clears ok, so v stops growing well before
                // unsigned could overflow. A value that passes the limit on its final digit is
                // caught by the check after the loop.
                if (c < '0' || c > '9' || v > 65535) ok = false;
                if (ok) v = v * 10 + static_cast<unsigned>(c - '0');
            }
            if (ok && v <= 65535) priority = v;
            // The bracketed prefix is dropped even when its content is not a valid number, so
            // "<x>hi" gives message "hi" and no priority.
            message = std::string_view(text).substr(close + 1);
        }
    }
    Layer layer{"Syslog", {}, Proto::syslog};
    if (priority) {
        layer.push({U(*priority / 8), "syslog.facility", "Facility"});
        layer.push({U(*priority % 8), "syslog.severity", "Severity"});
        layer.push(Field::text("syslog.severity.name", "Severity name", severity_name(*priority % 8)));
    }
    layer.push(Field::long_text("syslog.msg", "Message", message));
    ctx.push_layer(std::move(layer));
    ctx.set_info(priority ? fmt::format("Syslog {} {}", severity_name(*priority % 8), message)
                          : fmt::format("Syslog {}", message));
}

// Reads only the 12-byte header; the body is not decoded, whatever the flag says.
void dissect_tacacs(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::tacacs);
    if (!ctx.detail || p.size() < 12) return;
    const unsigned type = p[1];
    const std::string_view type_name = type == 1   ? "Authentication"
                                       : type == 2 ? "Authorization"
                                       : type == 3 ? "Accounting"
                                                   : "packet";
    // The lowest flag bit says the body was sent in clear, which the summary calls out.
    const bool unencrypted = (p[3] & 1) != 0;
    const std::uint32_t session = be32(p, 4);
    Layer layer{fmt::format("TACACS+ {}", type_name), {}, Proto::tacacs};
    // Both version parts share one byte: 0xC1 gives major 12 and minor 1.
    layer.push({U(p[0] >> 4), "tacplus.majvers", "Major version"});
    layer.push({U(p[0] & 0x0F), "tacplus.minvers", "Minor version"});
    layer.push({U(type), "tacplus.type", "Type"});
    layer.push(Field::text("tacplus.type.name", "Type name", type_name));
    layer.push({U(p[2]), "tacplus.seq_no", "Sequence number"});
    layer.push({U(session), "tacplus.session_id", "Session id"});
    layer.push({U(be32(p, 8)), "tacplus.length", "Body length"});
    layer.push({unencrypted, "tacplus.flags.unencrypted", "Body is unencrypted"});
    ctx.push_layer(std::move(layer));
    ctx.set_info(fmt::format("TACACS+ {}  session {}{}", type_name, session,
                             unencrypted ? "  (body UNENCRYPTED on the wire)" : ""));
}

}  // namespace corvane::pcap::app
