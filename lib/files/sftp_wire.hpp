#pragma once

// The SFTP version 3 wire format: packet types, attribute flags, the sizes
// the client keeps to, and the reading of replies. Shared by the client's
// request code and its read and write pipelines; not for use outside them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ssh_wire.hpp"
#include "files/sftp_client.hpp"

namespace corvane::files::sftp::wire {

enum : std::uint8_t {
    fxp_init = 1,
    fxp_version = 2,
    fxp_open = 3,
    fxp_close = 4,
    fxp_read = 5,
    fxp_write = 6,
    fxp_lstat = 7,
    fxp_setstat = 9,
    fxp_fsetstat = 10,
    fxp_opendir = 11,
    fxp_readdir = 12,
    fxp_remove = 13,
    fxp_mkdir = 14,
    fxp_rmdir = 15,
    fxp_realpath = 16,
    fxp_stat = 17,
    fxp_rename = 18,
    fxp_status = 101,
    fxp_handle = 102,
    fxp_data = 103,
    fxp_name = 104,
    fxp_attrs = 105,
    fxp_extended = 200,
    fxp_extended_reply = 201,
};

inline constexpr std::uint32_t attr_size = 0x1;
inline constexpr std::uint32_t attr_uidgid = 0x2;
inline constexpr std::uint32_t attr_permissions = 0x4;
inline constexpr std::uint32_t attr_acmodtime = 0x8;
inline constexpr std::uint32_t attr_extended = 0x80000000u;

// Handles are at most 256 bytes in version 3.
inline constexpr std::size_t max_handle = 256;
// Room for the fields around the data of a READ reply and a WRITE request.
inline constexpr std::uint32_t read_overhead = 64;
inline constexpr std::uint32_t write_overhead = 64 + max_handle;
inline constexpr std::uint32_t smallest_packet = 1024;
// The input of an incoming packet: the largest we accept plus its header.
inline constexpr std::uint32_t inbound_slack = 1024;
inline constexpr std::size_t stream_read_size = 262144;
// Packets the writer joins into one write of the stream.
inline constexpr std::size_t writer_batch_bytes = 1u << 20;

using core::ssh_wire::get_u32;
using core::ssh_wire::put_string;
using core::ssh_wire::put_u32;
using core::ssh_wire::put_u64;

// Reads the fields of one packet; every read past its end fails the parse.
class WireReader : public core::ssh_wire::Reader {
public:
    using Reader::Reader;

    std::optional<Attrs> attrs();
};

SftpError malformed();

// Not a packet type: the wait was cancelled.
inline constexpr std::uint8_t cancelled_marker = 0;

// A reply: its type and what follows the request id; for DATA only the
// data, taken out of its string on arrival so the bytes are copied once.
struct Reply {
    std::uint8_t type = 0;
    std::string body;
    // A DATA packet whose string runs past its end.
    bool malformed_data = false;
};

// One packet: its length, type and request id before the body.
std::string frame(std::uint8_t type, std::uint32_t id, std::string_view body);

std::expected<void, SftpError> expect_status(const Reply& reply);

// A failure status when the reply is one, else the unexpected-packet error.
SftpError not_expected(const Reply& reply);

// A READDIR reply's names; nothing at the end of the folder.
std::expected<std::optional<std::vector<Name>>, SftpError> names_of_reply(const Reply& reply);

}  // namespace corvane::files::sftp::wire
