/*
 * Turns a file session's listings into JSON and decodes POSIX mode bits. A listing has two writers
 * that have to agree: to_json builds a tree, while json_text appends the same members straight to
 * one string, so a key added to one must be added to the other. The mode helpers accept a missing
 * mode and answer with a neutral value rather than an error.
 */
#include "files/types.hpp"

#include "core/json_text.hpp"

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

// An absent value becomes null rather than a missing key, so that an entry has the same keys
// whatever is known of it.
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

void to_json(Json& out, const DirListing& listing) {
    out = to_json(listing);
}

namespace {

void append_listing_signed(std::string& out, std::int64_t n) {
    if (n < 0) {
        out += '-';
        // Negating in unsigned arithmetic also covers the smallest value: for -5 the cast gives
        // 2^64 - 5, and 0 minus that is 5. A plain -n would overflow for -2^63.
        core::append_json_unsigned(out, 0 - static_cast<std::uint64_t>(n));
    } else {
        core::append_json_unsigned(out, static_cast<std::uint64_t>(n));
    }
}

void append_listing_entry(std::string& out, const FileEntry& e) {
    out += R"({"name":)";
    core::append_json_string(out, e.name);
    out += R"(,"kind":")";
    out += to_string(e.kind);
    out += R"(","size":)";
    core::append_json_value(out, e.size);
    out += R"(,"mtime":)";
    if (e.mtime)
        append_listing_signed(out, *e.mtime);
    else
        out += "null";
    out += R"(,"perms":)";
    core::append_json_value(out, e.perms);
    out += R"(,"symlink_target":)";
    core::append_json_value(out, e.symlink_target);
    out += '}';
}

}  // namespace

std::string DirListing::json_text() const {
    std::string out;
    // An entry's keys and fixed values come to about 100 bytes, plus its name.
    std::size_t names = 0;
    for (const auto& e : entries) names += e.name.size();
    // Only an estimate, to avoid regrowth: 10 entries with 80 bytes of names and a 5-byte path
    // reserve 1120 + 80 + 10 + 64 = 1274 bytes. Longer output still fits, as the string grows.
    out.reserve(entries.size() * 112 + names + path.size() * 2 + 64);
    out += R"({"path":)";
    core::append_json_string(out, path);
    out += R"(,"parent":)";
    core::append_json_value(out, parent);
    out += R"(,"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        append_listing_entry(out, entries[i]);
    }
    out += R"(],"truncated":)";
    out += truncated ? "true" : "false";
    out += '}';
    return out;
}

EntryKind kind_of_mode(std::optional<std::uint32_t> mode) {
    if (!mode) return EntryKind::other;
    // The mask keeps the file-type bits alone: 0100755 becomes 0100000, a file.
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
    // Bit i is 0400 shifted right by i, from owner read to others' execute. For 0755, i = 4 tests
    // 0020, which is clear, so the group's "w" stays a dash.
    for (int i = 0; i < 9; ++i)
        if (*mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = letters[i % 3];
    return out;
}

}  // namespace corvane::files
