/*
 * Stores the parts of a document in vectors that refer to one another by index, with source text
 * addressed by offset. Each table keeps its entries in order and gains a hash index once it has
 * more than a few keys; adding an entry extends that index and erasing one rebuilds it. New tables
 * are linked to their parent and entered under their key at the same time. After a change, touch
 * and touch_value stamp the current generation on the table concerned and on the tables around it,
 * up to the root.
 */
#include <cstdlib>
#include <functional>
#include <limits>

#include "toml_edit/detail/model.hpp"

namespace corvane::toml_edit::detail {
namespace {

// Tables with fewer keys are searched linearly.
constexpr std::size_t kIndexThreshold = 8;

std::size_t hash_key(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

// Open addressing with linear probing. A slot holds the entry's position plus one, so 0 can mean
// empty. The slot count must be a power of two for the mask to work, and at least one slot must be
// free or the probe would not end.
void index_insert(std::vector<std::uint32_t>& slots, const std::vector<Entry>& entries, std::uint32_t index) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash_key(entries[index].key) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = index + 1;
}

}  // namespace

Span Model::append(std::string_view s) {
    if (text.size() + s.size() > std::numeric_limits<std::uint32_t>::max()) {
        // Offsets are 32 bits; a document is refused long before this (parse limit).
        std::abort();
    }
    // A span is an offset and a length, so it stays valid when the text is reallocated; a pointer
    // or string_view into the text would not.
    Span span{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(s.size())};
    text.append(s);
    return span;
}

// Returns the number of entries when the key is absent. A table without slots is scanned from the
// front.
std::size_t Model::find_index(Id table, std::string_view key) const {
    const TableNode& t = tables[table];
    if (t.slots.empty()) {
        for (std::size_t i = 0; i < t.entries.size(); ++i) {
            if (t.entries[i].key == key) return i;
        }
        return t.entries.size();
    }
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = hash_key(key) & mask; t.slots[i] != 0; i = (i + 1) & mask) {
        const std::size_t index = t.slots[i] - 1;
        if (t.entries[index].key == key) return index;
    }
    return t.entries.size();
}

// The pointer leads into the entry vector, so it must not be kept across an insertion or removal.
const Entry* Model::find(Id table, std::string_view key) const {
    const std::size_t i = find_index(table, key);
    return i < tables[table].entries.size() ? &tables[table].entries[i] : nullptr;
}

// Does not look for an existing entry of the same name; callers check with find first.
void Model::add_entry(Id table, std::string key, EntryKind kind, Id id) {
    TableNode& t = tables[table];
    t.entries.push_back(Entry{std::move(key), kind, id});
    if (t.entries.size() <= kIndexThreshold) return;
    // Keeps at least half of the slots empty. The ninth key builds an index of 64 slots (the first
    // power of two from 16 up that reaches 9 * 4 = 36); the 33rd key exceeds half of that and
    // leads to 256.
    if (t.slots.empty() || t.entries.size() * 2 > t.slots.size()) {
        rebuild_index(table);
    } else {
        index_insert(t.slots, t.entries, static_cast<std::uint32_t>(t.entries.size() - 1));
    }
}

void Model::erase_entry(Id table, std::size_t index) {
    TableNode& t = tables[table];
    t.entries.erase(t.entries.begin() + static_cast<std::ptrdiff_t>(index));
    // The entries after the erased one have moved down by one, which makes the positions stored in
    // the slots wrong.
    rebuild_index(table);
}

void Model::rebuild_index(Id table) {
    TableNode& t = tables[table];
    t.slots.clear();
    // Leaving the slots empty is what sends find_index to the linear search, also when a table
    // shrinks back to eight keys.
    if (t.entries.size() <= kIndexThreshold) return;
    std::size_t capacity = 16;
    while (capacity < t.entries.size() * 4) capacity *= 2;
    t.slots.assign(capacity, 0);
    for (std::uint32_t i = 0; i < t.entries.size(); ++i) index_insert(t.slots, t.entries, i);
}

Id Model::new_table(TableKind kind, Id parent, std::string key) {
    const Id id = static_cast<Id>(tables.size());
    TableNode& t = tables.emplace_back();
    t.kind = kind;
    t.parent = parent;
    t.changed = generation;
    // A copy, because the key itself may be moved into the parent's entry below.
    t.key = key;
    if (parent != kNone) t.depth = static_cast<std::uint16_t>(tables[parent].depth + 1);
    // An element of an array of tables gets no entry: the parent's single entry for that key names
    // the whole array.
    if (parent != kNone && kind != TableKind::array_element)
        add_entry(parent, std::move(key), EntryKind::table, id);
    return id;
}

Id Model::new_section(Span prefix, Span header, Id table) {
    const Id id = static_cast<Id>(sections.size());
    Section& s = sections.emplace_back();
    s.prefix = prefix;
    s.header = header;
    s.table = table;
    return id;
}

namespace {

// The table whose key-value holds `value`, through any arrays and inline tables
// between them; kNone when nothing live holds it.
Id holder_of(const Model& m, Id value) {
    // Each round climbs one array and scans the model linearly, so this is costly on large
    // documents. In a = [[1]] the value 1 leads to the inner array, that to the outer one, and
    // that to the key-value of a.
    for (;;) {
        for (const KeyValue& kv : m.kvs)
            if (kv.alive && kv.value == value) return kv.table;
        Id outer = kNone;
        for (std::size_t c = 0; c < m.containers.size() && outer == kNone; ++c)
            for (const ArrayElem& e : m.containers[c].elems)
                if (e.value == value) {
                    outer = static_cast<Id>(c);
                    break;
                }
        if (outer == kNone) return kNone;
        Id array = kNone;
        for (std::size_t v = 0; v < m.values.size(); ++v)
            if (m.values[v].alive && m.values[v].container == outer) {
                array = static_cast<Id>(v);
                break;
            }
        if (array == kNone) return kNone;
        value = array;
    }
}

}  // namespace

void Model::touch(Id table) {
    while (table != kNone) {
        TableNode& t = tables[table];
        t.changed = generation;
        if (t.parent != kNone) {
            table = t.parent;
        } else if (t.kind == TableKind::inline_) {
            // An inline table has no parent link, so the climb goes on through the key-value that
            // holds it. If none is found, the whole document is marked as changed.
            table = holder_of(*this, t.inline_value);
            if (table == kNone) all_changed = generation;
        } else {
            table = kNone;
        }
    }
}

void Model::touch_value(Id value) {
    const Id table = holder_of(*this, value);
    if (table == kNone)
        all_changed = generation;
    else
        touch(table);
}

}  // namespace corvane::toml_edit::detail
