/*
 * Writes values and keys as TOML text and implements the typed reads and equality of Value. The
 * public functions are thin wrappers around appenders that extend one caller-owned string;
 * append_value recurses through arrays and inline tables, so a nested value needs no string for
 * each part. Table keys go through format_key, which shares the string escaping with string
 * values. The spelling is chosen so that a value reads back with the same kind: floats stay
 * floats, and local times gain no offset.
 */
#include "toml_edit/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "toml_edit/detail/text.hpp"

namespace corvane::toml_edit {
namespace {

// Must cover each character that append_basic_string escapes, since characters it passes over are
// copied unchanged. The cast matters where char is signed: bytes of UTF-8 sequences would
// otherwise be negative.
bool needs_escape(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            return true;
        default:
            return detail::is_forbidden_control(static_cast<unsigned char>(c));
    }
}

void append_basic_string(std::string& out, std::string_view s) {
    out += '"';
    // Runs of plain characters go in whole: inventories write megabytes of them.
    for (std::size_t i = 0; i < s.size();) {
        // Finds the end of the run starting at i. For a"b the first pass copies a and writes \",
        // the second copies b and stops at the end.
        std::size_t plain = i;
        while (plain < s.size() && !needs_escape(s[plain])) ++plain;
        out.append(s, i, plain - i);
        if (plain == s.size()) break;
        i = plain + 1;
        const char c = s[plain];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (detail::is_forbidden_control(static_cast<unsigned char>(c))) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_float(std::string& out, double d) {
    // NaN and infinity have their own TOML words and must leave before the digits are written; the
    // sign of a NaN is not kept.
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // which fits well within 64 bytes. It writes no terminator, so the length comes from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    out += s;
    // TOML needs a fraction or an exponent to read a number as a float.
    if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_date(std::string& out, const Date& d) {
    out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

void append_time(std::string& out, const Time& t) {
    out += fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    // The guard also keeps the trimming of zeros from emptying the string. Padding to nine digits
    // comes first, since 1 ns must become 000000001; 120000000 is trimmed to 12.
    if (t.nanosecond != 0) {
        std::string frac = fmt::format("{:09}", t.nanosecond);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
}

void append_value(std::string& out, const Value& v);

void append_date_time(std::string& out, const DateTime& dt) {
    append_date(out, dt.date);
    out += 'T';
    append_time(out, dt.time);
    // A local date-time ends here; writing Z would turn it into one with offset 0.
    if (!dt.offset_minutes) return;
    const int off = *dt.offset_minutes;
    if (off == 0) {
        out += 'Z';
        return;
    }
    // Splitting the magnitude keeps minus signs out of the parts: -330 gives 5 and 30, written
    // -05:30.
    const int a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 60, a % 60);
}

void append_value(std::string& out, const Value& v) {
    // The accessors answer only for the kind held, so one branch runs. The optionals are tested
    // for presence, not for their value: 0 and false still reach their branches.
    if (const auto* s = v.as_string()) {
        append_basic_string(out, *s);
    } else if (const auto i = v.as_integer()) {
        out += fmt::format("{}", *i);
    } else if (const auto f = v.as_float()) {
        append_float(out, *f);
    } else if (const auto b = v.as_bool()) {
        out += *b ? "true" : "false";
    } else if (const auto d = v.as_date()) {
        append_date(out, *d);
    } else if (const auto t = v.as_time()) {
        append_time(out, *t);
    } else if (const auto dt = v.as_date_time()) {
        append_date_time(out, *dt);
    } else if (const auto* items = v.as_array()) {
        out += '[';
        for (std::size_t k = 0; k < items->size(); ++k) {
            if (k > 0) out += ", ";
            append_value(out, (*items)[k]);
        }
        out += ']';
    } else if (const auto* entries = v.as_inline_table()) {
        // Handled apart because the padded braces below would leave two spaces between them.
        if (entries->empty()) {
            out += "{}";
            return;
        }
        out += "{ ";
        for (std::size_t k = 0; k < entries->size(); ++k) {
            if (k > 0) out += ", ";
            out += format_key((*entries)[k].key);
            out += " = ";
            append_value(out, (*entries)[k].value);
        }
        out += " }";
    }
}

}  // namespace

ValueType Value::type() const {
    // The case numbers are positions in the variant m_data; reordering its alternatives means
    // changing them here too.
    switch (m_data.index()) {
        case 0:
            return ValueType::string;
        case 1:
            return ValueType::integer;
        case 2:
            return ValueType::float_;
        case 3:
            return ValueType::boolean;
        case 4:
            return ValueType::local_date;
        case 5:
            return ValueType::local_time;
        case 6:
            // Both kinds of date-time share one alternative, and only the presence of an offset
            // tells them apart: an offset of 0 still counts as one.
            return std::get<DateTime>(m_data).offset_minutes ? ValueType::offset_date_time
                                                             : ValueType::local_date_time;
        case 7:
            return ValueType::array;
        default:
            return ValueType::inline_table;
    }
}

std::optional<std::int64_t> Value::as_integer() const {
    if (const auto* p = std::get_if<std::int64_t>(&m_data)) return *p;
    return std::nullopt;
}

std::optional<double> Value::as_float() const {
    if (const auto* p = std::get_if<double>(&m_data)) return *p;
    return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
    if (const auto* p = std::get_if<bool>(&m_data)) return *p;
    return std::nullopt;
}

std::optional<Date> Value::as_date() const {
    if (const auto* p = std::get_if<Date>(&m_data)) return *p;
    return std::nullopt;
}

std::optional<Time> Value::as_time() const {
    if (const auto* p = std::get_if<Time>(&m_data)) return *p;
    return std::nullopt;
}

std::optional<DateTime> Value::as_date_time() const {
    if (const auto* p = std::get_if<DateTime>(&m_data)) return *p;
    return std::nullopt;
}

bool Value::operator==(const Value& other) const {
    // Values of different kinds are never equal, so 1 differs from 1.0. This check also ensures
    // that std::get<double> below cannot throw.
    if (m_data.index() != other.m_data.index()) return false;
    if (const auto* a = std::get_if<double>(&m_data)) {
        const double b = std::get<double>(other.m_data);
        return *a == b || (std::isnan(*a) && std::isnan(b));
    }
    // Arrays and inline tables compare their elements through this operator again, so NaNs inside
    // them are equal too, and the order of entries counts.
    return m_data == other.m_data;
}

std::string format_value(const Value& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string format_key(std::string_view key) {
    std::string out;
    append_formatted_key(out, key);
    return out;
}

void append_formatted_value(std::string& out, const Value& value) {
    append_value(out, value);
}

void append_formatted_string(std::string& out, std::string_view text) {
    append_basic_string(out, text);
}

void append_formatted_key(std::string& out, std::string_view key) {
    // The test for empty is needed because all_of is true for an empty range, which would write an
    // empty key as nothing instead of "".
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), detail::is_bare_key_char);
    if (bare)
        out += key;
    else
        append_basic_string(out, key);
}

}  // namespace corvane::toml_edit
