/*
 * Turns an inventory that is already parsed, as a TOML edit tree or as JSON, into typed records,
 * and words the errors for input that does not fit. ValueRef gives the sources one face: a reader
 * asks for the kind first and only then calls the accessor of that kind, since accessors do not
 * check. Control runs from read_inventory through the field tables to the record, list and scalar
 * readers, and the first error ends the read through TRY. The Reader passed along holds the key
 * path, which scope objects extend while a nested value is read, so that an error can say where it
 * arose.
 */
#include "core/inventory/record_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/try.hpp"

namespace corvane::core::inventory::records {

namespace {

// Joins names for an error text: "`a`", "`a` or `b`", and from three on "one of `a`, `b`, `c`". An
// empty span would give a bare "one of ", so both callers deal with that case before they call.
std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
    }
    return out;
}

// Shortest round-trip digits of a finite, non-zero magnitude, and the power of
// ten of the position after the first digit: value = 0.d1d2... * 10^point.
struct Decimal {
    // Significant digits only: no sign, no point, no exponent.
    std::string digits;
    // May be zero or negative: 0.05 has digits "5" and point -1, and 0.5 has digits "5" and point
    // 0.
    int point = 0;
};

// Gets the digits from to_chars, which without a precision writes the shortest text that reads
// back as the same double. 1234.5 comes out as "1.2345e+03", which gives digits "12345" and point
// 4. The caller removes the sign, zero, infinity and NaN first.
Decimal shortest_decimal(double magnitude) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const auto e = text.find('e');
    Decimal d;
    for (char c : text.substr(0, e))
        if (c != '.') d.digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars takes a minus sign but not a plus, and the scientific form writes "e+03"; with
    // the plus left in, the exponent would stay 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Scientific form has one digit before its point, while Decimal counts from before the first
    // digit, hence one more.
    d.point = exponent + 1;
    return d;
}

// Whether a key can stand in a path without quotes: ASCII letters, digits, "_" and "-", and at
// least one of them. A byte of a non-ASCII character fails the test, so such a key is quoted.
bool bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (unsigned char c : key) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!(alnum || c == '_' || c == '-')) return false;
    }
    return true;
}

}  // namespace

// With nothing to expect, the sentence changes form, as a list of no names could not be worded.
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}

std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
    return fmt::format("unknown variant `{}`, expected {}", value, one_of(expected));
}

std::string missing_field_text(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}
std::string duplicate_field_text(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// Writes a float in full, never with an exponent, and with a point in every finite result so that
// it cannot be taken for an integer. 1e20 has digits "1" and point 21, so 20 zeros and ".0" follow
// the digit.
std::string toml_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // signbit rather than a comparison with zero, so that negative zero keeps its sign and reads
    // "-0.0".
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0) return out + "0.0";
    const Decimal d = shortest_decimal(std::fabs(value));
    const int len = static_cast<int>(d.digits.size());
    // The number is below 1: -point zeros go between "0." and the digits. 0.00015 has digits "15"
    // and point -3, which gives "0.00015".
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= len) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - len), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: "12345" with point 4 gives "1234.5".
        out.append(d.digits, 0, static_cast<std::size_t>(d.point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.point));
    }
    return out;
}

// Unlike toml_float_text, this one turns to an exponent for very large and very small magnitudes.
// Plain digits are kept while the decimal point lies from -4 to 16: 1e15 prints as
// "1000000000000000.0", 1e16 as "1e16", 0.000015 as "0.000015" and 0.0000015 as "1.5e-6".
std::string json_float_text(double value) {
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0 || !std::isfinite(value)) return out + (value == 0 ? "0.0" : "inf");
    const Decimal d = shortest_decimal(std::fabs(value));
    const int len = static_cast<int>(d.digits.size());
    const int kk = d.point;
    // Zeros needed after the digits to reach the decimal point; negative when the point falls
    // inside or before them.
    const int k = kk - len;
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else if (len == 1) {
        // A single digit takes no point of its own. The exponent is kk - 1 because kk counts from
        // before the first digit, the reverse of the step in shortest_decimal.
        fmt::format_to(std::back_inserter(out), "{}e{}", d.digits, kk - 1);
    } else {
        fmt::format_to(std::back_inserter(out), "{}.{}e{}", d.digits.substr(0, 1), d.digits.substr(1),
                       kk - 1);
    }
    return out;
}

// Builds text such as `device[2].host`: an index is attached directly to what precedes it, a key
// is set off by a dot unless it comes first. A key that bare_key refuses is quoted, so `a.b` as
// one key reads `"a.b"` and cannot be mistaken for two; an empty key reads `""`.
std::string KeyPath::render() const {
    std::string out;
    for (const auto& s : m_segments) {
        if (s.index != npos) {
            fmt::format_to(std::back_inserter(out), "[{}]", s.index);
            continue;
        }
        if (!out.empty()) out += '.';
        if (bare_key(s.key)) {
            out += s.key;
            continue;
        }
        out += '"';
        for (unsigned char c : s.key) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                fmt::format_to(std::back_inserter(out), "\\u{:04X}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    return out;
}

namespace {

// The first line that names a table's key: its header, or the header of a
// sub-table written above it, which created it.
std::size_t first_mention(const toml_edit::TableRef& table) {
    // 0 stands for "no line" here and in the other line lookups; a table without a header of its
    // own starts from it.
    std::size_t first = table.line().value_or(0);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const toml_edit::ItemRef item = table.item_at(i);
        std::size_t line = 0;
        if (auto sub = item.as_table())
            line = first_mention(*sub);
        else if (auto array = item.as_array_of_tables())
            line = array->line().value_or(0);
        if (line != 0 && (first == 0 || line < first)) first = line;
    }
    return first;
}

}  // namespace

// Tries the sources from the most exact to the least: a stored line when there is no item, then
// the first header that names a table, then the item's own line, and last whatever line ValueRef
// finds inside it.
std::size_t KeyPosition::line() const {
    if (!m_item) return m_line;
    // An inline table is left out as it has no header; it is placed by its item's line like other
    // values. A result of 0 from first_mention falls through to the next lookup.
    if (auto table = m_item->as_table(); table && table->style() != toml_edit::TableStyle::inline_)
        if (const std::size_t line = first_mention(*table)) return line;
    if (auto line = m_item->line()) return *line;
    return ValueRef(*m_item).line();
}

// An inline table is stored as a table, not as a value, so that kind() and the walk over entries
// meet one form of table however it was written.
ValueRef::ValueRef(toml_edit::ValueRef value) {
    if (auto table = value.as_table())
        m_edit = *table;
    else
        m_edit = value;
}

// An item is a value, a table or an array of tables. The last is dereferenced without a test
// because the first two have been ruled out, and a value goes through the other constructor for
// its handling of inline tables.
ValueRef::ValueRef(toml_edit::ItemRef item) {
    if (auto value = item.as_value())
        *this = ValueRef(*value);
    else if (auto table = item.as_table())
        m_edit = *table;
    else
        m_edit = *item.as_array_of_tables();
}

// Tells entries that stand in the file from containers that are only structure. An implicit or
// dotted table has no header, so it counts only if something below it does, found by recursion; an
// array of tables counts only if it has an element. A plain value, or a table with any other
// style, counts even when empty.
bool ValueRef::has_text(const toml_edit::ItemRef& item) {
    if (auto array = item.as_array_of_tables()) return array->size() > 0;
    const auto table = item.as_table();
    if (!table) return true;
    const auto style = table->style();
    if (style != toml_edit::TableStyle::implicit && style != toml_edit::TableStyle::dotted) return true;
    for (std::size_t i = 0; i < table->size(); ++i)
        if (has_text(table->item_at(i))) return true;
    return false;
}

// Fills `out` with the indexes of the entries that have text, ordered by key, and returns how many
// there are; slots past that count are not written. `out` needs room for as many indexes as can be
// kept, for which table.size() is enough. Sorting indexes leaves the table itself in file order.
std::size_t ValueRef::sorted_entries(const toml_edit::TableRef& table, std::span<std::size_t> out) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (has_text(table.item_at(i))) out[count++] = i;
    std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count),
              [&](std::size_t a, std::size_t b) { return table.key_at(a) < table.key_at(b); });
    return count;
}

// Looks at the sources in a fixed order, m_other, then m_json, then the edit tree, and the
// accessors below use the same order, so they read from the source whose kind is reported here.
// Signed and unsigned JSON integers share one kind; integer_is_unsigned tells them apart.
ValueRef::Kind ValueRef::kind() const noexcept {
    if (m_other) return m_other->kind();
    if (m_json) {
        switch (m_json->type()) {
            case nlohmann::json::value_t::null:
                return Kind::null;
            case nlohmann::json::value_t::boolean:
                return Kind::boolean;
            case nlohmann::json::value_t::number_integer:
            case nlohmann::json::value_t::number_unsigned:
                return Kind::integer;
            case nlohmann::json::value_t::number_float:
                return Kind::floating;
            case nlohmann::json::value_t::string:
                return Kind::string;
            case nlohmann::json::value_t::array:
                return Kind::array;
            case nlohmann::json::value_t::object:
                return Kind::table;
            default:
                return Kind::datetime;  // binary values never come from JSON text
        }
    }
    if (std::holds_alternative<toml_edit::TableRef>(m_edit)) return Kind::table;
    // `[[name]]` blocks report the same kind as a written array, so list readers need no case for
    // them; size() and at() hide the difference.
    if (std::holds_alternative<toml_edit::ArrayOfTablesRef>(m_edit)) return Kind::array;
    switch (std::get<toml_edit::ValueRef>(m_edit).type()) {
        case toml_edit::ValueType::string:
            return Kind::string;
        case toml_edit::ValueType::integer:
            return Kind::integer;
        case toml_edit::ValueType::float_:
            return Kind::floating;
        case toml_edit::ValueType::boolean:
            return Kind::boolean;
        case toml_edit::ValueType::array:
            return Kind::array;
        case toml_edit::ValueType::inline_table:
            return Kind::table;  // never held: inline tables are kept as tables
        default:
            return Kind::datetime;
    }
}

// Valid only when kind() is string: the edit tree's answer is dereferenced unchecked. The text is
// returned as a copy, so records built from it do not depend on the source.
std::string ValueRef::string() const {
    if (m_other) return m_other->string();
    if (m_json) return m_json->get_ref<const std::string&>();
    return *std::get<toml_edit::ValueRef>(m_edit).as_string();
}

bool ValueRef::boolean() const {
    if (m_other) return m_other->boolean();
    if (m_json) return m_json->get<bool>();
    return *std::get<toml_edit::ValueRef>(m_edit).as_bool();
}

// True only for JSON, whose parser stores non-negative integers as unsigned. Values from the other
// sources answer false and are read through integer().
bool ValueRef::integer_is_unsigned() const {
    return m_json && m_json->is_number_unsigned();
}

std::int64_t ValueRef::integer() const {
    if (m_other) return m_other->integer();
    // A stored unsigned number above the signed range would be converted to a negative one here,
    // which is why describe and read_u16 ask integer_is_unsigned first.
    if (m_json) return m_json->get<std::int64_t>();
    return *std::get<toml_edit::ValueRef>(m_edit).as_integer();
}

// Goes straight to m_json, so it may be called only after integer_is_unsigned has returned true.
std::uint64_t ValueRef::unsigned_integer() const {
    return m_json->get<std::uint64_t>();
}

double ValueRef::floating() const {
    if (m_other) return m_other->floating();
    if (m_json) return m_json->get<double>();
    return *std::get<toml_edit::ValueRef>(m_edit).as_float();
}

// Meant for a value whose kind is array; on the edit tree that is either an array of tables or an
// array value, and a table would make std::get throw.
std::size_t ValueRef::size() const {
    if (m_other) return m_other->size();
    if (m_json) return m_json->size();
    if (const auto* array = std::get_if<toml_edit::ArrayOfTablesRef>(&m_edit)) return array->size();
    return std::get<toml_edit::ValueRef>(m_edit).as_array()->size();
}

// Needs an array and an index below size(); neither is tested here. The element is wrapped again,
// so an inline table inside an array is seen as a table.
ValueRef ValueRef::at(std::size_t index) const {
    if (m_other) return ValueRef(m_other->at(index));
    if (m_json) return ValueRef((*m_json)[index]);
    if (const auto* array = std::get_if<toml_edit::ArrayOfTablesRef>(&m_edit))
        return ValueRef(*array->at(index));
    return ValueRef(*std::get<toml_edit::ValueRef>(m_edit).as_array()->at(index));
}

namespace {

// A table with no text of its own is named by the first of its keys that has.
std::size_t first_line(const toml_edit::TableRef& table) {
    // Own line first, then the direct entries, and only then the tables nested below, so a nearer
    // line is preferred to a deeper one. Unlike first_mention it takes the first line in the
    // table's order, not the smallest number.
    if (auto line = table.line()) return *line;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (auto line = table.item_at(i).line()) return *line;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (auto sub = table.item_at(i).as_table())
            if (const std::size_t line = first_line(*sub)) return line;
    return 0;
}

}  // namespace

// 0 means that no line is known, as for JSON.
std::size_t ValueRef::line() const noexcept {
    if (m_other) return m_other->line();
    if (m_json) return 0;
    if (const auto* table = std::get_if<toml_edit::TableRef>(&m_edit)) return first_line(*table);
    if (const auto* array = std::get_if<toml_edit::ArrayOfTablesRef>(&m_edit))
        return array->line().value_or(0);
    return std::get<toml_edit::ValueRef>(m_edit).line().value_or(0);
}

// Only m_other can give a column; 0 means none for the edit tree and JSON.
std::size_t ValueRef::column() const noexcept {
    return m_other ? m_other->column() : 0;
}

// Words the "found" half of an error. Scalars are shown with their value, except strings: for
// those only the key path is given, and the text itself does not enter the message.
std::string Reader::describe(ValueRef value) const {
    using K = ValueRef::Kind;
    switch (value.kind()) {
        case K::null:
            return "null";
        case K::boolean:
            return fmt::format("boolean `{}`", value.boolean());
        case K::integer:
            // Has to come before the signed form, or 18446744073709551615 would be shown as -1.
            if (value.integer_is_unsigned()) return fmt::format("integer `{}`", value.unsigned_integer());
            return fmt::format("integer `{}`", value.integer());
        case K::floating:
            return fmt::format("floating point `{}`", value.is_json() ? json_float_text(value.floating())
                                                                      : toml_float_text(value.floating()));
        case K::string:
            if (path.empty()) return "string";
            return fmt::format("string at `{}`", path.render());
        case K::array:
            return "sequence";
        case K::table:
            return "map";
        case K::datetime:
            return value.is_json() ? "byte array" : "datetime";
    }
    return "value";
}

// On a wrong kind `out` keeps what it held; nothing is converted, so a number is not taken as
// text.
Status read_string(Reader& r, ValueRef v, std::string& out) {
    if (v.kind() != ValueRef::Kind::string) return r.invalid_type(v, "a string");
    out = v.string();
    return {};
}

Status read_string(Reader& r, ValueRef v, std::optional<std::string>& out) {
    if (v.kind() == ValueRef::Kind::null) {
        out.reset();
        return {};
    }
    // The optional is filled with an empty string first and then read into, so after an error it
    // holds a value. Callers must go by the status and not by whether `out` is set.
    TRY(read_string(r, v, out.emplace()));
    return {};
}

Status read_bool(Reader& r, ValueRef v, bool& out) {
    if (v.kind() != ValueRef::Kind::boolean) return r.invalid_type(v, "a boolean");
    out = v.boolean();
    return {};
}

Status read_bool(Reader& r, ValueRef v, std::optional<bool>& out) {
    if (v.kind() == ValueRef::Kind::null) {
        out.reset();
        return {};
    }
    TRY(read_bool(r, v, out.emplace()));
    return {};
}

// Accepts 0 to 65535. A wrong kind and a number out of range are worded differently: "80" in
// quotes is an invalid type, 65536 or -1 an invalid value.
Status read_u16(Reader& r, ValueRef v, std::uint16_t& out) {
    if (v.kind() != ValueRef::Kind::integer) return r.invalid_type(v, "u16");
    constexpr auto max = std::numeric_limits<std::uint16_t>::max();
    // The check is made on the full 64-bit number before the cast, which would otherwise turn
    // 65536 into 0.
    if (v.integer_is_unsigned()) {
        if (v.unsigned_integer() > max) return r.invalid_value(v, "u16");
        out = static_cast<std::uint16_t>(v.unsigned_integer());
        return {};
    }
    const auto n = v.integer();
    if (n < 0 || n > max) return r.invalid_value(v, "u16");
    out = static_cast<std::uint16_t>(n);
    return {};
}

Status read_u16(Reader& r, ValueRef v, std::optional<std::uint16_t>& out) {
    if (v.kind() == ValueRef::Kind::null) {
        out.reset();
        return {};
    }
    TRY(read_u16(r, v, out.emplace()));
    return {};
}

// Replaces what `out` held. After an error it keeps the elements read so far plus an empty or
// partly read one, so it is of use only on success.
Status read_string_list(Reader& r, ValueRef v, std::vector<std::string>& out) {
    if (v.kind() != ValueRef::Kind::array) return r.invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Adds the position to the path until the end of this turn, so an error about the third
        // element carries `[2]`.
        auto scope = r.index(i);
        TRY(read_string(r, v.at(i), out.emplace_back()));
    }
    return {};
}

Status read_path(Reader& r, ValueRef v, std::filesystem::path& out) {
    if (v.kind() != ValueRef::Kind::string) return r.invalid_type(v, "path string");
    out = std::filesystem::path(std::string(v.string()));
    return {};
}

// Only the kind is checked; the tag is handed to Vendor::from_tag, and no list of accepted names
// is applied here.
Status read_vendor(Reader& r, ValueRef v, Vendor& out) {
    if (v.kind() != ValueRef::Kind::string) return r.invalid_type(v, "a string");
    out = Vendor::from_tag(v.string());
    return {};
}

// For records that keep the vendor as text: the tag is stored as written, without a pass through
// Vendor.
Status read_vendor(Reader& r, ValueRef v, std::string& out) {
    return read_string(r, v, out);
}

namespace {

// An internally tagged enum: the tag entry picks the variant; the other entries
// are set aside, in order, for the variant's fields. Entries no variant field
// names are ignored.
struct Entry {
    // Kept after the callback that supplied it has returned, so it relies on key text that lives
    // as long as the source being read.
    std::string_view key;
    ValueRef value;
};

// `variant` is the position of the tag's text in the names given to read_tag; the callers switch
// on that number.
struct Tagged {
    std::size_t variant;
    std::vector<Entry> rest;
};

// The tag may stand anywhere among the entries, so the variant's fields cannot be read during the
// walk; they are collected and read once the variant is known. A missing tag is reported at the
// table, a bad or repeated one at its own value.
std::expected<Tagged, ReadError> read_tag(Reader& r, ValueRef v, std::string_view tag_key,
                                          std::span<const std::string_view> variants,
                                          std::string_view expecting) {
    if (v.kind() != ValueRef::Kind::table) return r.invalid_type(v, expecting);
    std::optional<std::size_t> variant;
    std::vector<Entry> rest;
    TRY(v.for_each_entry([&](std::string_view key, const KeyPosition&, ValueRef value) -> Status {
        if (key != tag_key) {
            rest.push_back({key, value});
            return {};
        }
        // A second tag is refused even if it repeats the same name.
        if (variant) return std::unexpected(r.at(value, duplicate_field_text(tag_key)));
        if (value.kind() != ValueRef::Kind::string) return r.invalid_type(value, "variant identifier");
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (variants[i] == value.string()) variant = i;
        if (!variant) return std::unexpected(r.at(value, unknown_variant_text(value.string(), variants)));
        return {};
    }));
    if (!variant) return std::unexpected(r.at(v, missing_field_text(tag_key)));
    return Tagged{*variant, std::move(rest)};
}

// Reads the set-aside entries named in `names` through `read(index, value)`;
// then refuses the first absent name whose `required` flag is set.
template <std::size_t N, class F>
Status read_variant_fields(Reader& r, ValueRef table, const std::vector<Entry>& rest,
                           const std::array<std::string_view, N>& names, const std::array<bool, N>& required,
                           F&& read) {
    // One flag per name, set after a successful read; it serves both to catch a repeated key and
    // to find the required names that never came.
    std::array<bool, N> seen{};
    for (const auto& e : rest) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] != e.key) continue;
            if (seen[i]) return std::unexpected(r.at(e.value, duplicate_field_text(e.key)));
            auto scope = r.key(e.key);
            TRY(read(i, e.value));
            seen[i] = true;
        }
    }
    // Runs after the entries are read, so a bad value is reported in preference to a missing
    // field.
    for (std::size_t i = 0; i < N; ++i)
        if (required[i] && !seen[i]) return std::unexpected(r.at(table, missing_field_text(names[i])));
    return {};
}

// Nothing usable nests passphrases deeper than one level; this only keeps a
// hostile document from exhausting the stack.
constexpr std::size_t kMaxSecretNesting = 16;

// `depth` is 0 for the outermost reference and grows by one per passphrase. Depths 0 to 16 are
// read and 17 is refused before its table is opened, so recursion ends whatever the input holds.
std::expected<SecretRef, ReadError> read_secret_ref_at(Reader& r, ValueRef v, std::size_t depth) {
    if (depth > kMaxSecretNesting)
        return std::unexpected(
            r.at(v, invalid_value_text(
                        "map", fmt::format("at most {} nested passphrase references", kMaxSecretNesting))));
    auto tagged = TRY(read_tag(r, v, "backend", secret_backend_names, "internally tagged enum SecretRef"));
    const auto& rest = tagged.rest;
    // The case numbers are positions in secret_backend_names, so that list and these cases must
    // change together. A name without a case of its own would be read as Prompt by the default.
    switch (tagged.variant) {
        case 0: {
            secret::Keyring k;
            TRY(read_variant_fields<1>(r, v, rest, {"key"}, {true},
                                       [&](std::size_t, ValueRef x) { return read_string(r, x, k.key); }));
            return SecretRef(std::move(k));
        }
        case 1: {
            secret::SshAgent a;
            TRY(read_variant_fields<1>(
                r, v, rest, {"public_key_fingerprint"}, {false},
                [&](std::size_t, ValueRef x) { return read_string(r, x, a.public_key_fingerprint); }));
            return SecretRef(std::move(a));
        }
        case 2: {
            secret::Op o;
            TRY(read_variant_fields<1>(r, v, rest, {"reference"}, {true}, [&](std::size_t, ValueRef x) {
                return read_string(r, x, o.reference);
            }));
            return SecretRef(std::move(o));
        }
        case 3: {
            secret::Env e;
            TRY(read_variant_fields<1>(r, v, rest, {"var"}, {true},
                                       [&](std::size_t, ValueRef x) { return read_string(r, x, e.var); }));
            return SecretRef(std::move(e));
        }
        case 4: {
            secret::SshKey k;
            TRY(read_variant_fields<2>(r, v, rest, {"path", "passphrase"}, {true, false},
                                       [&](std::size_t i, ValueRef x) -> Status {
                                           if (i == 0) return read_path(r, x, k.path);
                                           // An explicit null means the same as no passphrase at
                                           // all; without this test read_tag would refuse it as
                                           // not a table.
                                           if (x.kind() == ValueRef::Kind::null) return {};
                                           auto nested = TRY(read_secret_ref_at(r, x, depth + 1));
                                           // The nested reference is owned through a pointer
                                           // because a SecretRef cannot hold another one directly
                                           // inside itself.
                                           k.passphrase = std::make_unique<SecretRef>(std::move(nested));
                                           return {};
                                       }));
            return SecretRef(std::move(k));
        }
        case 5: {
            secret::EncryptedFile f;
            TRY(read_variant_fields<1>(r, v, rest, {"path"}, {true},
                                       [&](std::size_t, ValueRef x) { return read_path(r, x, f.path); }));
            return SecretRef(std::move(f));
        }
        default:
            return SecretRef(secret::Prompt{});
    }
}

std::expected<AuthScheme, ReadError> read_auth_scheme(Reader& r, ValueRef v) {
    auto tagged = TRY(read_tag(r, v, "scheme", auth_scheme_names, "internally tagged enum AuthScheme"));
    const auto& rest = tagged.rest;
    // As with the secret backends, the cases follow the order of auth_scheme_names, and the
    // default takes the name after the first four.
    switch (tagged.variant) {
        case 0:
            return AuthScheme{scheme::None{}};
        case 1: {
            scheme::ApiKey k;
            // Neither field is required; one that is left out keeps the default that ApiKey gives
            // it.
            TRY(read_variant_fields<2>(r, v, rest, {"header", "value_prefix"}, {false, false},
                                       [&](std::size_t i, ValueRef x) {
                                           return read_string(r, x, i == 0 ? k.header : k.value_prefix);
                                       }));
            return AuthScheme{std::move(k)};
        }
        case 2:
            return AuthScheme{scheme::Bearer{}};
        case 3: {
            scheme::Basic b;
            TRY(read_variant_fields<1>(r, v, rest, {"username"}, {true}, [&](std::size_t, ValueRef x) {
                return read_string(r, x, b.username);
            }));
            return AuthScheme{std::move(b)};
        }
        default: {
            scheme::LoginCredentials c;
            TRY(read_variant_fields<1>(r, v, rest, {"username"}, {true}, [&](std::size_t, ValueRef x) {
                return read_string(r, x, c.username);
            }));
            return AuthScheme{std::move(c)};
        }
    }
}

Status read_endpoint_kind(Reader& r, ValueRef v, ApiEndpointKind& out) {
    // A table could name a kind; no reader here takes that form.
    if (v.kind() == ValueRef::Kind::table) return r.invalid_type(v, "enum ApiEndpointKind");
    if (v.kind() != ValueRef::Kind::string) return std::unexpected(r.at(v, "wanted string or table"));
    for (std::size_t i = 0; i < api_endpoint_kind_names.size(); ++i) {
        if (api_endpoint_kind_names[i] == v.string()) {
            // The position in the list becomes the enum value, so api_endpoint_kind_names must
            // list the names in the order of the enum, counted from 0.
            out = static_cast<ApiEndpointKind>(i);
            return {};
        }
    }
    return std::unexpected(r.at(v, unknown_variant_text(v.string(), api_endpoint_kind_names)));
}

constexpr auto kDeviceFields = table_fields<Device, DeviceTable<Vendor>>();

constexpr auto kAuthProfileFields = table_fields<AuthProfile, AuthProfileTable>();
// Derived from the same table as the fields above, so the two arrays agree in length and order
// without upkeep by hand.
constexpr auto kAuthProfileKeys = keys_of<AuthProfileTable>();

constexpr auto kApiSessionFields = table_fields<ApiSession, ApiSessionTable>();

// An element of `device` or `api_session`, or an entry of `auth`: a table.
template <class Rec, std::size_t N>
std::expected<Rec, ReadError> read_record(Reader& r, ValueRef v, std::string_view expecting,
                                          const std::array<Field<Rec>, N>& fields,
                                          const std::array<std::string_view, N>& names) {
    // Checked before the fields are walked so that the error names the expected record. A key that
    // is not in `names` is then an error too, not skipped as it is in a tagged enum.
    if (v.kind() != ValueRef::Kind::table) return r.invalid_type(v, expecting);
    Rec rec;
    TRY(read_map_fields(r, v, rec, fields, names, UnknownKeys::refuse));
    return rec;
}

template <class Rec, std::size_t N>
Status read_record_list(Reader& r, ValueRef v, std::vector<Rec>& out, std::string_view expecting,
                        const std::array<Field<Rec>, N>& fields,
                        const std::array<std::string_view, N>& names) {
    if (v.kind() != ValueRef::Kind::array) return r.invalid_type(v, "a sequence");
    // Read in place: a list may hold tens of thousands of records.
    out.reserve(v.size());
    // Appends to `out` without clearing it, unlike read_string_list; read_inventory passes a new,
    // empty record. Each element is built at its final place in the vector, so a failed read
    // leaves a partly filled last one.
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto scope = r.index(i);
        const ValueRef element = v.at(i);
        if (element.kind() != ValueRef::Kind::table) return r.invalid_type(element, expecting);
        TRY(read_map_fields(r, element, out.emplace_back(), fields, names, UnknownKeys::refuse));
    }
    return {};
}

// read_record_list for devices, taking the records the reader already knows.
Status read_device_list(Reader& r, ValueRef v, std::vector<Device>& out) {
    // Without a lookup no record can be known, and the general reader does the work. The loop
    // below must refuse the same input with the same words, so a change to one belongs in the
    // other.
    if (!r.known_device) return read_record_list(r, v, out, "struct Device", kDeviceFields, device_keys);
    if (v.kind() != ValueRef::Kind::array) return r.invalid_type(v, "a sequence");
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto scope = r.index(i);
        const ValueRef element = v.at(i);
        if (const auto table = element.edit_table()) {
            // A known record is copied in place of reading the table, with no comparison between
            // the two: the lookup must return a record only for a table that still says the same.
            // Null sends the element on to the normal read, and the order of the list is kept
            // either way.
            if (const Device* known = r.known_device(*table)) {
                out.push_back(*known);
                continue;
            }
        }
        if (element.kind() != ValueRef::Kind::table) return r.invalid_type(element, "struct Device");
        TRY(read_map_fields(r, element, out.emplace_back(), kDeviceFields, device_keys, UnknownKeys::refuse));
    }
    return {};
}

// The keys here are profile names chosen by the user, so none is unknown and there is no field
// table; each name joins the path while its profile is read.
Status read_auth_map(Reader& r, ValueRef v, InventoryFile& file) {
    if (v.kind() != ValueRef::Kind::table) return r.invalid_type(v, "a map");
    return v.for_each_entry([&](std::string_view name, const KeyPosition&, ValueRef value) -> Status {
        auto scope = r.key(name);
        auto profile = TRY(read_auth_profile(r, value));
        file.auth.insert_or_assign(std::string(name), std::move(profile));
        return {};
    });
}

// The entries carry no names and are matched by position, so this order (devices, auth profiles,
// groups, API sessions) must be that of inventory_file_keys. No lambda captures anything, which
// lets the table be a compile-time constant.
constexpr std::array<Field<InventoryFile>, 4> kInventoryFields{{
    {false, true, [](Reader& r, ValueRef v, InventoryFile& f) { return read_device_list(r, v, f.device); }},
    {false, true, [](Reader& r, ValueRef v, InventoryFile& f) { return read_auth_map(r, v, f); }},
    {false, true, [](Reader& r, ValueRef v, InventoryFile& f) { return read_string_list(r, v, f.groups); }},
    {false, true,
     [](Reader& r, ValueRef v, InventoryFile& f) {
         return read_record_list(r, v, f.api_session, "struct ApiSession", kApiSessionFields,
                                 api_session_keys);
     }},
}};

}  // namespace

std::expected<SecretRef, ReadError> read_secret_ref(Reader& r, ValueRef v) {
    // Starts the nesting count; callers outside have no say in the depth.
    return read_secret_ref_at(r, v, 0);
}

std::expected<AuthScheme, ReadError> read_api_auth_scheme(Reader& r, ValueRef v) {
    return read_auth_scheme(r, v);
}

Status read_value(Reader& r, ValueRef v, AuthScheme& out) {
    out = TRY(read_auth_scheme(r, v));
    return {};
}

Status read_value(Reader& r, ValueRef v, SecretRef& out) {
    out = TRY(read_secret_ref(r, v));
    return {};
}

Status read_value(Reader& r, ValueRef v, std::optional<SecretRef>& out) {
    // Null leaves `out` as it was and does not clear it, unlike the optional readers for strings,
    // booleans and numbers. It therefore reads as "absent" only when `out` starts empty.
    if (v.kind() == ValueRef::Kind::null) return {};
    out = TRY(read_secret_ref(r, v));
    return {};
}

Status read_api_endpoint_kind(Reader& r, ValueRef v, ApiEndpointKind& out) {
    // JSON names only the string form.
    if (v.is_json() && v.kind() != ValueRef::Kind::string) return r.invalid_type(v, "string or map");
    return read_endpoint_kind(r, v, out);
}

std::expected<AuthProfile, ReadError> read_auth_profile(Reader& r, ValueRef v) {
    return read_record(r, v, "struct AuthProfile", kAuthProfileFields, kAuthProfileKeys);
}

std::expected<InventoryFile, ReadError> read_inventory(Reader& r, ValueRef root) {
    if (root.kind() != ValueRef::Kind::table) return r.invalid_type(root, "struct InventoryFile");
    InventoryFile file;
    // The file is filled field by field, and a top-level key outside inventory_file_keys is an
    // error. On failure the partly filled file is dropped and only the error is returned.
    TRY(read_map_fields(r, root, file, kInventoryFields, inventory_file_keys, UnknownKeys::refuse));
    return file;
}

std::expected<InventoryFile, ReadError> read_inventory_document(toml_edit::Document& document) {
    Reader reader;
    return read_inventory(reader, ValueRef(document.root()));
}

std::expected<InventoryFile, ReadError> read_inventory_document(
    toml_edit::Document& document, std::function<const Device*(const toml_edit::TableRef&)> known) {
    Reader reader;
    // Must be set before the read starts, since read_device_list looks at it once per list. An
    // empty function is allowed and gives the same read as the overload without one.
    reader.known_device = std::move(known);
    return read_inventory(reader, ValueRef(document.root()));
}

}  // namespace corvane::core::inventory::records

namespace corvane::core::inventory {

// Reads one profile by the same field table as the inventory file, so JSON and TOML accept the
// same keys. The structured error is reduced to its message, as callers here get only text.
std::expected<AuthProfile, std::string> AuthProfile::read_json(const nlohmann::json& value) {
    records::Reader reader;
    auto r = records::read_auth_profile(reader, records::ValueRef(value));
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

std::expected<SecretRef, std::string> SecretRef::read_json(const nlohmann::json& value) {
    records::Reader reader;
    auto r = records::read_secret_ref(reader, records::ValueRef(value));
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

}  // namespace corvane::core::inventory
