#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toml_edit/error.hpp"
#include "toml_edit/value.hpp"

namespace corvane::toml_edit {

namespace detail {
struct Model;
}

class Document;
class TableRef;
class ArrayOfTablesRef;
class ArrayRef;
class ValueRef;

// How a table is spelled in the text.
enum class TableStyle {
    root,           // the top of the document
    header,         // opened by its own [header] line
    implicit,       // no text of its own: it exists because of [its.sub.tables] (or was created empty)
    dotted,         // created by dotted keys (a.b = 1)
    array_element,  // one [[entry]] of an array of tables
    inline_,        // an inline table value { a = 1 }
};

enum class StringStyle { basic, multi_line_basic, literal, multi_line_literal };

// What a key of a table holds. An inline table is a value here; header,
// implicit and dotted tables are tables.
class ItemRef {
public:
    ItemKind kind() const { return m_kind; }
    bool is_value() const { return m_kind == ItemKind::value; }
    bool is_table() const { return m_kind == ItemKind::table; }
    bool is_array_of_tables() const { return m_kind == ItemKind::array_of_tables; }
    std::optional<ValueRef> as_value() const;
    std::optional<TableRef> as_table() const;
    std::optional<ArrayOfTablesRef> as_array_of_tables() const;
    std::optional<std::size_t> line() const;

private:
    friend class TableRef;
    ItemRef(detail::Model* model, ItemKind kind, std::uint32_t id) : m_model(model), m_kind(kind), m_id(id) {}
    detail::Model* m_model;
    ItemKind m_kind;
    std::uint32_t m_id;
};

// Handles are small views into a document. They stay valid across edits of
// other parts of the document and across moves of the document; a handle to
// something removed reports Stale. Handles of a copy come from the copy.
class TableRef {
public:
    TableStyle style() const;
    bool valid() const;
    std::size_t size() const;
    // Keys in the order they were defined; index < size().
    std::string_view key_at(std::size_t index) const;
    ItemRef item_at(std::size_t index) const;
    std::optional<ItemRef> get(std::string_view key) const;
    bool contains(std::string_view key) const { return get(key).has_value(); }
    // Shorthand for get(key)->as_value() when the key holds a value.
    std::optional<ValueRef> value(std::string_view key) const;

    // Line of the table's header, or of its first key for dotted and inline
    // tables; none for a table with no text.
    std::optional<std::size_t> line() const;

    // The whole table as a reader of the rendered text sees it: arrays of
    // tables become arrays of inline tables, and what has no text (an empty
    // array of tables, an empty implicit table) is left out.
    Value to_value() const;

    // Adds a key after the table's last key. Fails with KeyExists.
    std::expected<ValueRef, EditError> insert(std::string_view key, const Value& value);
    // Adds a key on the line above the key `before` (an existing key-value
    // line of this table's own section); otherwise like insert. Fails with
    // KeyExists.
    std::expected<ValueRef, EditError> insert_before(std::string_view before, std::string_view key,
                                                     const Value& value);
    // Replaces the value of an existing key in place (the key, its spacing and
    // its comment stay), or inserts the key at the end.
    std::expected<ValueRef, EditError> set(std::string_view key, const Value& value);
    // Adds a sub-table after the table's existing content. An empty sub-table
    // is implicit: it gets a header line only once it holds a key-value.
    // Inside an inline table the sub-table is an inline table value.
    std::expected<TableRef, EditError> insert_table(std::string_view key, const Table& content = {});
    // Adds an empty array of tables; its entries are written by push_back.
    std::expected<ArrayOfTablesRef, EditError> insert_array_of_tables(std::string_view key);
    // Removes the key with everything under it: its line, its header and the
    // lines of its sub-tables.
    std::expected<void, EditError> remove(std::string_view key);
    // Replaces the whole content of the table by the given key-values. A
    // header table keeps the comment lines above its header; its header line,
    // body and sub-tables are written anew.
    std::expected<void, EditError> assign(const Table& content);

    // The existing table under key, or a new empty implicit one.
    std::expected<TableRef, EditError> get_or_insert_table(std::string_view key);
    // The existing array of tables under key, or a new empty one.
    std::expected<ArrayOfTablesRef, EditError> get_or_insert_array_of_tables(std::string_view key);

    // Whether an edit after `generation` (see Document::generation) changed the
    // table or anything under it; a table created since counts as changed.
    bool changed_since(std::uint64_t generation) const;
    // Stays the same for the life of the table, across edits; no other live
    // table of the document has it.
    std::uint32_t identity() const { return m_id; }

    bool operator==(const TableRef&) const = default;

private:
    friend class Document;
    friend class ItemRef;
    friend class ValueRef;
    friend class ArrayOfTablesRef;
    TableRef(detail::Model* model, std::uint32_t id) : m_model(model), m_id(id) {}
    detail::Model* m_model;
    std::uint32_t m_id;
};

// An array of tables ([[name]] entries).
class ArrayOfTablesRef {
public:
    bool valid() const;
    std::size_t size() const;
    std::optional<TableRef> at(std::size_t index) const;
    // Line of the first entry's header.
    std::optional<std::size_t> line() const;

    // Appends an entry after the last one, with a blank line before its header.
    std::expected<TableRef, EditError> push_back(const Table& content);
    // Replaces the entry at index (see TableRef::assign).
    std::expected<TableRef, EditError> replace(std::size_t index, const Table& content);
    // Removes the entry with its sub-tables and the comment lines above it.
    std::expected<void, EditError> erase(std::size_t index);

    bool operator==(const ArrayOfTablesRef&) const = default;

private:
    friend class ItemRef;
    friend class TableRef;
    ArrayOfTablesRef(detail::Model* model, std::uint32_t id) : m_model(model), m_id(id) {}
    detail::Model* m_model;
    std::uint32_t m_id;
};

// An array value ([1, 2, 3]).
class ArrayRef {
public:
    bool valid() const;
    std::size_t size() const;
    std::optional<ValueRef> at(std::size_t index) const;

    // Appends in the array's own layout: on the same line, or on a new line
    // with the indentation of the last element.
    std::expected<ValueRef, EditError> push_back(const Value& value);
    std::expected<ValueRef, EditError> replace(std::size_t index, const Value& value);
    std::expected<void, EditError> erase(std::size_t index);

    bool operator==(const ArrayRef&) const = default;

private:
    friend class ValueRef;
    ArrayRef(detail::Model* model, std::uint32_t id) : m_model(model), m_id(id) {}
    detail::Model* m_model;
    std::uint32_t m_id;
};

class ValueRef {
public:
    bool valid() const;
    ValueType type() const;
    // The value exactly as written (as it renders).
    std::string raw() const;
    std::optional<std::size_t> line() const;

    std::optional<std::string> as_string() const;
    std::optional<StringStyle> string_style() const;
    std::optional<std::int64_t> as_integer() const;
    std::optional<double> as_float() const;
    std::optional<bool> as_bool() const;
    std::optional<Date> as_date() const;           // local dates only
    std::optional<Time> as_time() const;           // local times only
    std::optional<DateTime> as_date_time() const;  // offset and local date-times
    std::optional<ArrayRef> as_array() const;
    std::optional<TableRef> as_table() const;  // inline tables
    // The whole value, decoded.
    Value to_value() const;

    bool operator==(const ValueRef&) const = default;

private:
    friend class ItemRef;
    friend class TableRef;
    friend class ArrayRef;
    ValueRef(detail::Model* model, std::uint32_t id) : m_model(model), m_id(id) {}
    detail::Model* m_model;
    std::uint32_t m_id;
};

// A TOML document that keeps all of its text. Rendering an unedited document
// gives back the parsed text byte for byte; an edit rewrites only the text of
// what it changes. Copies are complete and independent. A document is not
// safe for concurrent use; a moved-from document may only be assigned to or
// destroyed.
class Document {
public:
    Document();
    ~Document();
    Document(const Document& other);
    Document& operator=(const Document& other);
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;

    // Full TOML 1.0 validation; the first fault is reported with its line.
    static std::expected<Document, ParseError> parse(std::string_view text);

    std::string render() const;
    void render_to(std::string& out) const;

    // Counts the edit operations made on this document (copies continue the
    // count), so that a reader can later ask what changed since.
    std::uint64_t generation() const;

    TableRef root();

    // Takes the content of `other` as one edit of this document (say, a parse
    // of text written in its place): the generation goes on from this one's
    // and everything counts as changed. Handles taken before must be taken again.
    void replace_with(Document&& other);

    // The line ending new lines are written with: that of the parsed text's
    // first line, "\n" for an empty document.
    std::string_view newline() const;

private:
    explicit Document(std::unique_ptr<detail::Model> model);
    std::unique_ptr<detail::Model> m_model;
};

}  // namespace corvane::toml_edit
