/*
 * Decodes one DNS or mDNS message into a layer and an info line. A single cursor starts after the
 * twelve-byte header and walks the questions, then the answers, so the questions must be passed
 * before an answer can be read. Names go through read_name, which follows compression pointers
 * back into the whole message. Authority and additional records are only counted, from the header.
 */
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "pcap/dissect/app.hpp"
#include "pcap/sanitize.hpp"

namespace corvane::pcap::app::dns {

namespace {

// Unlisted types share the name "TYPE"; the number itself is kept in the dns.qry.type field.
std::string_view type_name(std::uint16_t type) {
    switch (type) {
        case 1:
            return "A";
        case 2:
            return "NS";
        case 5:
            return "CNAME";
        case 6:
            return "SOA";
        case 12:
            return "PTR";
        case 15:
            return "MX";
        case 16:
            return "TXT";
        case 28:
            return "AAAA";
        case 33:
            return "SRV";
        case 35:
            return "NAPTR";
        case 43:
            return "DS";
        case 46:
            return "RRSIG";
        case 48:
            return "DNSKEY";
        case 65:
            return "HTTPS";
        case 99:
            return "SPF";
        case 251:
            return "IXFR";
        case 252:
            return "AXFR";
        case 255:
            return "ANY";
        default:
            return "TYPE";
    }
}

std::string_view rcode_name(unsigned rcode) {
    switch (rcode) {
        case 0:
            return "No error";
        case 1:
            return "Format error";
        case 2:
            return "Server failure";
        case 3:
            return "No such name";
        case 4:
            return "Not implemented";
        case 5:
            return "Refused";
        case 6:
            return "Name exists when it should not";
        case 9:
            return "Not authoritative";
        case 10:
            return "Name not in zone";
        default:
            return "Unknown";
    }
}

// Pointers can form a loop, so the 17th one in a name ends it with the text read so far.
constexpr int max_jumps = 16;
// Bounds the work per section, whatever count the header claims.
constexpr int max_entries = 32;

}  // namespace

// Answers nullopt only when the bytes run out. A pointer past the message, a reserved label type
// or an overlong name ends the name early and returns the text so far. The root name gives an
// empty string, so callers must tell that apart from nullopt.
std::optional<std::string> read_name(ByteSpan message, Cursor& cursor) {
    if (cursor.pos >= cursor.bytes.size()) return std::nullopt;
    std::string text;
    int jumps = 0;
    // Labels are read from the cursor's own bytes until a pointer switches the window to the
    // message, because pointer offsets count from the start of the message.
    ByteSpan window = cursor.bytes;
    std::size_t pos = cursor.pos;
    bool jumped = false;
    for (;;) {
        if (pos >= window.size()) return std::nullopt;
        const std::uint8_t len = window[pos];
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= window.size()) return std::nullopt;
            // The low 14 bits are the offset: C0 0C gives 12, the first byte after the header.
            const std::size_t offset = (std::size_t{len & 0x3Fu} << 8) | window[pos + 1];
            // Only the first pointer moves the cursor, since the record goes on right after its
            // two bytes wherever the name itself leads.
            if (!jumped) cursor.pos = pos + 2;
            jumped = true;
            if (++jumps > max_jumps) return text;
            if (offset >= message.size()) return text;
            window = message.subspan(offset);
            pos = 0;
            continue;
        }
        // The prefixes 01 and 10 are not plain labels, so the byte cannot be taken as a length.
        if ((len & 0xC0) != 0) {
            if (!jumped) cursor.pos = pos + 1;
            return text;
        }
        if (len == 0) {
            if (!jumped) cursor.pos = pos + 1;
            return text;
        }
        if (pos + 1 + len > window.size()) return std::nullopt;
        const ByteSpan label = window.subspan(pos + 1, len);
        pos += 1 + len;
        if (!jumped) cursor.pos = pos;
        // Three 63-byte labels make 191 characters; a fourth gives 254 here and is kept, and with
        // its dot the text reaches 255. Any further label becomes an ellipsis.
        if (text.size() + len >= 255) {
            text += "\u2026";
            return text;
        }
        if (!text.empty()) text += '.';
        text += core::utf8_lossy(as_chars(label));
    }
}

void dissect(Ctx& ctx, ByteSpan m, Proto proto) {
    ctx.mark(proto);
    // The protocol is marked first, so a message too short for its header still counts as DNS in
    // the summary.
    if (m.size() < 12 || !ctx.detail) return;
    const std::uint16_t id = be16(m, 0);
    const std::uint16_t flags = be16(m, 2);
    const std::uint16_t qdcount = be16(m, 4);
    const std::uint16_t ancount = be16(m, 6);
    const bool response = (flags & 0x8000) != 0;
    const unsigned rcode = flags & 0x0F;

    Cursor cursor{m, 12};
    std::string qname;
    std::uint16_t qtype = 0;
    // Only the first question is shown, but the others must be walked to bring the cursor to the
    // answers.
    for (int i = 0; i < std::min<int>(qdcount, max_entries); ++i) {
        auto name = read_name(m, cursor);
        // Four bytes of type and class follow the name.
        if (!name || cursor.pos + 4 > m.size()) break;
        if (i == 0) {
            qname = std::move(*name);
            qtype = be16(m, cursor.pos);
        }
        cursor.pos += 4;
    }

    std::vector<std::string> answers;
    for (int i = 0; i < std::min<int>(ancount, max_entries); ++i) {
        if (!read_name(m, cursor)) break;
        // After the name come type (2), class (2), TTL (4) and data length (2), which puts the
        // length at +8 and the data at +10.
        if (cursor.pos + 10 > m.size()) break;
        const std::uint16_t type = be16(m, cursor.pos);
        const std::size_t rdlen = be16(m, cursor.pos + 8);
        const std::size_t start = cursor.pos + 10;
        if (start + rdlen > m.size()) break;
        // The cursor moves on by the stated length before the data is decoded, so a type that is
        // not handled or a bad inner name cannot misplace the next record.
        cursor.pos = start + rdlen;
        const ByteSpan data = m.subspan(start, rdlen);
        // The formatter gets a bare pointer, so the length has to be checked here.
        if (type == 1 && rdlen == 4) {
            answers.push_back("A " + format_ipv4(data.data()));
        } else if (type == 28 && rdlen == 16) {
            answers.push_back("AAAA " + format_ipv6(data.data()));
        } else if (type == 5 || type == 12) {
            // Plain labels stay within this record's data, while pointers may still reach the
            // whole message.
            Cursor inner{data, 0};
            if (auto target = read_name(m, inner))
                answers.push_back((type == 5 ? "CNAME " : "PTR ") + *target);
        }
    }

    const std::string_view tname = type_name(qtype);
    // The name comes from the packet: the label is cleaned like every packet text.
    Layer layer{
        fmt::format("{}{} {}", response ? "DNS response  " : "DNS query  ", tname, field(qname)), {}, proto};
    layer.push({U(id), "dns.id", "Transaction ID"});
    layer.push({response, "dns.flags.response", "Is a response"});
    // The opcode is bits 11 to 14: flags 0x2800 give 5.
    layer.push({U((flags >> 11) & 0x0F), "dns.flags.opcode", "Opcode"});
    layer.push({(flags & 0x0200) != 0, "dns.flags.truncated", "Truncated"});
    layer.push({(flags & 0x0400) != 0, "dns.flags.authoritative", "Authoritative"});
    layer.push({(flags & 0x0100) != 0, "dns.flags.recdesired", "Recursion desired"});
    layer.push({U(rcode), "dns.rcode", "Response code"});
    layer.push(Field::text("dns.rcode.name", "Response code name", rcode_name(rcode)));
    // These counts are the header's claims and can exceed the number of records walked.
    layer.push({U(qdcount), "dns.count.queries", "Questions"});
    layer.push({U(ancount), "dns.count.answers", "Answer RRs"});
    layer.push({U(be16(m, 8)), "dns.count.auth_rr", "Authority RRs"});
    layer.push({U(be16(m, 10)), "dns.count.add_rr", "Additional RRs"});
    if (!qname.empty()) {
        layer.push(Field::text("dns.qry.name", "Query name", qname));
        layer.push({U(qtype), "dns.qry.type", "Query type"});
        layer.push(Field::text("dns.qry.type.name", "Query type name", tname));
    }
    // This is the first A, AAAA, CNAME or PTR record decoded, not necessarily the first in the
    // message.
    if (!answers.empty()) layer.push(Field::text("dns.resp.first", "First answer", answers.front()));
    ctx.push_layer(std::move(layer));

    std::string info =
        fmt::format("Standard {} 0x{:04x} {} {}", response ? "response" : "query", id, tname, qname);
    if (response) {
        // An error code takes the place of the answers in the info line.
        if (rcode != 0) {
            info += "  ";
            info += rcode_name(rcode);
        } else if (!answers.empty()) {
            info += " ";
            for (const auto& a : answers) info += " " + a;
        }
    }
    ctx.set_info(info);
}

}  // namespace corvane::pcap::app::dns
