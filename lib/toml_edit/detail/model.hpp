#pragma once

// The document's storage. Text lives in one arena string; every node refers
// to its text by offset, so rendering is a walk that concatenates slices and
// copying a document is a plain member-wise copy.
//
// Two views are kept side by side: the physical one (sections in document
// order, each a header line and body lines) that rendering walks, and the
// logical one (tables with their keys) that lookups and edits use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::toml_edit::detail {

using Id = std::uint32_t;
inline constexpr Id kNone = ~Id{0};

struct Span {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
};

enum class ValueKind : std::uint8_t {
    basic_string,
    multi_line_basic_string,
    literal_string,
    multi_line_literal_string,
    integer,
    float_,
    boolean,
    offset_date_time,
    local_date_time,
    local_date,
    local_time,
    array,
    inline_table,
};

inline bool is_string_kind(ValueKind k) {
    return k <= ValueKind::multi_line_literal_string;
}

// One element of an array value: text before it (after '[' or ','), the value,
// text after it (before ',' or ']') and whether a comma follows.
struct ArrayElem {
    Span pre;
    Id value = kNone;
    Span post;
    bool comma = false;
};

// The parts of an array or inline table value.
struct Container {
    std::vector<ArrayElem> elems;  // arrays
    std::vector<Id> members;       // inline tables: key-value ids in order
    Span close;  // arrays: text after the last comma (or '[') before ']'; inline tables: inside empty braces
    Id table = kNone;  // inline tables: their logical table
};

struct ValueNode {
    ValueKind kind = ValueKind::integer;
    bool alive = true;
    Span raw;              // scalars: the token as written; containers: their text as parsed
    Id container = kNone;  // arrays and inline tables
};

// A key-value: a body line of a section, or a member of an inline table.
struct KeyValue {
    Span lead;  // line: indentation, key, '=' and spaces; member: spaces after '{' or ',', key, '='
    Id value = kNone;
    Span tail;         // line: spaces, comment and line ending; member: spaces before ',' or '}'
    Id table = kNone;  // the logical table that holds the last key segment
    Id host = kNone;   // the section of the line, or the inline table value of the member
    bool in_inline = false;
    bool alive = true;
};

enum class TableKind : std::uint8_t { root, header, implicit, dotted, array_element, inline_ };
enum class EntryKind : std::uint8_t { value, table, array_of_tables };

struct Entry {
    std::string key;
    EntryKind kind;
    Id id;  // Value: key-value id; Table: table id; ArrayOfTables: array id
};

struct TableNode {
    TableKind kind = TableKind::header;
    bool alive = true;
    bool host_inline = false;   // Dotted: host is an inline table value
    std::uint16_t depth = 0;    // tables between it and the root
    std::uint64_t changed = 0;  // the edit generation that last changed it or anything under it
    std::string key;            // key in the parent (array elements: the array's key)
    Id parent = kNone;          // enclosing table; for array elements the table holding the array
    Id aot = kNone;             // array elements: their array
    Id section = kNone;         // root, header, array_element: the section its header opens
    Id host = kNone;            // dotted: the section or inline value holding its key-values
    Id inline_value = kNone;    // Inline: its value node
    std::vector<Entry> entries;
    std::vector<std::uint32_t> slots;  // open-addressing index into entries (index + 1); empty while small
};

struct ArrayOfTables {
    bool alive = true;
    std::string key;
    Id parent = kNone;
    std::vector<Id> elements;
};

// A body line: a blank or comment line (kv == kNone), or a key-value line.
struct BodyItem {
    Span trivia;
    Id kv = kNone;
};

struct Section {
    bool alive = true;
    Span prefix;  // blank and comment lines above the header that belong to it
    Span header;  // the header line with its line ending; empty for the root
    Id table = kNone;
    std::vector<BodyItem> body;
};

struct Model {
    std::string text;  // arena: the parsed text, then every text an edit writes
    std::string newline = "\n";
    Span bom;
    Span trailer;  // blank and comment lines at the end that belong to no section
    std::vector<Section> sections;
    std::vector<Id> order;  // live sections in document order; order[0] is the root's
    std::vector<TableNode> tables;
    std::vector<ArrayOfTables> arrays;
    std::vector<KeyValue> kvs;
    std::vector<ValueNode> values;
    std::vector<Container> containers;
    Id root = 0;
    // Edit tracking: every edit operation starts a new generation; tables it
    // creates or changes, and their ancestors, are stamped with it.
    std::uint64_t generation = 0;
    std::uint64_t all_changed = 0;  // a change whose table could not be found

    Container& box(Id value) { return containers[values[value].container]; }
    const Container& box(Id value) const { return containers[values[value].container]; }

    std::string_view view(Span s) const { return std::string_view(text).substr(s.off, s.len); }
    Span append(std::string_view s);

    // Logical tables.
    const Entry* find(Id table, std::string_view key) const;
    std::size_t find_index(Id table, std::string_view key) const;  // entries.size() when absent
    void add_entry(Id table, std::string key, EntryKind kind, Id id);
    void erase_entry(Id table, std::size_t index);
    void rebuild_index(Id table);

    Id new_table(TableKind kind, Id parent, std::string key);
    Id new_section(Span prefix, Span header, Id table);

    // Stamps the table and every table above it (through the value that holds
    // an inline table) with the current generation.
    void touch(Id table);
    // The same for the table that holds a value, found by searching.
    void touch_value(Id value);
};

// Parsing (parser.cpp). Offsets are positions in model.text.
struct Failure {
    std::size_t offset;
    std::string message;
};
bool parse_document(Model& m, Failure& fail);
// Parses one value from text already appended to the arena (used to build
// the nodes of a value the editor writes); returns kNone on failure.
Id parse_value_at(Model& m, Span span, Failure& fail);

// Rendering (render.cpp).
void render(const Model& m, std::string& out);
void render_value(const Model& m, Id value, std::string& out);
void render_section(const Model& m, Id section, std::string& out);
// Line of the first text of a node, counting from 1; 0 when it has no text.
std::size_t line_of_section(const Model& m, Id section);
std::size_t line_of_kv(const Model& m, Id kv);
std::size_t line_of_value(const Model& m, Id value);

// Decoding (decode.cpp). The raw text was validated by the parser.
std::string decode_string(std::string_view raw, ValueKind kind);
std::string decode_key(std::string_view raw);  // one key segment as written

}  // namespace corvane::toml_edit::detail
