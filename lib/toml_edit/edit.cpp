/*
 * Edits a TOML document held as a model, leaving the text around an edit as it was. The model has
 * two sides: a tree of tables, entries and values, and the physical order of sections, body lines
 * and inline members that point at slices of text. An edit that writes text must keep the two in
 * step. Inserts check their input, build value nodes and hand them to place, which picks a
 * position by table kind. Removals collect sections and key-values, let apply take out their text,
 * then flag the nodes dead so that an Id still held by a caller is reported as stale.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "toml_edit/detail/edit.hpp"
#include "toml_edit/detail/scalar.hpp"
#include "toml_edit/detail/text.hpp"

namespace corvane::toml_edit::detail {
namespace {

// Marks the absence of a position: no section found, or, when handed to place, no preferred spot.
constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

std::unexpected<EditError> fail(EditErrorKind kind, std::string message) {
    return std::unexpected(EditError{kind, std::move(message)});
}

// Used both for an Id beyond the end of its vector and for a node whose alive flag has been
// cleared.
std::unexpected<EditError> stale() {
    return fail(EditErrorKind::stale, "the table or value was removed");
}

// ---- Checks: everything the editor writes must read back as TOML.

std::expected<void, EditError> check_key(std::string_view key) {
    // Encoding is the one thing tested here; quoting a key that cannot stand bare is left to
    // format_key when the text is written.
    if (!is_valid_utf8(key)) return fail(EditErrorKind::invalid_value, "key is not valid UTF-8");
    return {};
}

// Declared ahead because check_entries and check_value call each other: an inline table checks its
// entries, and each entry checks its value.
std::expected<void, EditError> check_value(const Value& v, std::size_t depth);

std::expected<void, EditError> check_entries(const std::vector<toml_edit::Entry>& entries,
                                             std::size_t depth) {
    // One set per table, so a repeated key is refused only within the same level: a = 1 next to b
    // = { a = 2 } passes. The views point into `entries`, which does not change during the loop.
    std::unordered_set<std::string_view> seen;
    for (const toml_edit::Entry& e : entries) {
        if (auto r = check_key(e.key); !r) return r;
        if (!seen.insert(e.key).second)
            return fail(EditErrorKind::key_exists, fmt::format("duplicate key `{}`", format_key(e.key)));
        if (auto r = check_value(e.value, depth); !r) return r;
    }
    return {};
}

std::expected<void, EditError> check_value(const Value& v, std::size_t depth) {
    // The callers start at depth 1 and each array or inline table adds one, so in [[1]] the number
    // sits at depth 3. A value at exactly kMaxNesting still passes.
    if (depth > kMaxNesting) return fail(EditErrorKind::invalid_value, "value is nested too deeply");
    if (const auto* s = v.as_string()) {
        if (!is_valid_utf8(*s)) return fail(EditErrorKind::invalid_value, "string is not valid UTF-8");
    } else if (const auto d = v.as_date()) {
        if (!valid_date(*d)) return fail(EditErrorKind::invalid_value, "date out of range");
    } else if (const auto t = v.as_time()) {
        if (!valid_time(*t)) return fail(EditErrorKind::invalid_value, "time out of range");
    } else if (const auto dt = v.as_date_time()) {
        // The limit is 23 * 60 + 59 = 1439 minutes either way, so +23:59 passes and 1440 does not.
        // A date-time without an offset skips this test.
        constexpr int kMaxOffset = 23 * 60 + 59;
        if (!valid_date(dt->date) || !valid_time(dt->time) ||
            (dt->offset_minutes && (*dt->offset_minutes < -kMaxOffset || *dt->offset_minutes > kMaxOffset))) {
            return fail(EditErrorKind::invalid_value, "date-time out of range");
        }
    } else if (const auto* items = v.as_array()) {
        for (const Value& item : *items) {
            if (auto r = check_value(item, depth + 1); !r) return r;
        }
    } else if (const auto* entries = v.as_inline_table()) {
        return check_entries(*entries, depth + 1);
    }
    return {};
}

// Value nodes for a checked value: its conventional text, read back by the
// parser so that the nodes are exactly those a re-read would give.
Id build_value(Model& m, const Value& v) {
    const Span s = m.append(format_value(v));
    Failure f;
    const Id id = parse_value_at(m, s, f);
    if (id == kNone) std::abort();  // a checked value always formats to valid TOML
    return id;
}

// ---- Tree helpers.

bool within(const Model& m, Id t, Id ancestor) {
    // The walk starts at `t` itself, so a table counts as being within itself.
    for (; t != kNone; t = m.tables[t].parent) {
        if (t == ancestor) return true;
    }
    return false;
}

// Position in document order of the last section inside the table; a table
// without sections of its own defers to its parent.
std::size_t region_end(const Model& m, Id table) {
    // Sub-tables count as inside. With the root's section at 0 followed by [a], [a.b] and [c], the
    // region of a ends at 2, so something added there lands after [a.b] and before [c]. If neither
    // the table nor its sub-tables have a section, the search starts again one level up.
    for (Id t = table; t != kNone; t = m.tables[t].parent) {
        for (std::size_t i = m.order.size(); i-- > 0;) {
            if (within(m, m.sections[m.order[i]].table, t)) return i;
        }
    }
    return 0;
}

// Gives kNpos when neither the table nor anything below it has a section, as with an implicit
// table that was just created empty.
std::size_t first_section_within(const Model& m, Id table) {
    for (std::size_t i = 0; i < m.order.size(); ++i) {
        if (within(m, m.sections[m.order[i]].table, table)) return i;
    }
    return kNpos;
}

// Gives order.size() when the section is not in the order, so callers must pass one that is still
// there.
std::size_t order_index(const Model& m, Id section) {
    return static_cast<std::size_t>(std::find(m.order.begin(), m.order.end(), section) - m.order.begin());
}

// Keys from below `base` down to `t`, as written in a header or dotted key.
std::string key_path(const Model& m, Id t, Id base) {
    std::vector<const std::string*> keys;
    // Climbs from the table upwards, so the keys come out innermost first and are reversed below.
    // For c inside b inside a, base a gives b.c and base kNone gives a.b.c. The root is left out
    // of the path.
    for (Id x = t; x != kNone && x != base && m.tables[x].kind != TableKind::root; x = m.tables[x].parent) {
        keys.push_back(&m.tables[x].key);
    }
    std::string out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (!out.empty()) out += '.';
        out += format_key(**it);
    }
    return out;
}

// The table that a dotted key is written relative to. `host` is an inline value's Id or a
// section's Id depending on host_inline, so the flag has to be looked at before the Id is used.
Id host_table(const Model& m, const TableNode& dotted) {
    return dotted.host_inline ? m.box(dotted.host).table : m.sections[dotted.host].table;
}

std::string header_text(const Model& m, Id t) {
    const std::string path = key_path(m, t, kNone);
    return m.tables[t].kind == TableKind::array_element ? "[[" + path + "]]" : "[" + path + "]";
}

// ---- Physical insertion.

// Gives the text just before body position `at` a line ending, so that a new
// line can follow (only the last line of a document can lack one).
void end_line_before(Model& m, Id sec, std::size_t at) {
    Section& s = m.sections[sec];
    Span* slice = nullptr;
    // The text before `at` is the previous body item, or the header line when `at` is 0. A section
    // with neither, such as the root's in an empty document, has nothing to end. Without this
    // step, a document ending in `a = 1` with no line break would get the next key glued to that
    // line.
    if (at > 0) {
        BodyItem& item = s.body[at - 1];
        slice = item.kv == kNone ? &item.trivia : &m.kvs[item.kv].tail;
    } else if (s.header.len > 0) {
        slice = &s.header;
    } else {
        return;
    }
    std::string text(m.view(*slice));
    if (text.ends_with('\n')) return;
    text += m.newline;
    *slice = m.append(text);
}

// With no key-value in the body the answer is the body's end, not 0, so a first key goes below any
// comment lines already there.
std::size_t after_last_key_value(const Section& s) {
    for (std::size_t i = s.body.size(); i > 0; --i) {
        if (s.body[i - 1].kv != kNone) return i;
    }
    return s.body.size();
}

// The indent of the nearest key-value line above `at`, else of the one below.
std::string indent_before(const Model& m, const Section& s, std::size_t at) {
    const auto indent = [&](Id kv) {
        const std::string_view lead = m.view(m.kvs[kv].lead);
        // A lead holds the indent, the key and the equals sign; only its spaces and tabs up to the
        // key are taken. The min covers a lead that is blank throughout, where the search finds
        // nothing.
        return std::string(lead.substr(0, std::min(lead.find_first_not_of(" \t"), lead.size())));
    };
    for (std::size_t i = at; i > 0; --i) {
        if (s.body[i - 1].kv != kNone) return indent(s.body[i - 1].kv);
    }
    for (std::size_t i = at; i < s.body.size(); ++i) {
        if (s.body[i].kv != kNone) return indent(s.body[i].kv);
    }
    return {};
}

// Writes the line in three slices: lead (indent, key text, " = "), the value's own text, and a
// tail that is just the line ending. `key` goes into the tree while `key_text` is what is written,
// and the two differ for dotted tables, where key d may be written as b.d.
Id add_line(Model& m, Id sec, std::size_t at, Id table, std::string key, std::string_view key_text,
            Id value) {
    // Has to run before the insertion, while the item at `at` - 1 is still the one the new line
    // will follow.
    end_line_before(m, sec, at);
    const std::string lead = indent_before(m, m.sections[sec], at) + std::string(key_text) + " = ";
    KeyValue kv;
    kv.lead = m.append(lead);
    kv.value = value;
    kv.tail = m.append(m.newline);
    kv.table = table;
    kv.host = sec;
    const Id id = static_cast<Id>(m.kvs.size());
    m.kvs.push_back(kv);
    auto& body = m.sections[sec].body;
    body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), BodyItem{{}, id});
    m.add_entry(table, std::move(key), EntryKind::value, id);
    return id;
}

Id add_member(Model& m, Id inline_value, std::size_t at, Id table, std::string key, std::string_view key_text,
              Id value) {
    KeyValue kv;
    std::string lead = " ";
    lead += key_text;
    lead += " = ";
    kv.lead = m.append(lead);
    kv.value = value;
    kv.table = table;
    // In a member, `host` is the Id of the inline value; in a line it is a section Id. in_inline
    // tells the two apart, so both must be set together.
    kv.host = inline_value;
    kv.in_inline = true;
    std::vector<Id>& members = m.box(inline_value).members;
    // The first member brings its own spaces, so {} becomes { a = 1 }, and the old spacing between
    // the braces is dropped so that it is not added on top.
    if (members.empty()) {
        kv.tail = m.append(" ");
        m.box(inline_value).close = {};
    } else if (at == members.size()) {
        // The spaces before '}' stay at the end.
        kv.tail = m.kvs[members.back()].tail;
        m.kvs[members.back()].tail = {};
    }
    const Id id = static_cast<Id>(m.kvs.size());
    m.kvs.push_back(kv);
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), id);
    m.add_entry(table, std::move(key), EntryKind::value, id);
    return id;
}

// A new section after position `after` in document order, separated from
// the text above by a blank line.
Id add_section(Model& m, std::size_t after, const std::string& header, Id table) {
    const Id prev = m.order[after];
    end_line_before(m, prev, m.sections[prev].body.size());
    const Section& p = m.sections[prev];
    // No blank line is added at the very top of a document whose first section has an empty body,
    // nor when the section above already ends in a blank line. In other cases the new section's
    // prefix is one line ending.
    const bool nothing_above = after == 0 && p.body.empty();
    const bool blank_above =
        !p.body.empty() && p.body.back().kv == kNone && is_blank(m.view(p.body.back().trivia));
    const Span prefix = nothing_above || blank_above ? Span{} : m.append(m.newline);
    const Span head = m.append(header + m.newline);
    const Id sec = m.new_section(prefix, head, table);
    m.order.insert(m.order.begin() + static_cast<std::ptrdiff_t>(after + 1), sec);
    return sec;
}

// An implicit table gets a header line of its own, just above its first
// sub-table (or after its parent's content when it has none).
Id promote(Model& m, Id t) {
    // If a document has only [a.b] and x = 1 goes into a, the [a] header must land directly above
    // [a.b]. Taking first - 1 relies on order[0] being the root's section, which lies outside `t`,
    // so `first` is never 0 here.
    const std::size_t first = first_section_within(m, t);
    const std::size_t after = first == kNpos ? region_end(m, t) : first - 1;
    const Id sec = add_section(m, after, header_text(m, t), t);
    // The kind changes along with the section Id; from then on, place treats the table as one with
    // lines of its own and does not promote it again.
    m.tables[t].kind = TableKind::header;
    m.tables[t].section = sec;
    return sec;
}

// Where a new key of a dotted table goes in its host: after the host's last
// line (or member) that belongs to the table.
std::size_t dotted_insert_position(const Model& m, Id t) {
    const TableNode& n = m.tables[t];
    if (n.host_inline) {
        const auto& members = m.box(n.host).members;
        // Scans backwards and returns one past the match. Keys of nested dotted tables count too,
        // so with b.c.x = 1 as the last such line, a new key of b goes below it. If the table has
        // no key left, the end of the host's members or key-values is used.
        for (std::size_t i = members.size(); i > 0; --i) {
            if (within(m, m.kvs[members[i - 1]].table, t)) return i;
        }
        return members.size();
    }
    const Section& s = m.sections[n.host];
    for (std::size_t i = s.body.size(); i > 0; --i) {
        if (s.body[i - 1].kv != kNone && within(m, m.kvs[s.body[i - 1].kv].table, t)) return i;
    }
    return after_last_key_value(s);
}

// The first top-level key gets a blank line between it and the tables below,
// unless the text below starts with one.
void set_apart_from_tables(Model& m, std::size_t at) {
    // With a single section there is no table below to stand apart from. Otherwise the first line
    // of the next section's prefix decides: if it is blank the gap exists already, while a comment
    // there still gets a blank line above it.
    if (m.order.size() < 2) return;
    const std::string_view below = m.view(m.sections[m.order[1]].prefix);
    if (is_blank(below.substr(0, below.find('\n') + 1)) && !below.empty()) return;
    auto& body = m.sections[m.order[0]].body;
    if (at < body.size()) return;  // comment lines follow the new key; they stay next to it
    body.push_back(BodyItem{m.append(m.newline), kNone});
}

// Writes a key-value into the table; `at` (a body or member position) only
// matters for dotted tables, kNpos meaning "after the table's last key".
Id place(Model& m, Id t, std::string key, Id value, std::size_t at = kNpos) {
    const TableKind kind = m.tables[t].kind;
    switch (kind) {
        case TableKind::root:
        case TableKind::header:
        case TableKind::array_element: {
            const Id sec = m.tables[t].section;
            const std::string text = format_key(key);
            const std::size_t line = after_last_key_value(m.sections[sec]);
            // after_last_key_value falls back to the body's end when there is no key-value, so an
            // empty body, or a comment or blank item just above `line`, means this is the first
            // key.
            const bool first_key = line == 0 || m.sections[sec].body[line - 1].kv == kNone;
            const Id kv = add_line(m, sec, line, t, std::move(key), text, value);
            if (kind == TableKind::root && first_key) set_apart_from_tables(m, line + 1);
            return kv;
        }
        case TableKind::implicit: {
            // An implicit table has no section to write into, so it gets a header first. The key
            // then goes at position 0, directly under that header.
            const Id sec = promote(m, t);
            const std::string text = format_key(key);
            return add_line(m, sec, 0, t, std::move(key), text, value);
        }
        case TableKind::dotted: {
            const TableNode& n = m.tables[t];
            // The key is written in full from the host table down: under [a], adding d to the
            // dotted table b writes b.d = ..., not a.b.d. The tree still records it under b as
            // plain d.
            const std::string text = key_path(m, t, host_table(m, n)) + "." + format_key(key);
            if (at == kNpos) at = dotted_insert_position(m, t);
            if (n.host_inline) return add_member(m, n.host, at, t, std::move(key), text, value);
            return add_line(m, n.host, at, t, std::move(key), text, value);
        }
        case TableKind::inline_: {
            const Id inl = m.tables[t].inline_value;
            const std::string text = format_key(key);
            return add_member(m, inl, m.box(inl).members.size(), t, std::move(key), text, value);
        }
    }
    return kNone;
}

// ---- Removal.

void kill_table(Model& m, Id t);

// Nodes are flagged, not erased, because Ids are indexes into the model's vectors and must keep
// pointing at the same node. The recursion reaches array elements and, through an inline table,
// its entries, so an Id deep inside a removed value goes stale as well.
void kill_value(Model& m, Id v) {
    ValueNode& n = m.values[v];
    n.alive = false;
    if (n.kind == ValueKind::array) {
        for (const ArrayElem& e : m.box(v).elems) kill_value(m, e.value);
    } else if (n.kind == ValueKind::inline_table) {
        kill_table(m, m.box(v).table);
    }
}

// Follows the tree alone and touches neither sections nor lines; taking out the text is the work
// of collect_entry and apply.
void kill_entry(Model& m, const Entry& e) {
    switch (e.kind) {
        case EntryKind::value:
            m.kvs[e.id].alive = false;
            kill_value(m, m.kvs[e.id].value);
            break;
        case EntryKind::table:
            kill_table(m, e.id);
            break;
        case EntryKind::array_of_tables:
            m.arrays[e.id].alive = false;
            for (const Id el : m.arrays[e.id].elements) kill_table(m, el);
            break;
    }
}

void kill_table(Model& m, Id t) {
    m.tables[t].alive = false;
    for (const Entry& e : m.tables[t].entries) kill_entry(m, e);
}

// What has to leave the text: sections that go whole, and key-values that may sit in sections or
// inline tables that stay.
struct Removal {
    std::vector<Id> sections;
    std::vector<Id> kvs;
};

void collect_table(const Model& m, Id t, Removal& r);

void collect_entry(const Model& m, const Entry& e, Removal& r) {
    switch (e.kind) {
        case EntryKind::value:
            // Anything nested inside the value goes with its key-value, so it is not listed
            // separately.
            r.kvs.push_back(e.id);
            break;
        case EntryKind::table:
            collect_table(m, e.id, r);
            break;
        case EntryKind::array_of_tables:
            for (const Id el : m.arrays[e.id].elements) collect_table(m, el, r);
            break;
    }
}

void collect_table(const Model& m, Id t, Removal& r) {
    const TableNode& n = m.tables[t];
    // Implicit, dotted and inline tables have no section of their own. Their keys are gathered one
    // at a time below, since the section or inline table around them may survive.
    if (n.kind == TableKind::header || n.kind == TableKind::array_element) r.sections.push_back(n.section);
    for (const Entry& e : n.entries) collect_entry(m, e, r);
}

// Keeps the spacing at the braces: when the last member goes, the one before it takes over its
// tail; a middle member needs no repair.
void remove_member(Model& m, Id inline_value, std::size_t i) {
    std::vector<Id>& members = m.box(inline_value).members;
    const Id gone = members[i];
    if (members.size() == 1) {
        m.box(inline_value).close = {};
    } else if (i + 1 == members.size()) {
        m.kvs[members[i - 1]].tail = m.kvs[gone].tail;
    } else if (i == 0) {
        // The next member moves up to the opening brace with the same spacing.
        const std::string_view gone_lead = m.view(m.kvs[gone].lead);
        const std::string_view next_lead = m.view(m.kvs[members[1]].lead);
        // The indent of the removed member is joined to the key part of the next one. Removing a
        // from {a = 1, b = 2} turns the lead " b = " into "b = ", giving {b = 2}; with { a = 1, b
        // = 2 } the space after the brace stays.
        const std::string lead =
            std::string(gone_lead.substr(0, gone_lead.find_first_not_of(" \t"))) +
            std::string(next_lead.substr(std::min(next_lead.find_first_not_of(" \t"), next_lead.size())));
        m.kvs[members[1]].lead = m.append(lead);
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
}

void apply(Model& m, const Removal& r) {
    // Dead sections are flagged before the key-values are looked at, so that the loop below can
    // skip lines that vanish with their whole section.
    for (const Id s : r.sections) m.sections[s].alive = false;
    if (!r.sections.empty()) {
        std::erase_if(m.order, [&](Id s) { return !m.sections[s].alive; });
    }
    // Lines go in one pass per section; members one by one, since each
    // removal adjusts its neighbours' spacing.
    std::vector<Id> hosts;
    for (const Id kv : r.kvs) {
        KeyValue& k = m.kvs[kv];
        if (k.in_inline) {
            if (!m.values[k.host].alive) continue;
            const auto& members = m.box(k.host).members;
            const auto it = std::find(members.begin(), members.end(), kv);
            if (it != members.end()) remove_member(m, k.host, static_cast<std::size_t>(it - members.begin()));
        } else if (m.sections[k.host].alive) {
            // The flag is what the sweep further down goes by when it drops body items.
            k.alive = false;
            hosts.push_back(k.host);
        }
    }
    // A section is noted once per removed line; sorting and dropping repeats means each body is
    // swept once.
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    for (const Id s : hosts) {
        std::erase_if(m.sections[s].body,
                      [&](const BodyItem& b) { return b.kv != kNone && !m.kvs[b.kv].alive; });
    }
}

// Removes everything under the table's keys, text and nodes, leaving the
// table itself empty.
void clear_table(Model& m, Id t) {
    Removal r;
    // Starts from the entries and not from the table, so the table's own section and header are
    // not collected. The entries are cleared last because both collecting and killing walk them.
    for (const Entry& e : m.tables[t].entries) collect_entry(m, e, r);
    apply(m, r);
    for (const Entry& e : m.tables[t].entries) kill_entry(m, e);
    m.tables[t].entries.clear();
    m.tables[t].slots.clear();
}

// Tables whose text is inside an inline table: sub-tables there are inline values.
bool inside_inline(const Model& m, Id t) {
    const TableNode& n = m.tables[t];
    return n.kind == TableKind::inline_ || (n.kind == TableKind::dotted && n.host_inline);
}

std::expected<void, EditError> check_table_alive(const Model& m, Id t) {
    if (t >= m.tables.size() || !m.tables[t].alive) return stale();
    return {};
}

std::expected<void, EditError> check_room_below(const Model& m, Id t) {
    // A table already at the limit can still take values, just no sub-table or array of tables.
    if (m.tables[t].depth >= kMaxTableDepth)
        return fail(EditErrorKind::not_allowed, "tables are nested too deeply");
    return {};
}

}  // namespace

// The checks and the search for an existing key come before build_value, which is the first step
// to change the model, so a refused call leaves the document as it was. The Id returned is that of
// the value, not of the key-value.
std::expected<Id, EditError> insert_value(Model& m, Id t, std::string_view key, const Value& value) {
    if (auto r = check_table_alive(m, t); !r) return std::unexpected(r.error());
    if (auto r = check_key(key); !r) return std::unexpected(r.error());
    if (auto r = check_value(value, 1); !r) return std::unexpected(r.error());
    if (m.find(t, key) != nullptr)
        return fail(EditErrorKind::key_exists, fmt::format("key `{}` already exists", format_key(key)));
    const Id v = build_value(m, value);
    place(m, t, std::string(key), v);
    return v;
}

std::expected<Id, EditError> insert_value_before(Model& m, Id t, std::string_view key, const Value& value,
                                                 std::string_view before) {
    if (auto r = check_table_alive(m, t); !r) return std::unexpected(r.error());
    const Entry* next = m.find(t, before);
    const TableKind kind = m.tables[t].kind;
    const bool own_lines =
        kind == TableKind::root || kind == TableKind::header || kind == TableKind::array_element;
    // When there is no usable anchor (the key is absent, names a table, or does not sit as a line
    // in this table's own section), the new key is added at the usual place instead of the call
    // failing.
    if (next == nullptr || next->kind != EntryKind::value || !own_lines ||
        m.kvs[next->id].host != m.tables[t].section)
        return insert_value(m, t, key, value);
    if (auto r = check_key(key); !r) return std::unexpected(r.error());
    if (auto r = check_value(value, 1); !r) return std::unexpected(r.error());
    if (m.find(t, key) != nullptr)
        return fail(EditErrorKind::key_exists, fmt::format("key `{}` already exists", format_key(key)));
    const Id sec = m.tables[t].section;
    const auto& body = m.sections[sec].body;
    // The new line goes directly above the anchor's own line, so comment lines above the anchor
    // end up above the new key.
    std::size_t at = 0;
    while (at < body.size() && body[at].kv != next->id) ++at;
    const Id v = build_value(m, value);
    add_line(m, sec, at, t, std::string(key), format_key(key), v);
    return v;
}

std::expected<Id, EditError> set_value(Model& m, Id t, std::string_view key, const Value& value) {
    if (auto r = check_table_alive(m, t); !r) return std::unexpected(r.error());
    const Entry* e = m.find(t, key);
    if (e == nullptr) return insert_value(m, t, key, value);
    // A key that leads to a sub-table or an array of tables is not overwritten; the caller has to
    // remove it first.
    if (e->kind != EntryKind::value) {
        return fail(EditErrorKind::not_allowed,
                    fmt::format("`{}` holds a table, not a value", format_key(key)));
    }
    if (auto r = check_value(value, 1); !r) return std::unexpected(r.error());
    const Id kv = e->id;
    const Id v = build_value(m, value);
    kill_value(m, m.kvs[kv].value);
    // Only the value is exchanged. The lead and tail stay, so the key's spelling, its indent and
    // what follows the value on the line are kept, but Ids of the old value are stale.
    m.kvs[kv].value = v;
    return v;
}

std::expected<Id, EditError> insert_table(Model& m, Id t, std::string_view key, const Table& content) {
    if (auto r = check_table_alive(m, t); !r) return std::unexpected(r.error());
    if (auto r = check_key(key); !r) return std::unexpected(r.error());
    if (auto r = check_entries(content, 1); !r) return std::unexpected(r.error());
    if (auto r = check_room_below(m, t); !r) return std::unexpected(r.error());
    if (m.find(t, key) != nullptr)
        return fail(EditErrorKind::key_exists, fmt::format("key `{}` already exists", format_key(key)));
    // Inside an inline table there can be no header, so the content is written as one inline value
    // under the key, and the Id of the table within that value is returned.
    if (inside_inline(m, t)) {
        const Id v = build_value(m, Value(content));
        place(m, t, std::string(key), v);
        return m.box(v).table;
    }
    // An empty table is recorded in the tree as implicit and writes no text. It gets a header
    // later, when place puts the first key into it.
    if (content.empty()) return m.new_table(TableKind::implicit, t, std::string(key));
    const std::size_t after = region_end(m, t);
    const Id child = m.new_table(TableKind::header, t, std::string(key));
    const Id sec = add_section(m, after, header_text(m, child), child);
    m.tables[child].section = sec;
    // Nested tables in `content` are values here, so they are written inline below the new header
    // and not as sections of their own.
    for (const toml_edit::Entry& e : content) place(m, child, e.key, build_value(m, e.value));
    return child;
}

// Creates the array in the tree alone. Nothing appears in the text until push_table adds an
// element, since TOML writes only the [[...]] headers of the elements.
std::expected<Id, EditError> insert_array_of_tables(Model& m, Id t, std::string_view key) {
    if (auto r = check_table_alive(m, t); !r) return std::unexpected(r.error());
    if (auto r = check_key(key); !r) return std::unexpected(r.error());
    if (auto r = check_room_below(m, t); !r) return std::unexpected(r.error());
    if (inside_inline(m, t)) {
        return fail(EditErrorKind::not_allowed, "an inline table cannot hold an array of tables");
    }
    if (m.find(t, key) != nullptr)
        return fail(EditErrorKind::key_exists, fmt::format("key `{}` already exists", format_key(key)));
    const Id a = static_cast<Id>(m.arrays.size());
    ArrayOfTables& aot = m.arrays.emplace_back();
    aot.key = std::string(key);
    aot.parent = t;
    m.add_entry(t, std::string(key), EntryKind::array_of_tables, a);
    return a;
}

std::expected<void, EditError> remove_key(Model& m, Id t, std::string_view key) {
    if (auto r = check_table_alive(m, t); !r) return r;
    const std::size_t i = m.find_index(t, key);
    if (i == m.tables[t].entries.size())
        return fail(EditErrorKind::not_found, fmt::format("no key `{}`", format_key(key)));
    // Copied out because the entry is still needed by collect_entry and kill_entry, and its place
    // in the vector is given up at the end by erase_entry.
    const Entry e = m.tables[t].entries[i];
    Removal r;
    collect_entry(m, e, r);
    apply(m, r);
    kill_entry(m, e);
    m.erase_entry(t, i);
    return {};
}

// Replaces the content but keeps the table's Id valid; Ids of the values and sub-tables it held go
// stale. The content is checked before clear_table runs, so a refused call loses nothing.
std::expected<void, EditError> assign_table(Model& m, Id t, const Table& content) {
    if (auto r = check_table_alive(m, t); !r) return r;
    if (auto r = check_entries(content, 1); !r) return r;
    const TableKind kind = m.tables[t].kind;
    switch (kind) {
        case TableKind::root:
        case TableKind::header:
        case TableKind::array_element: {
            clear_table(m, t);
            Section& s = m.sections[m.tables[t].section];
            // Comments inside the table go with it; those above its header stay.
            s.body.clear();
            // The header line is written anew in plain form, so a trailing comment or unusual
            // spacing in it is dropped. The root has no header.
            if (kind != TableKind::root) s.header = m.append(header_text(m, t) + m.newline);
            for (const toml_edit::Entry& e : content) place(m, t, e.key, build_value(m, e.value));
            return {};
        }
        case TableKind::implicit: {
            const std::size_t first = first_section_within(m, t);
            // Remembers the section above by Id, not by index, because clear_table takes sections
            // out of the order and shifts positions. The section above lies outside the table, so
            // it survives and order_index can find it again.
            const Id above = first == kNpos ? kNone : m.order[first - 1];
            clear_table(m, t);
            // With nothing to write, the table stays implicit and keeps no text.
            if (content.empty()) return {};
            const std::size_t after = above == kNone ? region_end(m, t) : order_index(m, above);
            const Id sec = add_section(m, after, header_text(m, t), t);
            m.tables[t].kind = TableKind::header;
            m.tables[t].section = sec;
            for (const toml_edit::Entry& e : content) place(m, t, e.key, build_value(m, e.value));
            return {};
        }
        case TableKind::dotted: {
            // The new key-values take the place of the first old one.
            const TableNode& n = m.tables[t];
            // Stays kNpos if the table has no key left, and place then chooses the position.
            // Otherwise the index survives clear_table, because nothing before the first old key
            // is removed. With x, b.c and b.d in the host, `at` is 1 and the new keys go to 1, 2
            // and so on.
            std::size_t at = kNpos;
            if (n.host_inline) {
                const auto& members = m.box(n.host).members;
                for (std::size_t i = 0; i < members.size() && at == kNpos; ++i) {
                    if (within(m, m.kvs[members[i]].table, t)) at = i;
                }
            } else {
                const auto& body = m.sections[n.host].body;
                for (std::size_t i = 0; i < body.size() && at == kNpos; ++i) {
                    if (body[i].kv != kNone && within(m, m.kvs[body[i].kv].table, t)) at = i;
                }
            }
            clear_table(m, t);
            for (const toml_edit::Entry& e : content) {
                place(m, t, e.key, build_value(m, e.value), at);
                if (at != kNpos) ++at;
            }
            return {};
        }
        case TableKind::inline_: {
            clear_table(m, t);
            for (const toml_edit::Entry& e : content) place(m, t, e.key, build_value(m, e.value));
            return {};
        }
    }
    return {};
}

std::expected<Id, EditError> push_table(Model& m, Id a, const Table& content) {
    if (a >= m.arrays.size() || !m.arrays[a].alive) return stale();
    if (auto r = check_entries(content, 1); !r) return std::unexpected(r.error());
    const Id parent = m.arrays[a].parent;
    // A new element goes after the last element's whole region: after [[a]] and [a.b], the next
    // [[a]] lands below [a.b]. Placed any higher, it would take over [a.b], since TOML ties that
    // header to the latest element. An array without elements uses the end of the parent's region.
    const std::size_t after =
        m.arrays[a].elements.empty() ? region_end(m, parent) : region_end(m, m.arrays[a].elements.back());
    const Id el = m.new_table(TableKind::array_element, parent, m.arrays[a].key);
    m.tables[el].aot = a;
    const Id sec = add_section(m, after, header_text(m, el), el);
    m.tables[el].section = sec;
    m.arrays[a].elements.push_back(el);
    for (const toml_edit::Entry& e : content) place(m, el, e.key, build_value(m, e.value));
    return el;
}

// The element goes together with its sub-tables, and later elements move down one index while
// keeping their Ids. The array stays alive even when it becomes empty, so push_table can fill it
// again.
std::expected<void, EditError> erase_table(Model& m, Id a, std::size_t index) {
    if (a >= m.arrays.size() || !m.arrays[a].alive) return stale();
    if (index >= m.arrays[a].elements.size()) return fail(EditErrorKind::out_of_range, "no such array entry");
    const Id el = m.arrays[a].elements[index];
    Removal r;
    collect_table(m, el, r);
    apply(m, r);
    kill_table(m, el);
    m.arrays[a].elements.erase(m.arrays[a].elements.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
}

namespace {

std::expected<void, EditError> check_array(const Model& m, Id arr) {
    if (arr >= m.values.size() || !m.values[arr].alive) return stale();
    if (m.values[arr].kind != ValueKind::array) return fail(EditErrorKind::not_allowed, "not an array");
    return {};
}

// Callers pass text that ends at a line break, so that a copied line ending matches the one
// already used in the array.
std::string_view line_ending_of(std::string_view s) {
    return s.ends_with("\r\n") ? "\r\n" : "\n";
}

// Indentation of an element that starts its own line, if it does.
std::string element_indent(std::string_view pre) {
    const std::size_t nl = pre.rfind('\n');
    if (nl == std::string_view::npos) return {};
    return std::string(pre.substr(nl + 1));
}

}  // namespace

std::expected<Id, EditError> array_push(Model& m, Id arr, const Value& value) {
    if (auto r = check_array(m, arr); !r) return std::unexpected(r.error());
    if (auto r = check_value(value, 1); !r) return std::unexpected(r.error());
    const Id v = build_value(m, value);
    ArrayElem el;
    el.value = v;
    // Taken after build_value, which may itself add containers to the model, so the reference is
    // not held across that growth.
    Container& a = m.box(arr);
    if (a.elems.empty()) {
        const std::string close(m.view(a.close));
        const std::size_t nl = close.rfind('\n');
        if (nl == std::string::npos) {
            a.close = {};
        } else {
            // An empty array spread over lines: the element goes on its own line.
            const std::string indent = close.substr(nl + 1);
            // The old closing text becomes the element's surroundings. For brackets on two lines
            // the closing text is a line ending, so the element gets that plus four spaces in
            // front and another line ending behind, which puts the bracket back on its own line.
            el.pre = m.append(close.substr(0, nl + 1) + indent + "    ");
            el.post = m.append(std::string(line_ending_of(close.substr(0, nl + 1))) + indent);
            a.close = {};
        }
        a.elems.push_back(el);
        return v;
    }
    ArrayElem& last = a.elems.back();
    const std::string last_pre(m.view(last.pre));
    const bool own_lines = last_pre.find('\n') != std::string::npos;
    // Copies the spacing in front of the last element when that is plain blank space, so [1,  2]
    // goes on with two spaces. An empty lead, a line break or a comment gives a single space, so
    // [1] becomes [1, 2].
    const std::string sep =
        last_pre.empty() || own_lines || !is_blank(last_pre) ? std::string(" ") : last_pre;
    // Without a trailing comma, the text up to the bracket belongs to the last element's `post`.
    // It moves to the new element, so [ 1 ] becomes [ 1, 2 ] and the space before the bracket is
    // kept.
    if (!last.comma) {
        const std::string post(m.view(last.post));
        const std::size_t nl = post.rfind('\n');
        last.comma = true;
        last.post = {};
        if (nl == std::string::npos) {
            el.pre = m.append(sep);
            el.post = m.append(post);
        } else {
            // The comma goes right after the last value; what followed it
            // (a comment, the line ending) now follows the comma.
            const std::string indent = own_lines ? element_indent(last_pre) : post.substr(nl + 1) + "    ";
            el.pre = m.append(post.substr(0, nl + 1) + indent);
            el.post = m.append(std::string(line_ending_of(post.substr(0, nl + 1))) + post.substr(nl + 1));
        }
    } else {
        const std::string close(m.view(a.close));
        const std::size_t nl = close.rfind('\n');
        // The array ends in a trailing comma, so the new element gets one too. The text up to the
        // bracket is in `close` here, and it is split at its last line break: the first part goes
        // before the new element, and a fresh line ending with the bracket's indent stays in
        // `close`.
        el.comma = true;
        if (nl == std::string::npos) {
            el.pre = m.append(sep);
        } else {
            const std::string indent = own_lines ? element_indent(last_pre) : close.substr(nl + 1) + "    ";
            el.pre = m.append(close.substr(0, nl + 1) + indent);
            a.close = m.append(std::string(line_ending_of(close.substr(0, nl + 1))) + close.substr(nl + 1));
        }
    }
    a.elems.push_back(el);
    return v;
}

std::expected<Id, EditError> array_replace(Model& m, Id arr, std::size_t index, const Value& value) {
    if (auto r = check_array(m, arr); !r) return std::unexpected(r.error());
    if (index >= m.box(arr).elems.size()) return fail(EditErrorKind::out_of_range, "no such array element");
    if (auto r = check_value(value, 1); !r) return std::unexpected(r.error());
    const Id v = build_value(m, value);
    kill_value(m, m.box(arr).elems[index].value);
    // The element's surroundings and comma are untouched; only the value changes.
    m.box(arr).elems[index].value = v;
    return v;
}

std::expected<void, EditError> array_erase(Model& m, Id arr, std::size_t index) {
    if (auto r = check_array(m, arr); !r) return r;
    Container& a = m.box(arr);
    if (index >= a.elems.size()) return fail(EditErrorKind::out_of_range, "no such array element");
    const ArrayElem gone = a.elems[index];
    kill_value(m, gone.value);
    if (a.elems.size() == 1) {
        // Keep comments and line breaks of an array that becomes empty.
        const std::string inside =
            std::string(m.view(gone.pre)) + std::string(m.view(gone.post)) + std::string(m.view(a.close));
        // Plain spaces are dropped, so [ 1 ] becomes []. With a comment or a line break, the text
        // around the element is kept as the closing text of the empty array.
        a.close = is_blank(inside) && inside.find('\n') == std::string::npos ? Span{} : m.append(inside);
    } else if (index + 1 == a.elems.size()) {
        ArrayElem& prev = a.elems[index - 1];
        // Without a trailing comma, the new last element must lose its comma and take over the
        // text before the bracket: [ 1, 2 ] becomes [ 1 ]. If the removed element had a trailing
        // comma, the previous one keeps its own and nothing needs to change.
        if (!gone.comma) {
            prev.comma = false;
            prev.post = m.append(std::string(m.view(prev.post)) + std::string(m.view(gone.post)));
        }
    } else if (index == 0) {
        const std::string_view next_pre = m.view(a.elems[1].pre);
        // The second element moves up to the bracket and takes the first one's spacing, so [1, 2]
        // becomes [2] without a stray space. An element on its own line, or one with a comment in
        // front, keeps its lead.
        if (next_pre.find('\n') == std::string_view::npos && is_blank(next_pre)) a.elems[1].pre = gone.pre;
    }
    a.elems.erase(a.elems.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
}

// A dotted table has no header, so its line is that of the first key in its host that belongs to
// it or to a table below it. The result is 0 when no such key is left.
std::size_t line_of_dotted(const Model& m, Id t) {
    const TableNode& n = m.tables[t];
    if (n.host_inline) {
        for (const Id kv : m.box(n.host).members) {
            if (within(m, m.kvs[kv].table, t)) return line_of_kv(m, kv);
        }
        return 0;
    }
    for (const BodyItem& item : m.sections[n.host].body) {
        if (item.kv != kNone && within(m, m.kvs[item.kv].table, t)) return line_of_kv(m, item.kv);
    }
    return 0;
}

}  // namespace corvane::toml_edit::detail
