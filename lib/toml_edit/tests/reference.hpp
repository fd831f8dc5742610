#pragma once

// toml++, the reference reader, seen through toml_edit's Value: shared by the
// tests, the fuzz target and the benchmark.

#include <toml++/toml.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "toml_edit/value.hpp"

namespace corvane::toml_edit::reference {

struct Result {
    std::optional<toml::table> table;
    std::string error;
};

// toml++ reports failures by exception (the Debian build has them enabled).
inline Result parse(std::string_view text) {
    try {
        return Result{toml::parse(text), {}};
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << e;
        return Result{std::nullopt, s.str()};
    }
}

Value to_value(const toml::node& node);

inline Value table_to_value(const toml::table& t) {
    Value::InlineTable entries;
    for (const auto& [k, v] : t) entries.push_back(Entry{std::string(k.str()), to_value(v)});
    return Value(std::move(entries));
}

inline Time to_time(const toml::time& t) {
    return Time{t.hour, t.minute, t.second, t.nanosecond};
}

inline Value to_value(const toml::node& node) {
    if (const auto* t = node.as_table()) return table_to_value(*t);
    if (const auto* a = node.as_array()) {
        Value::Array items;
        for (const auto& item : *a) items.push_back(to_value(item));
        return Value(std::move(items));
    }
    if (const auto* s = node.as_string()) return Value(s->get());
    if (const auto* i = node.as_integer()) return Value(i->get());
    if (const auto* f = node.as_floating_point()) return Value(f->get());
    if (const auto* b = node.as_boolean()) return Value(b->get());
    if (const auto* d = node.as_date()) return Value(Date{d->get().year, d->get().month, d->get().day});
    if (const auto* t = node.as_time()) return Value(to_time(t->get()));
    const toml::date_time dt = node.as_date_time()->get();
    DateTime out{Date{dt.date.year, dt.date.month, dt.date.day}, to_time(dt.time), std::nullopt};
    if (dt.offset) out.offset_minutes = dt.offset->minutes;
    return Value(out);
}

// Tables compare without regard to key order, as TOML defines them.
inline Value sorted(const Value& v) {
    if (const auto* a = v.as_array()) {
        Value::Array items;
        for (const Value& item : *a) items.push_back(sorted(item));
        return Value(std::move(items));
    }
    if (const auto* t = v.as_inline_table()) {
        Value::InlineTable entries;
        for (const Entry& e : *t) entries.push_back(Entry{e.key, sorted(e.value)});
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
        return Value(std::move(entries));
    }
    return v;
}

// What toml++ reads from the text, keys sorted, or nothing when it refuses it.
inline std::optional<Value> read(std::string_view text) {
    const Result r = parse(text);
    if (!r.table) return std::nullopt;
    return sorted(table_to_value(*r.table));
}

}  // namespace corvane::toml_edit::reference
