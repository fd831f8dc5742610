/*
 * Gives callers a way to read and edit a TOML text through small handles, each a pointer to the
 * document's one heap-held Model and a 32-bit index into it. Reads follow that index into the
 * model's tables, arrays, key-values or values, and scalars are decoded from their stored text on
 * request. Edits share one path: begin_edit raises the generation, a detail function changes the
 * model, and on success touch or touch_value records where the change was, which changed_since
 * later compares. The to_value functions walk the same handles recursively to build a Value
 * detached from the document.
 */
#include "toml_edit/document.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "toml_edit/detail/edit.hpp"
#include "toml_edit/detail/model.hpp"
#include "toml_edit/detail/scalar.hpp"

namespace corvane::toml_edit {

using detail::Id;
using detail::kNone;
using detail::Model;
using detail::ValueKind;

namespace {

// The arena uses 32-bit offsets; this leaves room for edits.
constexpr std::size_t kMaxDocument = std::size_t{1} << 30;

ParseError to_parse_error(const std::string& text, const detail::Failure& f) {
    // An offset past the end is pulled back to the end, so both loops stay inside the text.
    const std::size_t at = std::min(f.offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each multi-byte
        // character once, at its lead byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return ParseError{line, column, f.message};
}

// Every edit operation starts a generation of its own (see Model::touch).
Model& begin_edit(Model* m) {
    // Raised before the edit runs, so a failed edit uses up a number too, but its caller then
    // skips the touch and marks nothing as changed.
    ++m->generation;
    return *m;
}

// The detail line functions count from 1 and report 0 when there is no line to give; this turns
// that 0 into an empty optional.
std::optional<std::size_t> nonzero(std::size_t line) {
    if (line == 0) return std::nullopt;
    return line;
}

}  // namespace

// ---- Document

Document::Document() : m_model(std::make_unique<Model>()) {
    // The table and its section refer to each other by id. The table is made first, without a
    // section, and its section id is filled in once the section exists. Adding the section to the
    // order completes the empty document.
    Model& m = *m_model;
    m.root = m.new_table(detail::TableKind::root, kNone, {});
    const Id sec = m.new_section({}, {}, m.root);
    m.tables[m.root].section = sec;
    m.order.push_back(sec);
}

// Takes over a model that parse has already filled. It creates no root table or section, so it
// must not be given a bare Model.
Document::Document(std::unique_ptr<Model> model) : m_model(std::move(model)) {
}
Document::~Document() = default;
// Copies the whole model, generation included. Handles into the source keep pointing at the
// source's model, since they hold its address.
Document::Document(const Document& other) : m_model(std::make_unique<Model>(*other.m_model)) {
}
Document& Document::operator=(const Document& other) {
    // Assignment installs a new model and frees the old one, so handles taken from this document
    // before it are dangling and must be taken again. Contrast replace_with, which keeps the model
    // object.
    if (this != &other) m_model = std::make_unique<Model>(*other.m_model);
    return *this;
}
// Moving passes on the pointer and leaves the Model where it is in memory, which is why handles
// survive the move. The source is left with a null model.
Document::Document(Document&& other) noexcept = default;
Document& Document::operator=(Document&& other) noexcept = default;

std::expected<Document, ParseError> Document::parse(std::string_view text) {
    if (text.size() > kMaxDocument)
        return std::unexpected(ParseError{1, std::nullopt, "document is larger than 1 GiB"});
    auto model = std::make_unique<Model>();
    // Reserves an eighth more than the text plus 64 bytes, so that text added by edits need not
    // reallocate at once: 800 bytes of input reserve 800 + 100 + 64 = 964.
    model->text.reserve(text.size() + text.size() / 8 + 64);
    model->text.assign(text);
    detail::Failure failure;
    if (!detail::parse_document(*model, failure))
        return std::unexpected(to_parse_error(model->text, failure));
    return Document(std::move(model));
}

void Document::replace_with(Document&& other) {
    // Worked out before the move, because the move overwrites this model's generation with the
    // other's.
    const std::uint64_t next = m_model->generation + 1;
    // The same model object: a handle taken before points at no freed memory.
    *m_model = std::move(*other.m_model);
    m_model->generation = next;
    // One stamp marks the whole document: if the generation was 7, both fields become 8, and
    // changed_since(7) is true for every table without a look at its own stamp.
    m_model->all_changed = next;
}

std::uint64_t Document::generation() const {
    return m_model->generation;
}

std::string Document::render() const {
    std::string out;
    out.reserve(m_model->text.size());
    detail::render(*m_model, out);
    return out;
}

void Document::render_to(std::string& out) const {
    detail::render(*m_model, out);
}

TableRef Document::root() {
    return TableRef(m_model.get(), m_model->root);
}

std::string_view Document::newline() const {
    return m_model->newline;
}

namespace {

template <class T>
std::expected<T, EditError> stale() {
    return std::unexpected(EditError{EditErrorKind::stale, "the table or value was removed"});
}

}  // namespace

// ---- ItemRef

std::optional<ValueRef> ItemRef::as_value() const {
    // The meaning of m_id depends on m_kind: a key-value index for a value, a table index for a
    // table, an array index for an array of tables. A value therefore takes one more step, from
    // the key-value to the value it holds.
    if (m_kind != ItemKind::value) return std::nullopt;
    return ValueRef(m_model, (*m_model).kvs[m_id].value);
}

std::optional<TableRef> ItemRef::as_table() const {
    if (m_kind != ItemKind::table) return std::nullopt;
    return TableRef(m_model, m_id);
}

std::optional<ArrayOfTablesRef> ItemRef::as_array_of_tables() const {
    if (m_kind != ItemKind::array_of_tables) return std::nullopt;
    return ArrayOfTablesRef(m_model, m_id);
}

std::optional<std::size_t> ItemRef::line() const {
    switch (m_kind) {
        case ItemKind::value: {
            const Model& m = (*m_model);
            // The other two kinds leave this check to the handle they convert to; a key-value has
            // no handle of its own, so it is checked here.
            if (!m.kvs[m_id].alive) return std::nullopt;
            return nonzero(detail::line_of_kv(m, m_id));
        }
        case ItemKind::table:
            return as_table()->line();
        case ItemKind::array_of_tables:
            return as_array_of_tables()->line();
    }
    return std::nullopt;
}

// ---- TableRef

bool TableRef::changed_since(std::uint64_t generation) const {
    const Model& m = (*m_model);
    // The comparison is strict: a reader that noted generation 5 sees a table stamped 6 as
    // changed, but not one stamped 5. A removed table counts as changed, and valid() must come
    // before the lookup because the index may be out of range.
    return m.all_changed > generation || !valid() || m.tables[m_id].changed > generation;
}

bool TableRef::valid() const {
    const Model& m = (*m_model);
    // The range test matters after replace_with, when the same model object may hold fewer tables
    // than when the handle was taken.
    return m_id < m.tables.size() && m.tables[m_id].alive;
}

TableStyle TableRef::style() const {
    switch ((*m_model).tables[m_id].kind) {
        case detail::TableKind::root:
            return TableStyle::root;
        case detail::TableKind::header:
            return TableStyle::header;
        case detail::TableKind::implicit:
            return TableStyle::implicit;
        case detail::TableKind::dotted:
            return TableStyle::dotted;
        case detail::TableKind::array_element:
            return TableStyle::array_element;
        case detail::TableKind::inline_:
            return TableStyle::inline_;
    }
    return TableStyle::header;
}

std::size_t TableRef::size() const {
    // A removed table reports 0 entries, so loops bounded by size() do nothing on a stale handle.
    return valid() ? (*m_model).tables[m_id].entries.size() : 0;
}

std::string_view TableRef::key_at(std::size_t index) const {
    // Neither the index nor the handle is checked here or in item_at; callers keep the index below
    // size(), which covers both.
    return (*m_model).tables[m_id].entries[index].key;
}

ItemRef TableRef::item_at(std::size_t index) const {
    const detail::Entry& e = (*m_model).tables[m_id].entries[index];
    const ItemKind kind = e.kind == detail::EntryKind::value   ? ItemKind::value
                          : e.kind == detail::EntryKind::table ? ItemKind::table
                                                               : ItemKind::array_of_tables;
    return ItemRef(m_model, kind, e.id);
}

std::optional<ItemRef> TableRef::get(std::string_view key) const {
    if (!valid()) return std::nullopt;
    const Model& m = (*m_model);
    const std::size_t i = m.find_index(m_id, key);
    // find_index signals a missing key by returning the number of entries, one past the last valid
    // index.
    if (i == m.tables[m_id].entries.size()) return std::nullopt;
    return item_at(i);
}

std::optional<ValueRef> TableRef::value(std::string_view key) const {
    const auto item = get(key);
    if (!item) return std::nullopt;
    return item->as_value();
}

std::optional<std::size_t> TableRef::line() const {
    if (!valid()) return std::nullopt;
    const Model& m = (*m_model);
    const detail::TableNode& n = m.tables[m_id];
    switch (n.kind) {
        case detail::TableKind::root:
            return 1;
        case detail::TableKind::header:
        case detail::TableKind::array_element:
            return nonzero(detail::line_of_section(m, n.section));
        case detail::TableKind::dotted:
            return nonzero(detail::line_of_dotted(m, m_id));
        case detail::TableKind::inline_:
            return nonzero(detail::line_of_value(m, n.inline_value));
        case detail::TableKind::implicit:
            return std::nullopt;
    }
    return std::nullopt;
}

std::expected<ValueRef, EditError> TableRef::insert(std::string_view key, const Value& value) {
    auto r = detail::insert_value(begin_edit(m_model), m_id, key, value);
    if (!r) return std::unexpected(r.error());
    // The stamp goes on the table that received the key. Touching before the error check would
    // report a change for an edit that was refused.
    m_model->touch(m_id);
    return ValueRef(m_model, *r);
}

std::expected<ValueRef, EditError> TableRef::insert_before(std::string_view before, std::string_view key,
                                                           const Value& value) {
    // The detail function takes `before` last, while this method takes it first. Both are string
    // views, so swapped arguments would still compile.
    auto r = detail::insert_value_before(begin_edit(m_model), m_id, key, value, before);
    if (!r) return std::unexpected(r.error());
    m_model->touch(m_id);
    return ValueRef(m_model, *r);
}

std::expected<ValueRef, EditError> TableRef::set(std::string_view key, const Value& value) {
    auto r = detail::set_value(begin_edit(m_model), m_id, key, value);
    if (!r) return std::unexpected(r.error());
    m_model->touch(m_id);
    return ValueRef(m_model, *r);
}

std::expected<TableRef, EditError> TableRef::insert_table(std::string_view key, const Table& content) {
    auto r = detail::insert_table(begin_edit(m_model), m_id, key, content);
    if (!r) return std::unexpected(r.error());
    // Marks the parent, whose set of keys has grown; the returned handle refers to the new child.
    m_model->touch(m_id);
    return TableRef(m_model, *r);
}

std::expected<ArrayOfTablesRef, EditError> TableRef::insert_array_of_tables(std::string_view key) {
    auto r = detail::insert_array_of_tables(begin_edit(m_model), m_id, key);
    if (!r) return std::unexpected(r.error());
    m_model->touch(m_id);
    return ArrayOfTablesRef(m_model, *r);
}

std::expected<void, EditError> TableRef::remove(std::string_view key) {
    auto r = detail::remove_key(begin_edit(m_model), m_id, key);
    if (r) m_model->touch(m_id);
    return r;
}

std::expected<void, EditError> TableRef::assign(const Table& content) {
    auto r = detail::assign_table(begin_edit(m_model), m_id, content);
    if (r) m_model->touch(m_id);
    return r;
}

std::expected<TableRef, EditError> TableRef::get_or_insert_table(std::string_view key) {
    // Needed ahead of get, which answers a removed table with an empty optional, just as for a
    // missing key; without this check a stale handle would go on to insert.
    if (!valid()) return stale<TableRef>();
    if (const auto item = get(key)) {
        if (auto t = item->as_table()) return *t;
        if (auto v = item->as_value()) {
            // An inline table is stored as a value, so it takes this second route, and `a = { b =
            // 1 }` is returned as readily as `[a]`. Finding a table starts no edit and leaves the
            // generation alone.
            if (auto t = v->as_table()) return *t;
        }
        return std::unexpected(
            EditError{EditErrorKind::not_allowed, fmt::format("`{}` is not a table", format_key(key))});
    }
    return insert_table(key);
}

std::expected<ArrayOfTablesRef, EditError> TableRef::get_or_insert_array_of_tables(std::string_view key) {
    if (!valid()) return stale<ArrayOfTablesRef>();
    if (const auto item = get(key)) {
        // Only [[key]] entries qualify. An ordinary array value such as `key = []` is refused,
        // even though to_value gives both the same shape.
        if (auto a = item->as_array_of_tables()) return *a;
        return std::unexpected(EditError{EditErrorKind::not_allowed,
                                         fmt::format("`{}` is not an array of tables", format_key(key))});
    }
    return insert_array_of_tables(key);
}

// ---- ArrayOfTablesRef

bool ArrayOfTablesRef::valid() const {
    const Model& m = (*m_model);
    return m_id < m.arrays.size() && m.arrays[m_id].alive;
}

std::size_t ArrayOfTablesRef::size() const {
    return valid() ? (*m_model).arrays[m_id].elements.size() : 0;
}

std::optional<TableRef> ArrayOfTablesRef::at(std::size_t index) const {
    // Since size() is 0 for a removed array, this one test covers stale handles as well as indexes
    // past the end.
    if (index >= size()) return std::nullopt;
    return TableRef(m_model, (*m_model).arrays[m_id].elements[index]);
}

std::optional<std::size_t> ArrayOfTablesRef::line() const {
    const auto first = at(0);
    if (!first) return std::nullopt;
    return first->line();
}

std::expected<TableRef, EditError> ArrayOfTablesRef::push_back(const Table& content) {
    auto r = detail::push_table(begin_edit(m_model), m_id, content);
    if (!r) return std::unexpected(r.error());
    // Touches the new entry's own table, not the array, because touch works on table ids and an
    // array id counts in a different list.
    m_model->touch(*r);
    return TableRef(m_model, *r);
}

std::expected<TableRef, EditError> ArrayOfTablesRef::replace(std::size_t index, const Table& content) {
    // at() gives the same empty result for a removed array and a bad index; checking first keeps
    // the two errors apart.
    if (!valid()) return stale<TableRef>();
    const auto table = at(index);
    if (!table) return std::unexpected(EditError{EditErrorKind::out_of_range, "no such array entry"});
    auto r = detail::assign_table(begin_edit(m_model), table->m_id, content);
    if (!r) return std::unexpected(r.error());
    m_model->touch(table->m_id);
    // assign_table refills the entry's existing table, so its id stays the same and the handle
    // found above is still the right one to return.
    return *table;
}

std::expected<void, EditError> ArrayOfTablesRef::erase(std::size_t index) {
    auto r = detail::erase_table(begin_edit(m_model), m_id, index);
    // The entry is gone by now, so the change is recorded on the table that contains the array.
    // The array's own record is read after the erase for this.
    if (r) m_model->touch(m_model->arrays[m_id].parent);
    return r;
}

// ---- ArrayRef

bool ArrayRef::valid() const {
    const Model& m = (*m_model);
    return m_id < m.values.size() && m.values[m_id].alive;
}

std::size_t ArrayRef::size() const {
    return valid() ? (*m_model).box(m_id).elems.size() : 0;
}

std::optional<ValueRef> ArrayRef::at(std::size_t index) const {
    if (index >= size()) return std::nullopt;
    // An ArrayRef holds the id of the array's value; the elements sit in that value's box, each
    // naming the id of its own value.
    return ValueRef(m_model, (*m_model).box(m_id).elems[index].value);
}

std::expected<ValueRef, EditError> ArrayRef::push_back(const Value& value) {
    auto r = detail::array_push(begin_edit(m_model), m_id, value);
    if (!r) return std::unexpected(r.error());
    // An array is identified by a value id, not a table id, so it needs touch_value. Passing m_id
    // to touch would mark an unrelated table.
    m_model->touch_value(m_id);
    return ValueRef(m_model, *r);
}

std::expected<ValueRef, EditError> ArrayRef::replace(std::size_t index, const Value& value) {
    auto r = detail::array_replace(begin_edit(m_model), m_id, index, value);
    if (!r) return std::unexpected(r.error());
    m_model->touch_value(m_id);
    // The handle is built from the id array_replace returns; use it instead of one taken for the
    // old element.
    return ValueRef(m_model, *r);
}

std::expected<void, EditError> ArrayRef::erase(std::size_t index) {
    auto r = detail::array_erase(begin_edit(m_model), m_id, index);
    if (r) m_model->touch_value(m_id);
    return r;
}

// ---- ValueRef

namespace {

// Indexes without a range or alive check, so callers of type() and the as_ methods should first
// make sure that valid() holds.
const detail::ValueNode& node(const Model* m, Id id) {
    return m->values[id];
}

// Parses the scalar's source text again on each call; nothing decoded is cached in the node. The
// error text is dropped, as callers turn a failure into an empty optional.
bool read(const Model* model, Id id, detail::Scalar& out) {
    const Model& m = *model;
    std::string error;
    return detail::read_scalar(m.view(m.values[id].raw), out, error);
}

}  // namespace

bool ValueRef::valid() const {
    const Model& m = (*m_model);
    return m_id < m.values.size() && m.values[m_id].alive;
}

ValueType ValueRef::type() const {
    // The four string spellings collapse into one type here; string_style keeps them apart.
    switch (node(m_model, m_id).kind) {
        case ValueKind::basic_string:
        case ValueKind::multi_line_basic_string:
        case ValueKind::literal_string:
        case ValueKind::multi_line_literal_string:
            return ValueType::string;
        case ValueKind::integer:
            return ValueType::integer;
        case ValueKind::float_:
            return ValueType::float_;
        case ValueKind::boolean:
            return ValueType::boolean;
        case ValueKind::offset_date_time:
            return ValueType::offset_date_time;
        case ValueKind::local_date_time:
            return ValueType::local_date_time;
        case ValueKind::local_date:
            return ValueType::local_date;
        case ValueKind::local_time:
            return ValueType::local_time;
        case ValueKind::array:
            return ValueType::array;
        case ValueKind::inline_table:
            return ValueType::inline_table;
    }
    return ValueType::string;
}

std::string ValueRef::raw() const {
    std::string out;
    detail::render_value((*m_model), m_id, out);
    return out;
}

std::optional<std::size_t> ValueRef::line() const {
    if (!valid()) return std::nullopt;
    return nonzero(detail::line_of_value((*m_model), m_id));
}

std::optional<std::string> ValueRef::as_string() const {
    const Model& m = (*m_model);
    const detail::ValueNode& v = m.values[m_id];
    // The kind is passed on to decode_string because it tells which quotes surround the raw text
    // and whether escapes apply.
    if (!detail::is_string_kind(v.kind)) return std::nullopt;
    return detail::decode_string(m.view(v.raw), v.kind);
}

std::optional<StringStyle> ValueRef::string_style() const {
    switch (node(m_model, m_id).kind) {
        case ValueKind::basic_string:
            return StringStyle::basic;
        case ValueKind::multi_line_basic_string:
            return StringStyle::multi_line_basic;
        case ValueKind::literal_string:
            return StringStyle::literal;
        case ValueKind::multi_line_literal_string:
            return StringStyle::multi_line_literal;
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> ValueRef::as_integer() const {
    detail::Scalar s;
    // The kind test comes first, so text of another kind is never parsed. An integer is not
    // converted for as_float, nor a float for as_integer: `1` and `1.0` each answer to one
    // accessor.
    if (node(m_model, m_id).kind != ValueKind::integer || !read(m_model, m_id, s)) return std::nullopt;
    return s.integer;
}

std::optional<double> ValueRef::as_float() const {
    detail::Scalar s;
    if (node(m_model, m_id).kind != ValueKind::float_ || !read(m_model, m_id, s)) return std::nullopt;
    return s.real;
}

std::optional<bool> ValueRef::as_bool() const {
    if (node(m_model, m_id).kind != ValueKind::boolean) return std::nullopt;
    return (*m_model).view(node(m_model, m_id).raw) == "true";
}

std::optional<Date> ValueRef::as_date() const {
    detail::Scalar s;
    if (node(m_model, m_id).kind != ValueKind::local_date || !read(m_model, m_id, s)) return std::nullopt;
    return s.date_time.date;
}

std::optional<Time> ValueRef::as_time() const {
    detail::Scalar s;
    if (node(m_model, m_id).kind != ValueKind::local_time || !read(m_model, m_id, s)) return std::nullopt;
    return s.date_time.time;
}

std::optional<DateTime> ValueRef::as_date_time() const {
    const ValueKind k = node(m_model, m_id).kind;
    detail::Scalar s;
    // Both date-time kinds share this accessor, whereas a lone date or time has its own and yields
    // an empty optional here.
    if ((k != ValueKind::offset_date_time && k != ValueKind::local_date_time) || !read(m_model, m_id, s))
        return std::nullopt;
    return s.date_time;
}

std::optional<ArrayRef> ValueRef::as_array() const {
    if (node(m_model, m_id).kind != ValueKind::array) return std::nullopt;
    return ArrayRef(m_model, m_id);
}

std::optional<TableRef> ValueRef::as_table() const {
    if (node(m_model, m_id).kind != ValueKind::inline_table) return std::nullopt;
    // The box names the table node behind the inline value, so the result is an ordinary TableRef
    // with the same reading and editing methods as a header table.
    return TableRef(m_model, (*m_model).box(m_id).table);
}

namespace {

// Declared early because tables and items convert each other recursively.
Value table_to_value(TableRef t);

Value item_to_value(const ItemRef& item) {
    if (auto v = item.as_value()) return v->to_value();
    if (auto t = item.as_table()) return table_to_value(*t);
    Value::Array entries;
    const ArrayOfTablesRef a = *item.as_array_of_tables();
    // Entries are not filtered: an empty [[x]] still has its header line, so it becomes an empty
    // inline table in the array.
    for (std::size_t i = 0; i < a.size(); ++i) entries.push_back(table_to_value(*a.at(i)));
    return Value(std::move(entries));
}

// Empty arrays of tables and empty tables without a header have no text;
// like a reader of the rendered document, the conversion does not see them.
bool has_no_text(const ItemRef& item, const Value& value) {
    // An ordinary `x = []` also converts to an empty array, but it is not an array of tables and
    // so is kept.
    if (const auto* items = value.as_array(); items && item.is_array_of_tables()) return items->empty();
    const auto table = item.as_table();
    const auto* entries = value.as_inline_table();
    if (!table || !entries) return false;
    const TableStyle style = table->style();
    // An empty [t] has a header line and is kept; only the two styles without one are dropped.
    return (style == TableStyle::implicit || style == TableStyle::dotted) && entries->empty();
}

Value table_to_value(TableRef t) {
    Value::InlineTable entries;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const ItemRef item = t.item_at(i);
        Value value = item_to_value(item);
        // The test looks at the converted value, so omissions carry upwards: an implicit table
        // whose only key is an empty array of tables converts to no entries and is left out in
        // turn.
        if (!has_no_text(item, value)) entries.push_back(Entry{std::string(t.key_at(i)), std::move(value)});
    }
    return Value(std::move(entries));
}

}  // namespace

Value TableRef::to_value() const {
    return table_to_value(*this);
}

Value ValueRef::to_value() const {
    // Each case calls the accessor that accepts exactly that type, so the optional is filled as
    // long as the stored text parses as its kind. An edit that stores text not matching the kind
    // would break these dereferences.
    switch (type()) {
        case ValueType::string:
            return Value(*as_string());
        case ValueType::integer:
            return Value(*as_integer());
        case ValueType::float_:
            return Value(*as_float());
        case ValueType::boolean:
            return Value(*as_bool());
        case ValueType::local_date:
            return Value(*as_date());
        case ValueType::local_time:
            return Value(*as_time());
        case ValueType::offset_date_time:
        case ValueType::local_date_time:
            return Value(*as_date_time());
        case ValueType::array: {
            Value::Array items;
            const ArrayRef a = *as_array();
            for (std::size_t i = 0; i < a.size(); ++i) items.push_back(a.at(i)->to_value());
            return Value(std::move(items));
        }
        case ValueType::inline_table:
            return table_to_value(*as_table());
    }
    return Value();
}

}  // namespace corvane::toml_edit
