/*
 * Turns NetBox device-list pages into device records, compares them with the inventory and writes
 * the outcome as JSON. Page text is checked for depth, decoded and then read entry by entry; the
 * reader carries the page number, the records and the limit mark from page to page, so pages must
 * be fed in order. diff() matches records to inventory devices by NetBox id and sorts them into
 * new, changed, unchanged and skipped, then lists linked devices that were not fetched as stale.
 * unique_candidates() then settles the ids of the new ones. Nothing here alters the inventory;
 * changes are only proposed.
 */
#include "core/import/netbox.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/import/import.hpp"
#include "core/import/preview.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"

namespace corvane::core::import {

namespace {

// A device list is a handful of levels deep; anything far deeper is not one,
// and is refused before a tree is built for it.
constexpr std::size_t netbox_max_depth = 128;

// Counts open brackets in one pass over the bytes, ignoring those inside strings. It does not
// check that brackets match, which is left to the parser. 128 open levels pass and the 129th is
// refused.
bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > netbox_max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The guard on depth keeps a stray closing bracket from wrapping the unsigned counter
            // round to a huge value.
            --depth;
        }
    }
    return false;
}

// The tree as nlohmann builds it, but an integer too large for 64 bits is
// kept as the text it was written as rather than rounded to a float: an id
// beyond 2^64 must stay the id it is.
class KeepLargeIntegers : public nlohmann::detail::json_sax_dom_parser<JsonInput> {
public:
    // The `false` turns exceptions off in the base parser: errors are recorded instead, and
    // add_page_text() asks for them through is_errored().
    explicit KeepLargeIntegers(JsonInput& tree) : json_sax_dom_parser(tree, false) {}

    // The parser reports an integer that does not fit 64 bits as a float, along with its source
    // text. Digits alone after an optional minus mark such a case, so 18446744073709551616 is
    // stored as a string, while 1.5 and 1e3 stay floats.
    bool number_float(double value, const std::string& text) {
        const std::size_t digits = text.starts_with('-') ? 1 : 0;
        if (text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos) {
            // The base handler takes its string by non-const reference, hence the copy.
            std::string copy = text;
            return json_sax_dom_parser::string(copy);
        }
        return json_sax_dom_parser::number_float(value, text);
    }
};

// Returns null for a missing key and also for a value that is no object, so lookups can be chained
// on input of any shape. A member that is JSON null is still found. The pointer is valid only as
// long as the tree.
const JsonInput* netbox_member(const JsonInput& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* netbox_string_at(const JsonInput& entry, const char* outer, const char* inner) {
    const JsonInput* o = netbox_member(entry, outer);
    if (!o) return nullptr;
    const JsonInput* v = netbox_member(*o, inner);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Text that is blank after trimming counts as absent, so later code need not tell an empty name or
// site from a missing one.
std::optional<std::string> netbox_trimmed(const std::string* text) {
    if (!text) return std::nullopt;
    const auto t = trim_unicode_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Numbers and strings both become text, so 17 and "17" are the same id. Integers beyond 64 bits
// arrive here as strings already. An empty string or any other type is no id, and the entry is
// skipped.
std::optional<std::string> netbox_id_text(const JsonInput& entry) {
    const JsonInput* id = netbox_member(entry, "id");
    if (!id) return std::nullopt;
    if (id->is_string()) {
        const auto& s = id->get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        return s;
    }
    if (id->is_number()) return id->dump();
    return std::nullopt;
}

// Only the id is required. A member that is missing or of the wrong type leaves its field unset,
// or "unknown" for the status, and the device is kept.
NetBoxDevice netbox_read_entry(const JsonInput& entry, std::string id) {
    NetBoxDevice d;
    d.id = std::move(id);
    if (const JsonInput* name = netbox_member(entry, "name"); name && name->is_string())
        d.name = netbox_trimmed(&name->get_ref<const std::string&>());
    const std::string* status = netbox_string_at(entry, "status", "value");
    d.status = status ? *status : "unknown";
    d.site = netbox_trimmed(netbox_string_at(entry, "site", "name"));
    if (const std::string* role = netbox_string_at(entry, "role", "slug")) d.role = *role;
    if (const std::string* platform = netbox_string_at(entry, "platform", "slug")) d.platform = *platform;
    // IPv6 is consulted only when there is no IPv4 address string.
    const std::string* address = netbox_string_at(entry, "primary_ip4", "address");
    if (!address) address = netbox_string_at(entry, "primary_ip6", "address");
    if (address) d.primary_ip = address->substr(0, address->find('/'));
    if (const JsonInput* tags = netbox_member(entry, "tags"); tags && tags->is_array()) {
        for (const auto& tag : *tags)
            if (const JsonInput* slug = netbox_member(tag, "slug"); slug && slug->is_string())
                d.tags.push_back(slug->get<std::string>());
    }
    return d;
}

// White space beyond ASCII, searched for as byte sequences by has_unicode_space(); the ASCII
// characters are tested there separately.
constexpr std::string_view netbox_wide_spaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool has_unicode_space(std::string_view text) {
    for (char c : text)
        if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    for (std::string_view space : netbox_wide_spaces)
        if (text.find(space) != std::string_view::npos) return true;
    return false;
}

// `slug` must be written in the form vendor_tag_for_platform() compares with: lower case, with
// underscores for hyphens. An entry spelled otherwise would never match.
struct PlatformAlias {
    std::string_view slug;
    std::string_view tag;
};
// The size is written by hand and has to follow the list. An extra entry does not compile; too few
// would leave empty slugs at the end, which match nothing because an empty platform returns before
// the search.
constexpr std::array<PlatformAlias, 25> platform_aliases{{
    {"ios", "cisco_ios"},
    {"cisco_ios", "cisco_ios"},
    {"iosxe", "cisco_ios_xe"},
    {"ios_xe", "cisco_ios_xe"},
    {"cisco_iosxe", "cisco_ios_xe"},
    {"cisco_ios_xe", "cisco_ios_xe"},
    {"iosxr", "cisco_ios_xr"},
    {"ios_xr", "cisco_ios_xr"},
    {"cisco_iosxr", "cisco_ios_xr"},
    {"cisco_ios_xr", "cisco_ios_xr"},
    {"nxos", "nxos"},
    {"nx_os", "nxos"},
    {"cisco_nxos", "nxos"},
    {"cisco_nx_os", "nxos"},
    {"eos", "arista_eos"},
    {"arista_eos", "arista_eos"},
    {"junos", "junos"},
    {"juniper_junos", "junos"},
    {"panos", "pan_os"},
    {"pan_os", "pan_os"},
    {"paloalto_panos", "pan_os"},
    {"paloalto_pan_os", "pan_os"},
    {"unifi", "unifi"},
    {"ubiquiti_unifi", "unifi"},
    {"linux", "linux"},
}};

void append_netbox_strings(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, texts[i]);
    }
    out += ']';
}

}  // namespace

// Takes either an object with a `results` array or a bare array of entries. The page is numbered
// before anything is checked, so a rejected page still counts and the numbers in warnings follow
// the order of the pages.
void NetBoxPageReader::add_page(const JsonInput& page) {
    const std::size_t number = ++m_page;
    const JsonInput* entries = nullptr;
    if (const JsonInput* results = netbox_member(page, "results"); results && results->is_array())
        entries = results;
    else if (page.is_array())
        entries = &page;
    if (!entries) {
        m_out.warnings.push_back(
            fmt::format("page {}: not a NetBox device list (no `results` array)", number));
        return;
    }
    for (const auto& entry : *entries) {
        // The limit is tested when a further entry turns up, not when the last place is filled:
        // with a limit of 2, two entries leave `full` unset and a third sets it.
        if (m_out.devices.size() >= m_max_devices) {
            m_full = true;
            return;
        }
        auto id = netbox_id_text(entry);
        if (!id) {
            m_out.warnings.push_back(
                fmt::format("page {}: skipped a device entry with no usable id", number));
            continue;
        }
        m_out.devices.push_back(netbox_read_entry(entry, std::move(*id)));
    }
}

// The depth check has to come before parsing, since its purpose is to refuse the text before a
// tree exists.
NetBoxPageReader::PageText NetBoxPageReader::add_page_text(std::string_view text) {
    if (nested_too_deep(text)) {
        // add_page() is not reached on this path, so the number is advanced here to keep later
        // pages numbered correctly.
        ++m_page;
        return PageText::invalid;
    }
    JsonInput page;
    KeepLargeIntegers builder(page);
    if (!JsonInput::sax_parse(text, &builder) || builder.is_errored()) {
        ++m_page;
        return PageText::invalid;
    }
    add_page(page);
    // Only whether `next` is present and not null matters; its content is not read. A page that
    // yielded just a warning can therefore still answer `more`.
    const JsonInput* next = netbox_member(page, "next");
    return next && !next->is_null() ? PageText::more : PageText::last;
}

// Reads decoded pages with no device limit. take() needs an rvalue because it moves the records
// out and leaves the reader spent.
NetBoxDevices parse_devices(const std::vector<JsonInput>& pages) {
    NetBoxPageReader reader;
    for (const auto& page : pages) reader.add_page(page);
    return std::move(reader).take();
}

// A name is used as it is or not at all: "core-sw1" is returned, "core sw1" gives no host. An
// empty name would pass this test, but the page reader leaves blank names unset.
std::optional<std::string> derive_host(const NetBoxDevice& device) {
    if (device.primary_ip && !device.primary_ip->empty()) return device.primary_ip;
    if (device.name && !has_unicode_space(*device.name)) return device.name;
    return std::nullopt;
}

// Normalizes the slug, tries the alias table, and otherwise builds a tag from the slug itself.
// "IOS-XE" becomes "ios_xe" and then "cisco_ios_xe"; an unlisted "My OS 7.2" ends as "my_os_7_2".
std::string vendor_tag_for_platform(const std::optional<std::string>& platform) {
    if (!platform) return "unknown";
    std::string norm(trim_unicode_space(*platform));
    for (char& c : norm) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    if (norm.empty()) return "unknown";
    for (const auto& alias : platform_aliases)
        if (alias.slug == norm) return std::string(alias.tag);
    std::string out;
    // Each run of other characters becomes a single underscore, and none is added at the start, so
    // "a..b" gives "a_b" and ".a" gives "a". Underscores already in the slug are kept.
    for (char c : norm) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    // The local shell is no network device; NetBox cannot name one.
    if (out.empty() || out == "local_shell") return "unknown";
    return out;
}

// Both lookup tables hold views into the strings of the two arguments, and the map holds pointers
// to the inventory's devices, so neither vector may change while this runs.
NetBoxDiff diff(const std::vector<inventory::Device>& inventory, const std::vector<NetBoxDevice>& fetched) {
    NetBoxDiff out;
    std::unordered_map<std::string_view, const inventory::Device*> linked;
    linked.reserve(inventory.size());
    // If two devices carry the same NetBox id, the later one receives the changes.
    for (const auto& d : inventory)
        if (d.netbox_id) linked[*d.netbox_id] = &d;
    std::unordered_set<std::string_view> fetched_ids;
    fetched_ids.reserve(fetched.size());
    for (const auto& n : fetched) fetched_ids.insert(n.id);

    for (const auto& n : fetched) {
        auto host = derive_host(n);
        if (const auto it = linked.find(n.id); it != linked.end()) {
            const inventory::Device& d = *it->second;
            std::vector<FieldChange> changes;
            // Absent data clears nothing: a record without host, platform or site leaves the
            // inventory's value alone.
            if (host && *host != d.host) changes.push_back({"host", d.host, *host});
            if (n.platform) {
                auto tag = vendor_tag_for_platform(n.platform);
                if (tag != d.vendor.tag())
                    changes.push_back({"vendor", std::string(d.vendor.tag()), std::move(tag)});
            }
            // A device without a group compares as an empty string, which is also what the change
            // shows as its current value.
            if (n.site && *n.site != d.group.value_or(""))
                changes.push_back({"group", d.group.value_or(""), *n.site});
            if (changes.empty()) {
                ++out.unchanged;
                continue;
            }
            // The changes are applied to a copy so that refusal_of() judges the device as it would
            // become. All of them go in together, since the verdict is on the whole result.
            inventory::Device changed = d;
            for (const auto& change : changes) {
                if (change.field == "host") changed.host = change.incoming;
                if (change.field == "vendor") changed.vendor = inventory::Vendor::from_tag(change.incoming);
                if (change.field == "group") changed.group = change.incoming;
            }
            out.changed.push_back({d.id, n.id, std::move(changes), refusal_of(changed, std::nullopt)});
            continue;
        }
        // Only unlinked records get this far; a linked device without a host has been compared
        // above and keeps its address.
        if (!host) {
            out.skipped.push_back(fmt::format(
                "NetBox device {} ({}) has no primary IP and no usable name — nothing to connect to", n.id,
                n.name ? *n.name : std::string("unnamed")));
            continue;
        }
        NetBoxCandidate c;
        c.netbox_id = n.id;
        c.name = n.name ? *n.name : *host;
        // Must come before the host is moved from on the next line, because both the fallback name
        // and the id are made from it.
        c.proposed_device_id = sanitize_id(c.name, *host);
        c.host = std::move(*host);
        c.status = n.status;
        c.vendor_tag = vendor_tag_for_platform(n.platform);
        c.group = n.site;
        c.tags = n.tags;
        // The role travels as a tag: role "access" adds "role:access" after NetBox's own tags.
        if (n.role) c.tags.push_back("role:" + *n.role);
        out.new_devices.push_back(std::move(c));
    }

    // Devices without a NetBox id are never stale. The verdict is only as good as the fetch: a
    // device left out by the reader's limit is listed here too.
    for (const auto& d : inventory)
        if (d.netbox_id && !fetched_ids.contains(*d.netbox_id))
            out.stale.push_back({d.id, *d.netbox_id, d.host});
    return out;
}

// Candidates are settled in order, each id joining the taken set before the next is looked at.
// With "sw1" in the inventory, two candidates "sw1" become "sw1-2" and "sw1-3".
std::vector<NetBoxCandidateWire> unique_candidates(std::vector<NetBoxCandidate> candidates,
                                                   const std::vector<std::string>& existing_ids) {
    std::unordered_set<std::string> taken(existing_ids.begin(), existing_ids.end());
    // Where each base's suffix search goes on: the taken set only grows, so
    // many devices of one name cost one step each, not a search from 2.
    std::unordered_map<std::string, std::uint64_t> next_suffix;
    std::vector<NetBoxCandidateWire> out;
    out.reserve(candidates.size());
    for (auto& c : candidates) {
        std::string& p = c.proposed_device_id;
        if (taken.contains(p)) {
            // A reference into the map, so the increment below is remembered for the next
            // candidate with the same base. The map holds its own copy of the base, which stays
            // valid when the proposal is replaced.
            auto& n = next_suffix.try_emplace(p, 2).first->second;
            std::string next;
            do next = fmt::format("{}-{}", p, n++);
            while (taken.contains(next));
            p = std::move(next);
        }
        // Only a proposal that is still taken collides; with an unbounded
        // suffix none is, but the mark stays true to what it says.
        const bool collides = !taken.insert(p).second;
        // Built and checked before the candidate is moved into the result; `p` refers to a member
        // of that candidate and is not to be read afterwards.
        inventory::Device device;
        device.id = p;
        device.host = c.host;
        device.vendor = inventory::Vendor::from_tag(c.vendor_tag);
        device.group = c.group;
        device.tags = c.tags;
        device.netbox_id = c.netbox_id;
        auto refused = refusal_of(device, std::nullopt);
        out.push_back({std::move(c), collides, std::move(refused)});
    }
    return out;
}

// Builds the text directly, in a fixed key order. Keys are literals that need no escaping, while
// values go through the append helpers.
std::string NetBoxSyncPreview::json_text() const {
    std::string out;
    // A rough estimate that saves reallocations; longer text still fits because the string grows.
    out.reserve(new_devices.size() * 220 + changed.size() * 120 + stale.size() * 80 + 128);
    // The literal passed in carries its own punctuation: "{" before the first key of an object,
    // "," before the others. Reordering keys means moving those marks as well.
    const auto field = [&out](std::string_view key_and_colon, const auto& value) {
        out += key_and_colon;
        append_json_value(out, value);
    };
    out += R"({"new":[)";
    for (std::size_t i = 0; i < new_devices.size(); ++i) {
        const auto& c = new_devices[i].candidate;
        if (i) out += ',';
        field(R"({"netbox_id":)", c.netbox_id);
        field(R"(,"proposed_device_id":)", c.proposed_device_id);
        field(R"(,"host":)", c.host);
        field(R"(,"name":)", c.name);
        field(R"(,"status":)", c.status);
        field(R"(,"vendor_tag":)", c.vendor_tag);
        field(R"(,"group":)", c.group);
        out += R"(,"tags":)";
        append_netbox_strings(out, c.tags);
        field(R"(,"collides":)", new_devices[i].collides);
        field(R"(,"refused":)", new_devices[i].refused);
        out += '}';
    }
    out += R"(],"changed":[)";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const auto& c = changed[i];
        if (i) out += ',';
        field(R"({"device_id":)", c.device_id);
        field(R"(,"netbox_id":)", c.netbox_id);
        out += R"(,"changes":[)";
        for (std::size_t j = 0; j < c.changes.size(); ++j) {
            if (j) out += ',';
            field(R"({"field":)", c.changes[j].field);
            field(R"(,"current":)", c.changes[j].current);
            field(R"(,"incoming":)", c.changes[j].incoming);
            out += '}';
        }
        out += ']';
        field(R"(,"refused":)", c.refused);
        out += '}';
    }
    out += R"(],"stale":[)";
    for (std::size_t i = 0; i < stale.size(); ++i) {
        if (i) out += ',';
        field(R"({"device_id":)", stale[i].device_id);
        field(R"(,"netbox_id":)", stale[i].netbox_id);
        field(R"(,"host":)", stale[i].host);
        out += '}';
    }
    // This literal also closes the stale array.
    field(R"(],"unchanged":)", unchanged);
    out += R"(,"skipped":)";
    append_netbox_strings(out, skipped);
    out += R"(,"warnings":)";
    append_netbox_strings(out, warnings);
    field(R"(,"fetched":)", fetched);
    out += '}';
    return out;
}

// Parses the finished text back, so a field added to json_text() shows up in both forms without a
// second list to maintain.
void to_json(Json& out, const NetBoxSyncPreview& preview) {
    out = Json::parse(preview.json_text());
}

}  // namespace corvane::core::import
