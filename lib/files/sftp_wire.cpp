/*
 * Turns the bytes of SFTP replies into values or an SftpError, and puts the header on outgoing
 * requests. Replies are first told apart by packet type; a status reply then goes through
 * expect_status, which the other checks build on, so a server's refusal keeps its code and text.
 * Fields are read strictly in wire order, and a packet that ends too early becomes the
 * malformed-reply error.
 */
#include "files/sftp_wire.hpp"

#include <fmt/format.h>

namespace corvane::files::sftp {

namespace {

// The code is the index, so the order of the names matters: 3 gives "Permission denied", and 9 or
// more falls back to "Unknown status".
std::string_view status_name(std::uint32_t code) {
    static constexpr std::string_view names[] = {
        "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    return code < std::size(names) ? names[code] : std::string_view("Unknown status");
}

}  // namespace

// Keeps the number beside the text, so callers can test code() against status_eof.
SftpError SftpError::status(std::uint32_t code, std::string server_message) {
    SftpError e(Kind::status, std::move(server_message));
    e.m_code = code;
    return e;
}

std::string SftpError::message() const {
    switch (m_kind) {
        case Kind::status:
            return fmt::format("{}: {}", status_name(m_code), m_text);
        case Kind::timeout:
            return "Timeout";
        case Kind::limit_exceeded:
            return "Limit exceeded: " + m_text;
        case Kind::unexpected_packet:
            return "Unexpected packet";
        case Kind::protocol:
        case Kind::io:
        case Kind::cancelled:
            return m_text;
    }
    return m_text;
}

namespace wire {

// The flags say which fields follow, and their order is fixed, so these blocks must not be
// reordered. Flags of 0x5 mean an 8-byte size and then 4 bytes of permissions. A field without its
// flag keeps its default; a truncated one fails the whole parse.
std::optional<Attrs> WireReader::attrs() {
    auto flags = u32();
    if (!flags) return std::nullopt;
    Attrs a;
    if (*flags & attr_size) {
        auto v = u64();
        if (!v) return std::nullopt;
        a.size = *v;
    }
    if (*flags & attr_uidgid) {
        auto uid = u32();
        auto gid = u32();
        if (!uid || !gid) return std::nullopt;
        a.uid = *uid;
        a.gid = *gid;
    }
    if (*flags & attr_permissions) {
        auto v = u32();
        if (!v) return std::nullopt;
        a.permissions = *v;
    }
    if (*flags & attr_acmodtime) {
        auto at = u32();
        auto mt = u32();
        if (!at || !mt) return std::nullopt;
        a.atime = *at;
        a.mtime = *mt;
    }
    if (*flags & attr_extended) {
        // The pairs are read only to step over them; in a list of names the next entry starts
        // right behind.
        auto count = u32();
        if (!count) return std::nullopt;
        // Each pair takes at least eight bytes, so the count cannot run
        // past the packet without failing here.
        for (std::uint32_t i = 0; i < *count; ++i)
            if (!string() || !string()) return std::nullopt;
    }
    return a;
}

SftpError malformed() {
    return SftpError::protocol("malformed reply");
}

std::string frame(std::uint8_t type, std::uint32_t id, std::string_view body) {
    std::string packet;
    packet.reserve(9 + body.size());
    // The length leaves out its own 4 bytes but counts the type (1) and the id (4): a body of 10
    // bytes gives 15 here and a packet of 19.
    put_u32(packet, static_cast<std::uint32_t>(5 + body.size()));
    packet += static_cast<char>(type);
    put_u32(packet, id);
    packet.append(body);
    return packet;
}

// Only status_ok is success. The end of a file or folder comes back as an error too, and callers
// pick it out by its code.
std::expected<void, SftpError> expect_status(const Reply& reply) {
    if (reply.type != fxp_status) return std::unexpected(SftpError::unexpected_packet());
    WireReader r(reply.body);
    auto code = r.u32();
    if (!code) return std::unexpected(malformed());
    if (*code == status_ok) return {};
    // The message and language tag are missing from some old servers.
    auto text = r.string();
    return std::unexpected(SftpError::status(*code, std::string(text.value_or(""))));
}

SftpError not_expected(const Reply& reply) {
    if (reply.type == fxp_status) {
        auto s = expect_status(reply);
        if (!s) return s.error();
        return SftpError::protocol("a success status where data was expected");
    }
    return SftpError::unexpected_packet();
}

// Three outcomes: a list, an empty optional at the end of the folder, or an error. A reply with a
// count of 0 is an empty list, not the end.
std::expected<std::optional<std::vector<Name>>, SftpError> names_of_reply(const Reply& reply) {
    if (reply.type == fxp_status) {
        auto s = expect_status(reply);
        if (!s && s.error().code() == status_eof) return std::optional<std::vector<Name>>();
        if (!s) return std::unexpected(s.error());
        return std::unexpected(SftpError::protocol("a success status where names were expected"));
    }
    if (reply.type != fxp_name) return std::unexpected(SftpError::unexpected_packet());
    WireReader r(reply.body);
    auto count = r.u32();
    if (!count) return std::unexpected(malformed());
    // Each name takes at least twelve bytes of the (bounded) packet, so the
    // vector grows only with what actually arrived.
    std::vector<Name> names;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto filename = r.string();
        // Not kept, but it has to be read to reach the attributes.
        auto longname = r.string();
        if (!filename || !longname) return std::unexpected(malformed());
        auto attrs = r.attrs();
        if (!attrs) return std::unexpected(malformed());
        names.push_back(Name{std::string(*filename), *attrs});
    }
    return std::optional<std::vector<Name>>(std::move(names));
}

}  // namespace wire

}  // namespace corvane::files::sftp
