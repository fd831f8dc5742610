/*
 * Decodes the first TLS record of a payload, and within it the first alert or handshake message,
 * into fields and a summary. dissect clips the record body to the bytes present and hands a Client
 * Hello or Server Hello to a parser that pulls out the server name or the chosen cipher suite.
 * Those parsers step through the variable-length parts with Reader and return nullopt when data
 * runs out, in which case the plain handshake name remains the summary.
 */
#include <fmt/format.h>

#include "pcap/dissect/app.hpp"

namespace corvane::pcap::app::tls {

namespace {

std::string_view content_type_name(std::uint8_t type) {
    switch (type) {
        case 20:
            return "Change Cipher Spec";
        case 21:
            return "Alert";
        case 22:
            return "Handshake";
        case 23:
            return "Application Data";
        default:
            return "Record";
    }
}

std::string_view version_name(std::uint16_t version) {
    switch (version) {
        case 0x0300:
            return "SSL 3.0";
        case 0x0301:
            return "TLS 1.0";
        case 0x0302:
            return "TLS 1.1";
        case 0x0303:
            return "TLS 1.2";
        case 0x0304:
            return "TLS 1.3";
        default:
            return "Unknown";
    }
}

std::string_view handshake_name(std::uint8_t type) {
    switch (type) {
        case 1:
            return "Client Hello";
        case 2:
            return "Server Hello";
        case 4:
            return "New Session Ticket";
        case 8:
            return "Encrypted Extensions";
        case 11:
            return "Certificate";
        case 12:
            return "Server Key Exchange";
        case 13:
            return "Certificate Request";
        case 14:
            return "Server Hello Done";
        case 15:
            return "Certificate Verify";
        case 16:
            return "Client Key Exchange";
        case 20:
            return "Finished";
        default:
            return "Handshake";
    }
}

// Reads that give up past the end of the body.
struct Reader {
    // Invariant: pos never exceeds b.size(), and a failed call leaves pos where it was.
    ByteSpan b;
    std::size_t pos = 0;
    bool skip(std::size_t n) {
        // Compares with the bytes left instead of adding n to pos, so a large n cannot overflow
        // the sum.
        if (n > b.size() - pos) return false;
        pos += n;
        return true;
    }
    std::optional<std::size_t> u8() {
        if (pos + 1 > b.size()) return std::nullopt;
        return b[pos++];
    }
    std::optional<std::size_t> u16() {
        if (pos + 2 > b.size()) return std::nullopt;
        const std::size_t v = be16(b, pos);
        pos += 2;
        return v;
    }
};

}  // namespace

std::string_view alert_name(std::uint8_t code) {
    switch (code) {
        case 0:
            return "close_notify";
        case 10:
            return "unexpected_message";
        case 20:
            return "bad_record_mac";
        case 40:
            return "handshake_failure";
        case 42:
            return "bad_certificate";
        case 43:
            return "unsupported_certificate";
        case 44:
            return "certificate_revoked";
        case 45:
            return "certificate_expired";
        case 46:
            return "certificate_unknown";
        case 47:
            return "illegal_parameter";
        case 48:
            return "unknown_ca";
        case 49:
            return "access_denied";
        case 50:
            return "decode_error";
        case 51:
            return "decrypt_error";
        case 70:
            return "protocol_version";
        case 71:
            return "insufficient_security";
        case 80:
            return "internal_error";
        case 90:
            return "user_canceled";
        case 112:
            return "unrecognized_name";
        case 116:
            return "certificate_required";
        case 120:
            return "no_application_protocol";
        default:
            return "unknown";
    }
}

// Finds the host name in a Client Hello by stepping over session id, cipher suites and compression
// methods, each preceded by its own length, to reach the extensions. Returns nullopt if the
// extension is absent or its name is cut off; a partial name is never returned.
std::optional<std::string> client_hello_sni(ByteSpan body) {
    Reader r{body};
    // Two bytes of version and 32 of random come before the first variable part.
    if (!r.skip(34)) return std::nullopt;
    auto sid = r.u8();
    if (!sid || !r.skip(*sid)) return std::nullopt;
    auto suites = r.u16();
    if (!suites || !r.skip(*suites)) return std::nullopt;
    auto comp = r.u8();
    if (!comp || !r.skip(*comp)) return std::nullopt;
    auto ext_len = r.u16();
    if (!ext_len) return std::nullopt;
    // The stated length is clipped, so a hello cut short by the capture can still give its name if
    // that extension arrived whole. Three bytes or fewer cannot hold an extension header.
    const std::size_t block = std::min(*ext_len, body.size() - r.pos);
    if (block <= 3) return std::nullopt;
    ByteSpan ext = body.subspan(r.pos, block);
    std::size_t at = 0;
    // at stays within ext because len is clipped to what follows the header, so the subtraction
    // cannot wrap.
    while (ext.size() - at >= 4) {
        const std::uint16_t type = be16(ext, at);
        const std::size_t len = std::min<std::size_t>(be16(ext, at + 2), ext.size() - at - 4);
        const ByteSpan data = ext.subspan(at + 4, len);
        at += 4 + len;
        // Extension type 0 is server_name.
        if (type != 0) continue;
        // The data holds a two-byte list length, a name type, a two-byte name length and the name.
        // For "example.com" name_len is 11, so 11 + 5 = 16 bytes are needed.
        if (data.size() < 5) return std::nullopt;
        const std::size_t name_len = be16(data, 3);
        if (name_len + 5 > data.size()) return std::nullopt;
        // Name type 0 is a host name; with another type the search goes on to the next extension.
        if (data[2] != 0) continue;
        return lossy(data.subspan(5, name_len));
    }
    return std::nullopt;
}

// Skips the same version, random and session id as the Client Hello parser, but here a single
// suite follows with no length in front of it.
std::optional<std::uint16_t> server_hello_cipher(ByteSpan body) {
    Reader r{body};
    if (!r.skip(34)) return std::nullopt;
    auto sid = r.u8();
    if (!sid || !r.skip(*sid)) return std::nullopt;
    auto suite = r.u16();
    if (!suite) return std::nullopt;
    return static_cast<std::uint16_t>(*suite);
}

void dissect(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::tls);
    if (p.empty() || !ctx.detail || p.size() < 5) return;
    const std::uint8_t type = p[0];
    const std::uint16_t version = be16(p, 1);
    const std::uint16_t record_len = be16(p, 3);
    const std::string_view type_name = content_type_name(type);
    Layer layer{fmt::format("TLS {}", type_name), {}, Proto::tls};
    std::string info = layer.label;
    layer.push({U(type), "tls.record.content_type", "Content type"});
    layer.push({U(version), "tls.record.version", "Record version"});
    // This is the record layer's version, not the negotiated one: TLS 1.3 records carry 0x0303 and
    // so show as TLS 1.2.
    layer.push(Field::text("tls.record.version.name", "Record version name", version_name(version)));
    layer.push({U(record_len), "tls.record.length", "Record length"});
    // Starts after the five-byte record header. It stops at the record's end so that bytes of a
    // following record are not taken as part of this one.
    const ByteSpan body = p.subspan(5, std::min<std::size_t>(p.size() - 5, record_len));
    if (type == 21 && body.size() >= 2) {
        const std::string_view name = alert_name(body[1]);
        layer.push({U(body[0]), "tls.alert.level", "Alert level"});
        layer.push({U(body[1]), "tls.alert.description", "Alert description"});
        layer.push(Field::text("tls.alert.description.name", "Alert description name", name));
        info = fmt::format("Alert ({}: {})", body[0] == 2 ? "Fatal" : "Warning", name);
    } else if (type == 22 && body.size() >= 4) {
        const std::uint8_t hs = body[0];
        // The handshake length is three bytes, big-endian: 00 01 FC is 1 * 256 + 252 = 508. It is
        // clipped below because the message may continue in data not present here.
        const std::size_t hs_len = (std::size_t{body[1]} << 16) | (std::size_t{body[2]} << 8) | body[3];
        const ByteSpan hs_body = body.subspan(4, std::min(hs_len, body.size() - 4));
        layer.push({U(hs), "tls.handshake.type", "Handshake type"});
        layer.push(Field::text("tls.handshake.type.name", "Handshake type name", handshake_name(hs)));
        // Default summary, replaced only when a Client Hello yields a server name.
        info = handshake_name(hs);
        if (hs == 1) {
            if (auto sni = client_hello_sni(hs_body)) {
                layer.push(Field::text("tls.handshake.extensions_server_name", "Server name (SNI)", *sni));
                info = fmt::format("Client Hello (SNI={})", *sni);
            }
        } else if (hs == 2) {
            if (auto suite = server_hello_cipher(hs_body))
                layer.push({U(*suite), "tls.handshake.ciphersuite", "Cipher suite"});
        }
    }
    ctx.push_layer(std::move(layer));
    ctx.set_info(info);
}

}  // namespace corvane::pcap::app::tls
