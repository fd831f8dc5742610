#include "files/types.hpp"

namespace corvane::files {

sftp::Config SftpLimits::client_config() const {
    sftp::Config c;
    c.request_timeout = std::chrono::seconds(request_timeout_secs);
    c.max_packet_bytes = max_packet_bytes;
    c.max_writes_in_flight = static_cast<std::size_t>(max_writes_in_flight);
    c.max_reads_in_flight = static_cast<std::size_t>(max_reads_in_flight);
    return c;
}

std::string_view to_string(EntryKind kind) {
    switch (kind) {
        case EntryKind::file:
            return "file";
        case EntryKind::dir:
            return "dir";
        case EntryKind::symlink:
            return "symlink";
        case EntryKind::other:
            return "other";
    }
    return "other";
}

namespace {

template <typename T>
Json json_or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json to_json(const FileEntry& entry) {
    Json j = Json::object();
    j["name"] = entry.name;
    j["kind"] = std::string(to_string(entry.kind));
    j["size"] = json_or_null(entry.size);
    j["mtime"] = json_or_null(entry.mtime);
    j["perms"] = json_or_null(entry.perms);
    j["symlink_target"] = json_or_null(entry.symlink_target);
    return j;
}

Json to_json(const DirListing& listing) {
    Json j = Json::object();
    j["path"] = listing.path;
    j["parent"] = json_or_null(listing.parent);
    Json entries = Json::array();
    for (const auto& e : listing.entries) entries.push_back(to_json(e));
    j["entries"] = std::move(entries);
    j["truncated"] = listing.truncated;
    return j;
}

EntryKind kind_of_mode(std::optional<std::uint32_t> mode) {
    if (!mode) return EntryKind::other;
    switch (*mode & 0170000) {
        case 0040000:
            return EntryKind::dir;
        case 0100000:
            return EntryKind::file;
        case 0120000:
            return EntryKind::symlink;
        default:
            return EntryKind::other;
    }
}

std::string perms_of_mode(std::optional<std::uint32_t> mode) {
    std::string out(9, '-');
    if (!mode) return out;
    static constexpr char letters[] = {'r', 'w', 'x'};
    for (int i = 0; i < 9; ++i)
        if (*mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = letters[i % 3];
    return out;
}

}  // namespace corvane::files
