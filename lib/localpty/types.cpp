/*
 * Turns a JSON value into OpenParams or an error string, stopping at the first bad field. A family
 * of read() overloads, one per C++ target type, checks the JSON type before storing.
 * OpenParams::read_json() accepts an array or an object and sends both through one index-to-member
 * switch, so the two forms share their checks and messages.
 */
#include "localpty/types.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace corvane::localpty {

namespace {

using Result = std::expected<void, std::string>;

std::unexpected<std::string> invalid_type(const JsonInput& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}

Result read(const JsonInput& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

// Null clears the value; a non-null value must pass the string overload. It goes through a local,
// so a failed read leaves out as it was.
Result read(const JsonInput& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string s;
    if (auto r = read(v, s); !r) return r;
    out = std::move(s);
    return {};
}

Result read(const JsonInput& v, std::uint16_t& out) {
    // A float fails here even when it is whole: 80.0 gives "invalid type", while 70000 passes this
    // test and gives "invalid value" below.
    if (!v.is_number_integer()) return invalid_type(v, "u16");
    if ((!v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
        v.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(fmt::format("invalid value: {}, expected u16", describe_json(v)));
    out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
    return {};
}

// On a bad element, out keeps the items read before it. read_json() then returns the error in
// place of the half-filled struct.
Result read(const JsonInput& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    for (const auto& item : v) {
        std::string s;
        if (auto r = read(item, s); !r) return r;
        out.push_back(std::move(s));
    }
    return {};
}

Result read(const JsonInput& v, std::vector<std::pair<std::string, std::string>>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    for (const auto& item : v) {
        if (!item.is_array()) return invalid_type(item, "a tuple of size 2");
        if (item.size() != 2)
            return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", item.size()));
        std::pair<std::string, std::string> pair;
        if (auto r = read(item[0], pair.first); !r) return r;
        if (auto r = read(item[1], pair.second); !r) return r;
        out.push_back(std::move(pair));
    }
    return {};
}

}  // namespace

// The case numbers in field() must match the order of keys, since both input forms use the same
// index.
std::expected<OpenParams, std::string> OpenParams::read_json(const JsonInput& v) {
    OpenParams p;
    auto field = [&](std::size_t i, const JsonInput& value) -> Result {
        switch (i) {
            case 0:
                return read(value, p.program);
            case 1:
                return read(value, p.args);
            case 2:
                return read(value, p.cwd);
            case 3:
                return read(value, p.env);
            case 4:
                return read(value, p.label);
            case 5:
                return read(value, p.cols);
            default:
                return read(value, p.rows);
        }
    };
    static constexpr std::array<std::string_view, 7> keys{"program", "args", "cwd", "env",
                                                          "label",   "cols", "rows"};
    if (v.is_array()) {
        // Five elements reach as far as label, so cwd and env need a place here though an object
        // may omit them. ["sh", [], null, [], "x"] is accepted and keeps 80 by 24.
        if (v.size() < 5 || v.size() > keys.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected struct OpenParams with 7 elements", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = field(i, v[i]); !r) return std::unexpected(r.error());
        return p;
    }
    if (!v.is_object()) return invalid_type(v, "struct OpenParams");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto it = v.find(keys[i]);
        if (it == v.end()) {
            // Indexes 0 and 4 are program and label. Other absent keys keep their member defaults,
            // but a key present with null is still read, and only cwd accepts null.
            if (i == 0 || i == 4) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
            continue;
        }
        if (auto r = field(i, *it); !r) return std::unexpected(r.error());
    }
    return p;
}

}  // namespace corvane::localpty
