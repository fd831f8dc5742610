#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::toml_edit {

// What a key of a table holds (see TableRef::get).
enum class ItemKind { value, table, array_of_tables };

struct Date {
    int year = 0;  // 0..9999
    int month = 1;
    int day = 1;
    bool operator==(const Date&) const = default;
};

struct Time {
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    bool operator==(const Time&) const = default;
};

// A date with a time; without an offset it is a local date-time.
struct DateTime {
    Date date;
    Time time;
    std::optional<int> offset_minutes;
    bool operator==(const DateTime&) const = default;
};

enum class ValueType {
    string,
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

struct Entry;

// A TOML value held by the caller: what the editor writes when it adds or
// replaces a value, and what a value of the document reads back as.
class Value {
public:
    using Array = std::vector<Value>;
    using InlineTable = std::vector<Entry>;

    // Defined below Entry: the variant needs it complete.
    Value();
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i);
    Value(double d);
    Value(bool b);
    Value(Date d);
    Value(Time t);
    Value(DateTime dt);
    Value(Array a);
    Value(InlineTable t);

    static Value array(std::initializer_list<Value> items);
    static Value inline_table(std::initializer_list<Entry> entries);

    ValueType type() const;

    const std::string* as_string() const { return std::get_if<std::string>(&m_data); }
    std::optional<std::int64_t> as_integer() const;
    std::optional<double> as_float() const;
    std::optional<bool> as_bool() const;
    std::optional<Date> as_date() const;
    std::optional<Time> as_time() const;
    std::optional<DateTime> as_date_time() const;
    const Array* as_array() const { return std::get_if<Array>(&m_data); }
    const InlineTable* as_inline_table() const { return std::get_if<InlineTable>(&m_data); }
    Array* as_array() { return std::get_if<Array>(&m_data); }
    InlineTable* as_inline_table() { return std::get_if<InlineTable>(&m_data); }

    // Floats compare bitwise-insensitively for NaN: two NaNs are equal.
    bool operator==(const Value& other) const;

private:
    std::variant<std::string, std::int64_t, double, bool, Date, Time, DateTime, Array, InlineTable> m_data;
};

struct Entry {
    std::string key;
    Value value;
    bool operator==(const Entry&) const = default;
};

// The key-values of a table the editor writes as a whole (a new [[array]]
// entry, a new [sub.table], or the new content of a replaced table), in order.
using Table = std::vector<Entry>;

inline Value::Value() : m_data(std::string()) {
}
inline Value::Value(std::string s) : m_data(std::move(s)) {
}
inline Value::Value(std::string_view s) : m_data(std::string(s)) {
}
inline Value::Value(const char* s) : m_data(std::string(s)) {
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) inline Value::Value(T i)
    : m_data(static_cast<std::int64_t>(i)) {
}
inline Value::Value(double d) : m_data(d) {
}
inline Value::Value(bool b) : m_data(b) {
}
inline Value::Value(Date d) : m_data(d) {
}
inline Value::Value(Time t) : m_data(t) {
}
inline Value::Value(DateTime dt) : m_data(dt) {
}
inline Value::Value(Array a) : m_data(std::move(a)) {
}
inline Value::Value(InlineTable t) : m_data(std::move(t)) {
}
inline Value Value::array(std::initializer_list<Value> items) {
    return Value(Array(items));
}
inline Value Value::inline_table(std::initializer_list<Entry> entries) {
    return Value(InlineTable(entries));
}

// The conventional TOML spelling of a value: basic strings with escapes,
// arrays as ["a", "b"], inline tables as { a = 1, b = 2 }.
std::string format_value(const Value& value);

// A key as written in a key-value line or a header: bare when it can be,
// otherwise a basic string.
std::string format_key(std::string_view key);

// The same, appended to `out`: a writer of many values makes no string for each.
void append_formatted_value(std::string& out, const Value& value);
void append_formatted_key(std::string& out, std::string_view key);
// A string value, as format_value(Value(text)) spells it.
void append_formatted_string(std::string& out, std::string_view text);

}  // namespace corvane::toml_edit
