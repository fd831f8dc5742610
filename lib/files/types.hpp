#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "files/sftp_client.hpp"

namespace corvane::files {

// The fixed limits of a file session's SFTP client.
struct SftpLimits {
    std::uint64_t request_timeout_secs = 60;
    // Larger windows than one request at a time: on a link with any delay the
    // copy speed is the window divided by the round trip.
    std::uint64_t max_writes_in_flight = 64;
    std::uint64_t max_reads_in_flight = 64;
    std::size_t max_list_entries = 20000;
    // Entries one recursive transfer job may walk, and one recursive remote
    // delete; smaller in tests.
    std::size_t max_walk_entries = 100000;
    std::size_t max_delete_entries = 50000;
    std::uint32_t max_packet_bytes = 262144;

    sftp::Config client_config() const;
};

enum class EntryKind : std::uint8_t { file, dir, symlink, other };

std::string_view to_string(EntryKind kind);

struct FileEntry {
    std::string name;
    EntryKind kind = EntryKind::other;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
    std::optional<std::string> perms;
    std::optional<std::string> symlink_target;
};

struct DirListing {
    std::string path;
    std::optional<std::string> parent;
    std::vector<FileEntry> entries;
    bool truncated = false;

    // Byte for byte the compact reply dump of to_json(*this), written without
    // the tree: a folder of many thousand entries is the common slow reply.
    std::string json_text() const;
};

Json to_json(const FileEntry& entry);
Json to_json(const DirListing& listing);
void to_json(Json& out, const DirListing& listing);

// The kind from a mode's file-type bits; nothing is other.
EntryKind kind_of_mode(std::optional<std::uint32_t> mode);
// "rwxr-xr-x" from the low nine bits; nine dashes for nothing.
std::string perms_of_mode(std::optional<std::uint32_t> mode);

}  // namespace corvane::files
