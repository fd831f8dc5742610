#pragma once

// What every record reader shares (the inventory's, and the IPC commands'
// arguments), over TOML (our own toml_edit document, or another reader's tree
// seen through OtherNode) and JSON (nlohmann) values alike. Refusals follow one template set:
//   "unknown field `{}`, expected {}"    "missing field `{}`"
//   "duplicate field `{}`"               "unknown variant `{}`, expected {}"
//   "invalid type: {}, expected {}"      "invalid value: {}, expected {}"
//   "invalid length {}, expected {}"
// A string value is never quoted in a refusal (a password typed under the wrong
// key would land in the message and the log); it is named by its key path
// instead: "string at `device[2].port`".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/inventory/types.hpp"
#include "toml_edit/document.hpp"

namespace corvane::core::inventory::records {

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);

// How a float found in a TOML file is named (shortest round-trip digits, never
// in exponent form, ".0" added to whole numbers) and in JSON (the same digits,
// exponent form outside 1e-5 .. 1e16).
std::string toml_float_text(double value);
std::string json_float_text(double value);

// Where the reader is, for naming a value without quoting it.
class KeyPath {
public:
    void push_key(std::string_view key) { m_segments.push_back({key, npos}); }
    void push_index(std::size_t index) { m_segments.push_back({{}, index}); }
    void pop() { m_segments.pop_back(); }
    bool empty() const { return m_segments.empty(); }
    std::string render() const;

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    struct Segment {
        std::string_view key;
        std::size_t index;
    };
    std::vector<Segment> m_segments;
};

// Where a key was written. A document of our own computes line numbers by
// walking its text, so the position is only worked out when an error asks.
class KeyPosition {
public:
    KeyPosition(std::size_t line, std::size_t column) : m_line(line), m_column(column) {}
    explicit KeyPosition(toml_edit::ItemRef item) : m_item(item) {}
    std::size_t line() const;
    std::size_t column() const { return m_column; }

private:
    std::size_t m_line = 0;
    std::size_t m_column = 0;
    std::optional<toml_edit::ItemRef> m_item;
};

enum class ValueKind : std::uint8_t { null, boolean, integer, floating, string, array, table, datetime };

// A node of another TOML reader's tree (the tests' reference reader): what
// the record reader asks of it. A table's entries are in ascending byte order
// of their keys.
class OtherNode {
public:
    virtual ~OtherNode() = default;
    virtual ValueKind kind() const = 0;
    virtual std::string string() const = 0;
    virtual bool boolean() const = 0;
    virtual std::int64_t integer() const = 0;
    virtual double floating() const = 0;
    // Elements of an array, entries of a table.
    virtual std::size_t size() const = 0;
    virtual const OtherNode& at(std::size_t index) const = 0;
    virtual std::string_view key_at(std::size_t index) const = 0;
    virtual std::size_t key_line(std::size_t index) const = 0;
    virtual std::size_t key_column(std::size_t index) const = 0;
    virtual std::size_t line() const = 0;
    virtual std::size_t column() const = 0;
};

// A read-only view of one TOML node (toml_edit's or another reader's) or one
// JSON value. Through toml_edit the reader sees what a reader of the rendered text
// would: arrays of tables are arrays, inline tables are tables, and what has
// no text (an empty array of tables, an empty implicit table) is not there.
// toml_edit keeps no columns: its positions have column 0.
class ValueRef {
public:
    using Kind = ValueKind;

    explicit ValueRef(const OtherNode& node) : m_other(&node) {}
    explicit ValueRef(const nlohmann::json& json) : m_json(&json) {}
    explicit ValueRef(toml_edit::TableRef table) : m_edit(table) {}
    explicit ValueRef(toml_edit::ArrayOfTablesRef array) : m_edit(array) {}
    explicit ValueRef(toml_edit::ValueRef value);
    explicit ValueRef(toml_edit::ItemRef item);

    Kind kind() const noexcept;
    bool is_json() const noexcept { return m_json != nullptr; }
    std::string string() const;
    bool boolean() const;
    // Integers: a value outside int64 (only JSON has those) reads as unsigned.
    bool integer_is_unsigned() const;
    std::int64_t integer() const;
    std::uint64_t unsigned_integer() const;
    double floating() const;
    std::size_t size() const;  // elements of an array
    ValueRef at(std::size_t index) const;
    std::size_t line() const noexcept;
    std::size_t column() const noexcept;
    // The table of our own document this value is, if it is one.
    std::optional<toml_edit::TableRef> edit_table() const {
        if (const auto* table = std::get_if<toml_edit::TableRef>(&m_edit)) return *table;
        return std::nullopt;
    }

    // Visits a table's entries in ascending byte order of their keys (the order
    // nlohmann keeps them in). f(key, KeyPosition, value) returns
    // std::expected<void, ReadError>; the first refusal ends the walk.
    template <class F>
    std::expected<void, ReadError> for_each_entry(F&& f) const {
        if (m_other) {
            for (std::size_t i = 0; i < m_other->size(); ++i)
                if (auto r = f(m_other->key_at(i), KeyPosition(m_other->key_line(i), m_other->key_column(i)),
                               ValueRef(m_other->at(i)));
                    !r)
                    return r;
        } else if (m_json) {
            for (auto it = m_json->begin(); it != m_json->end(); ++it)
                if (auto r = f(std::string_view(it.key()), KeyPosition(0, 0), ValueRef(it.value())); !r)
                    return r;
        } else {
            const auto& table = std::get<toml_edit::TableRef>(m_edit);
            // Records are small tables: their order needs no allocation.
            std::array<std::size_t, 24> small;
            std::vector<std::size_t> large;
            std::span<std::size_t> order(small);
            if (table.size() > small.size()) {
                large.resize(table.size());
                order = large;
            }
            for (std::size_t i : order.first(sorted_entries(table, order))) {
                const toml_edit::ItemRef item = table.item_at(i);
                if (auto r = f(table.key_at(i), KeyPosition(item), ValueRef(item)); !r) return r;
            }
        }
        return {};
    }

    // The indices of a toml_edit table's entries with text, by ascending key,
    // into `out` (at least the table's size); returns how many.
    static std::size_t sorted_entries(const toml_edit::TableRef& table, std::span<std::size_t> out);
    // Whether a reader of the rendered text sees the item at all.
    static bool has_text(const toml_edit::ItemRef& item);

private:
    const OtherNode* m_other = nullptr;
    const nlohmann::json* m_json = nullptr;
    std::variant<std::monostate, toml_edit::TableRef, toml_edit::ArrayOfTablesRef, toml_edit::ValueRef>
        m_edit;
};

// State of one read: the key path for naming values.
class Reader {
public:
    KeyPath path;
    // Device records known from an earlier read of the same document: the
    // record of an entry table unchanged since, else null.
    std::function<const Device*(const toml_edit::TableRef&)> known_device;

    std::string describe(ValueRef value) const;

    ReadError at(ValueRef where, std::string message) const {
        return {std::move(message), where.line(), where.column()};
    }
    std::unexpected<ReadError> invalid_type(ValueRef value, std::string_view expected) const {
        return std::unexpected(at(value, invalid_type_text(describe(value), expected)));
    }
    std::unexpected<ReadError> invalid_value(ValueRef value, std::string_view expected) const {
        return std::unexpected(at(value, invalid_value_text(describe(value), expected)));
    }

    // Pushes a path segment for the life of the guard.
    struct Scope {
        KeyPath* path;
        ~Scope() { path->pop(); }
    };
    [[nodiscard]] Scope key(std::string_view k) {
        path.push_key(k);
        return {&path};
    }
    [[nodiscard]] Scope index(std::size_t i) {
        path.push_index(i);
        return {&path};
    }
};

using Status = std::expected<void, ReadError>;

// Plain values. An optional field takes JSON null as absent; elsewhere null is
// a value of the wrong type.
Status read_string(Reader& r, ValueRef v, std::string& out);
Status read_string(Reader& r, ValueRef v, std::optional<std::string>& out);
Status read_bool(Reader& r, ValueRef v, bool& out);
Status read_bool(Reader& r, ValueRef v, std::optional<bool>& out);
Status read_u16(Reader& r, ValueRef v, std::uint16_t& out);
Status read_u16(Reader& r, ValueRef v, std::optional<std::uint16_t>& out);
Status read_string_list(Reader& r, ValueRef v, std::vector<std::string>& out);
Status read_path(Reader& r, ValueRef v, std::filesystem::path& out);

Status read_vendor(Reader& r, ValueRef v, Vendor& out);
Status read_vendor(Reader& r, ValueRef v, std::string& out);  // the tag as typed (IPC input)

// One key of a record: its reader, whether the map form requires it, and
// whether the array form may leave it off.
template <class Rec>
struct Field {
    bool required;
    bool seq_default;
    Status (*read)(Reader&, ValueRef, Rec&);
};

enum class UnknownKeys : std::uint8_t { refuse, skip };

// A record from a table: keys in ascending byte order, the first refusal wins;
// then the first absent required key in declaration order.
template <class Rec, std::size_t N>
Status read_map_fields(Reader& r, ValueRef table, Rec& out, const std::array<Field<Rec>, N>& fields,
                       const std::array<std::string_view, N>& names, UnknownKeys unknown) {
    std::array<bool, N> seen{};
    auto walked =
        table.for_each_entry([&](std::string_view key, const KeyPosition& at, ValueRef value) -> Status {
            std::size_t i = 0;
            while (i < N && names[i] != key) ++i;
            if (i == N) {
                if (unknown == UnknownKeys::skip) return {};
                return std::unexpected(ReadError{unknown_field_text(key, names), at.line(), at.column()});
            }
            auto scope = r.key(key);
            if (auto s = fields[i].read(r, value, out); !s) return s;
            seen[i] = true;
            return {};
        });
    if (!walked) return walked;
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(r.at(table, missing_field_text(names[i])));
    return {};
}

// A record written as the array of its values in declaration order.
template <class Rec, std::size_t N>
Status read_seq_fields(Reader& r, ValueRef array, Rec& out, const std::array<Field<Rec>, N>& fields,
                       std::string_view expecting) {
    const std::size_t size = array.size();
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= size) {
            if (fields[i].seq_default) continue;
            return std::unexpected(r.at(array, invalid_length_text(i, expecting)));
        }
        auto scope = r.index(i);
        if (auto s = fields[i].read(r, array.at(i), out); !s) return s;
    }
    if (size > N) return std::unexpected(r.at(array, invalid_length_text(size, "fewer elements in array")));
    return {};
}

// A record field's value, by its type.
inline Status read_value(Reader& r, ValueRef v, std::string& out) {
    return read_string(r, v, out);
}
inline Status read_value(Reader& r, ValueRef v, std::optional<std::string>& out) {
    return read_string(r, v, out);
}
inline Status read_value(Reader& r, ValueRef v, std::optional<bool>& out) {
    return read_bool(r, v, out);
}
inline Status read_value(Reader& r, ValueRef v, std::uint16_t& out) {
    return read_u16(r, v, out);
}
inline Status read_value(Reader& r, ValueRef v, std::optional<std::uint16_t>& out) {
    return read_u16(r, v, out);
}
inline Status read_value(Reader& r, ValueRef v, std::vector<std::string>& out) {
    return read_string_list(r, v, out);
}
inline Status read_value(Reader& r, ValueRef v, Vendor& out) {
    return read_vendor(r, v, out);
}

std::expected<SecretRef, ReadError> read_secret_ref(Reader& r, ValueRef v);
std::expected<AuthProfile, ReadError> read_auth_profile(Reader& r, ValueRef v);
std::expected<AuthScheme, ReadError> read_api_auth_scheme(Reader& r, ValueRef v);
Status read_api_endpoint_kind(Reader& r, ValueRef v, ApiEndpointKind& out);
std::expected<InventoryFile, ReadError> read_inventory(Reader& r, ValueRef root);

inline Status read_value(Reader& r, ValueRef v, ApiEndpointKind& out) {
    return read_api_endpoint_kind(r, v, out);
}
Status read_value(Reader& r, ValueRef v, AuthScheme& out);
Status read_value(Reader& r, ValueRef v, SecretRef& out);
// Null is absent.
Status read_value(Reader& r, ValueRef v, std::optional<SecretRef>& out);

// A table's readers, one per row in row order, for a record `Rec` that has
// the rows' members.
template <class Rec, class Table>
constexpr auto table_fields() {
    return map_rows<Table>([](auto index) {
        constexpr auto row = row_at<Table, decltype(index)::value>;
        return Field<Rec>{row.presence == Presence::required, row.presence == Presence::trailing,
                          [](Reader& r, ValueRef v, Rec& d) {
                              return read_value(r, v, d.*(row_at<Table, decltype(index)::value>.member));
                          }};
    });
}

// The typed read of a parsed document of our own.
std::expected<InventoryFile, ReadError> read_inventory_document(toml_edit::Document& document);
// The same, taking the record of each device entry that `known` has instead of
// reading it again.
std::expected<InventoryFile, ReadError> read_inventory_document(
    toml_edit::Document& document, std::function<const Device*(const toml_edit::TableRef&)> known);

}  // namespace corvane::core::inventory::records
