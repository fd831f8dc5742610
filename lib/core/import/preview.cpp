/*
 * Turns an import's bytes into a preview in which each connection becomes a row with a proposed
 * id, an identity key and, where the inventory's check fails, a refusal text. CSV rows come
 * straight from the reader and other sources from a parsed list, but both pass through the same
 * add step, so the row and text limits hold for either. Going over a limit fails the whole import
 * instead of returning a shortened preview. Collisions are marked later on the finished rows, and
 * the JSON tree is made from the text writer's output.
 */
#include "core/import/preview.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/inventory/mutator.hpp"
#include "core/json_text.hpp"
#include "core/memory.hpp"
#include "core/one_line.hpp"
#include "core/utf8.hpp"

namespace corvane::core::import {

IdProposer::IdProposer() {
    // The slot count must stay a power of two, because probes wrap with `& (size - 1)`; starting
    // at 16 and only doubling keeps it so.
    rehash(16);
}

void IdProposer::reserve(std::size_t ids) {
    m_entries.reserve(ids);
    advise_huge_pages(m_entries.data(), m_entries.capacity() * sizeof(Entry));
    m_bytes.reserve(ids * 12);
    advise_huge_pages(m_bytes.data(), m_bytes.capacity());
    // Doubles from the present size until the ids fill at most half: 100 ids take 16 slots up to
    // 256, since 128 is below 200.
    std::size_t slots = m_slots.size();
    while (slots < ids * 2) slots *= 2;
    if (slots != m_slots.size()) rehash(slots);
}

// Linear probing: the walk ends at the id or at the first free slot. Ids are never removed, so a
// free slot proves absence, and insert's half-full limit guarantees there is one to stop at.
bool IdProposer::contains(std::string_view id, std::size_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    const auto short_hash = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = m_slots[i];
        if (slot == 0) return false;
        const Entry& e = m_entries[slot - 1];
        // The stored 32 bits rule out most other ids without reading m_bytes; equal hashes still
        // need the text compared.
        if (e.hash == short_hash && std::string_view(m_bytes).substr(e.offset, e.size) == id) return true;
    }
}

// The caller must have found the id absent, as no duplicate check is made here. The hash must be
// StringHash of the same id, because rehash computes it again from the text. With 16 slots the
// ninth id makes 18 > 16 and doubles the table first.
void IdProposer::insert(std::string_view id, std::size_t hash) {
    // At most half full, so that a probe meets a free slot soon.
    if ((m_entries.size() + 1) * 2 > m_slots.size()) rehash(m_slots.size() * 2);
    // The entry's offset is the length of m_bytes before the append, so this must come before it.
    m_entries.push_back(
        Entry{m_bytes.size(), static_cast<std::uint32_t>(id.size()), static_cast<std::uint32_t>(hash)});
    m_bytes.append(id);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = hash & mask;
    while (m_slots[i] != 0) i = (i + 1) & mask;
    // After the push, size() is the new entry's index plus one: the first id stores 1, leaving 0
    // to mean free.
    m_slots[i] = static_cast<std::uint32_t>(m_entries.size());
}

void IdProposer::rehash(std::size_t slots) {
    // Old slot values are dropped before the reserve, so growing copies nothing; the table is
    // rebuilt from m_entries alone.
    m_slots.clear();
    m_slots.reserve(slots);
    advise_huge_pages(m_slots.data(), slots * sizeof(std::uint32_t));
    m_slots.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t n = 0; n < m_entries.size(); ++n) {
        const Entry& e = m_entries[n];
        // The full hash is computed afresh because an entry keeps only 32 bits of it, and the
        // start slot must match the one contains will probe from.
        std::size_t i = StringHash{}(std::string_view(m_bytes).substr(e.offset, e.size)) & mask;
        while (m_slots[i] != 0) i = (i + 1) & mask;
        m_slots[i] = static_cast<std::uint32_t>(n + 1);
    }
}

// Three connections with base "sw" get "sw", "sw-2" and "sw-3". If another connection's own name
// had already taken "sw-2", the second would move on to "sw-3".
std::string IdProposer::propose(std::string_view name, std::string_view host) {
    const std::string base = sanitize_id(name, host);
    std::string id = base;
    std::size_t hash = StringHash{}(id);
    if (contains(id, hash)) {
        // try_emplace leaves an existing counter alone, so 2 applies only to a base's first clash;
        // n is a reference, and n++ moves the stored counter on.
        auto& n = m_next_suffix.try_emplace(base, 2).first->second;
        do {
            id = fmt::format("{}-{}", base, n++);
            hash = StringHash{}(id);
        } while (contains(id, hash));
    }
    insert(id, hash);
    return id;
}

std::vector<std::string> propose_ids(const std::vector<ImportedConnection>& connections) {
    std::vector<std::string> ids;
    ids.reserve(connections.size());
    IdProposer proposer;
    proposer.reserve(connections.size());
    for (const auto& c : connections) ids.push_back(proposer.propose(c.name, c.host));
    return ids;
}

// The device's check comes first, so its message is the one reported when the user is unacceptable
// too.
std::optional<std::string> refusal_of(const inventory::Device& device,
                                      const std::optional<std::string>& user) {
    if (auto checked = inventory::mutator::check_device_fields(device); !checked)
        return checked.error().message();
    // The login lands in an auth profile, whose user is one line as well.
    if (user)
        if (auto c = first_line_breaking_character(*user))
            return inventory::InventoryError::unsafe_text(
                       fmt::format("user of device '{}'", escape_line_breaking(device.id)), *user, *c)
                .message();
    return std::nullopt;
}

namespace {

// Reads the finished row, not the connection, whose strings have been moved into it by then.
// Device fields not set here keep their defaults.
std::optional<std::string> row_refusal(const ImportPreviewRow& row) {
    inventory::Device device;
    device.id = row.id;
    device.host = row.host;
    device.port = row.port;
    device.vendor = inventory::Vendor::from_tag(row.vendor);
    device.group = row.group;
    device.jump_via = row.jump_host;
    return refusal_of(device, row.username);
}

}  // namespace

std::expected<ImportPreview, ImportError> build_preview(ImportSource source, std::string_view bytes) {
    // Valid UTF-8, the usual file, is read where it lies.
    std::string decoded;
    std::string_view text = bytes;
    // text then points into decoded, which must therefore live as long as the reading does.
    if (utf8_valid_up_to(bytes) != bytes.size()) text = decoded = decode_import_bytes(bytes);

    // One connection at a time into its row: a large table is never held twice.
    ImportPreview preview;
    IdentityAnalysis identities;
    IdProposer ids;
    // The count may be only an estimate, so it is capped before it sizes memory; rows beyond the
    // reservation still fit by normal growth.
    const auto reserve = [&](std::size_t rows) {
        rows = std::min(rows, max_preview_rows);
        preview.rows.reserve(rows);
        advise_huge_pages(preview.rows.data(), rows * sizeof(ImportPreviewRow));
        ids.reserve(rows);
    };
    bool too_many = false;
    // The texts of the rows so far: a row that quotes a field back in its
    // refusal, escaped, would otherwise make a reply many times the file.
    std::uint64_t text_bytes = 0;
    bool too_large = false;
    // Returns false to ask for no more rows and leaves the reason in a flag, since the caller gets
    // only a bool. The row that reaches max_preview_rows is still taken; the next one sets
    // too_many.
    const auto add = [&](ImportedConnection&& c) {
        if (preview.rows.size() >= max_preview_rows) {
            too_many = true;
            return false;
        }
        const auto size = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
        // Lengths are summed before the moves below empty the fields.
        text_bytes += c.name.size() + c.host.size() + size(c.username) + size(c.vendor) + size(c.group) +
                      size(c.jump_host) + size(c.key_path) + size(c.credential);
        if (text_bytes > inventory::max_file_size) {
            too_large = true;
            return false;
        }
        // The key and the identity analysis read the connection whole, so both must come before
        // its fields are moved into the row.
        std::string key = identity_key(c);
        identities.add(c, key);
        std::string id = ids.propose(c.name, c.host);
        // Values are matched to ImportPreviewRow's fields by position: reordering that struct
        // means reordering this call. The last two are collides and refused.
        auto& row = preview.rows.emplace_back(std::move(id), std::move(c.host), c.port, std::move(c.username),
                                              c.vendor ? std::move(*c.vendor) : std::string("unknown"),
                                              std::move(c.group), std::move(c.jump_host), std::move(key),
                                              false, std::nullopt);
        row.refused = row_refusal(row);
        return true;
    };
    if (source == ImportSource::csv) {
        reserve(record_estimate(text));
        auto warnings = read_csv(text, add);
        if (!warnings) return std::unexpected(std::move(warnings.error()));
        preview.warnings = std::move(*warnings);
    } else {
        // The ssh_config reader stops once it holds more than max_preview_rows connections, which
        // is just enough for add to meet one row too many and report it.
        auto parsed = source == ImportSource::ssh_config
                          ? ImportResult(parse_ssh_config(text, max_preview_rows))
                          : parse(source, text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        reserve(parsed->connections.size());
        for (auto& c : parsed->connections)
            if (!add(std::move(c))) break;
        preview.warnings = std::move(parsed->warnings);
    }
    // Tested only after reading ends, so an error from the reader itself is returned ahead of
    // either limit.
    if (too_many) return std::unexpected(ImportError::too_many(max_preview_rows));
    if (too_large) return std::unexpected(ImportError::too_large(inventory::max_file_size));
    for (auto& identity : std::move(identities).take()) {
        preview.identities.push_back(ImportIdentityMeta{
            std::move(identity.key), std::move(identity.login), identity.count,
            std::string(auth_label(identity.auth)), std::string(backend_tag(identity.suggested)),
            identity.key_path ? std::optional<std::string>(path_text(*identity.key_path)) : std::nullopt});
    }
    return preview;
}

// Sets every row's flag anew, so a second call with another `exists` leaves nothing of the first.
void mark_collisions(ImportPreview& preview, const std::function<bool(std::string_view)>& exists) {
    for (auto& row : preview.rows) row.collides = exists(row.id);
}

std::string ImportPreview::json_text() const {
    std::string out;
    // A rough size to spare reallocations; longer rows only make the string grow.
    out.reserve(rows.size() * 160 + identities.size() * 120 + 64);
    // The key text carries its own punctuation: the first field of an object brings the opening
    // brace, later ones a leading comma. Moving a field to the front means changing both literals.
    const auto field = [&out](std::string_view key_and_colon, const auto& value) {
        out += key_and_colon;
        append_json_value(out, value);
    };
    out += R"({"rows":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) out += ',';
        field(R"({"id":)", r.id);
        field(R"(,"host":)", r.host);
        field(R"(,"port":)", r.port);
        field(R"(,"username":)", r.username);
        field(R"(,"vendor":)", r.vendor);
        field(R"(,"group":)", r.group);
        field(R"(,"jump_host":)", r.jump_host);
        field(R"(,"identity_key":)", r.identity_key);
        field(R"(,"collides":)", r.collides);
        field(R"(,"refused":)", r.refused);
        out += '}';
    }
    out += R"(],"identities":[)";
    for (std::size_t i = 0; i < identities.size(); ++i) {
        const auto& m = identities[i];
        if (i) out += ',';
        field(R"({"key":)", m.key);
        field(R"(,"login":)", m.login);
        field(R"(,"count":)", m.count);
        field(R"(,"auth_kind":)", m.auth_kind);
        field(R"(,"suggested_backend":)", m.suggested_backend);
        field(R"(,"key_path":)", m.key_path);
        out += '}';
    }
    out += R"(],"warnings":[)";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, warnings[i]);
    }
    out += "]}";
    return out;
}

void to_json(Json& out, const ImportPreview& preview) {
    // One writer for both forms: the tree is the text read back.
    out = Json::parse(preview.json_text());
}

}  // namespace corvane::core::import
