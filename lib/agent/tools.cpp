/*
 * Turns the model's tool calls from JSON into typed values and writes calls, capture queries and
 * results back as JSON. Reading is driven by tables: read_tool_call finds the tool by its `tool`
 * member, read_record checks the remaining members against that tool's FieldSpec list, and
 * build_call makes the struct from the values by position. A capture query goes the same way
 * through `kind`, query_variants and build_query. Errors come back as text saying what was given
 * and what was expected. The tables, the switch statements and the alternatives of the variant
 * types must keep one common order, because indexes pass between them.
 */
#include "agent/tools.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/try.hpp"

namespace corvane::agent {

namespace {

// The reader's texts follow the conventions of a strict JSON record reader:
// what was given, then what was expected, with the names of its integer types.
constexpr std::string_view expected_text = "a string";
// These names appear in error texts only; the limits themselves are passed to read_unsigned by
// read_field.
constexpr std::string_view expected_usize = "usize";
constexpr std::string_view expected_u32 = "u32";
constexpr std::string_view expected_u64 = "u64";

// Takes the scientific form apart into sign, digits and exponent and sets the decimal point anew.
// Zero comes out as "0.0": digit "0", exponent 0, then the added fraction.
std::string float_text(double value) {
    // NaN and the infinities have to leave first: their text has no exponent, and the parsing
    // below relies on one.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back as the same number, written out
    // without an exponent and always with a fraction, so that the number
    // reads as floating point: 1e3 is "1000.0", 2^64 "18446744073709552000.0".
    std::array<char, 64> buffer{};
    // The shortest scientific form of a double takes at most 24 characters, so the buffer is large
    // enough.
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (ec != std::errc{}) return fmt::format("{}", value);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const auto e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    std::string sign;
    if (mantissa.starts_with('-')) {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    // The digits without their point: "1.25e+01" leaves "125", with exponent 1.
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    // The decimal point stands after digit number exponent + 1.
    const long point = static_cast<long>(exponent) + 1;
    std::string out;
    // Below one, zeros fill the gap after the point: 0.00015 is "1.5e-04", so the point is -3 and
    // "0." + "000" + "15" results.
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // A whole number: 1e3 has the digit "1" and the point at 4, so three zeros and ".0"
        // follow. With the point exactly at the end, as for 15, no zero is added before the
        // fraction.
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // The point falls inside the digits: "125" with the point at 2 gives "12.5".
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

// How a value given is named in an error.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "unit value";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        // Unsigned values need their own case, since those above the int64 range would turn
        // negative if read as signed.
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            // dump adds the quotes and escapes. The replace handler puts a substitute character
            // for invalid UTF-8, where the default one would throw while an error is being worded.
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array:
            return "sequence";
        // Objects end up here.
        default:
            return "map";
    }
}

// For a value of the wrong JSON type: null where a text is wanted gives "invalid type: unit value,
// expected a string".
std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// For a value of the right type but out of range: 4294967296 for a u32 gives "invalid value:
// integer `4294967296`, expected u32".
std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" for none.
std::string expectation(std::span<const std::string_view> names, std::string_view none) {
    switch (names.size()) {
        case 0:
            return std::string(none);
        case 1:
            return fmt::format("expected `{}`", names[0]);
        case 2:
            return fmt::format("expected `{}` or `{}`", names[0], names[1]);
        default: {
            // Three names or more, listed in the order given, which for a record is the declared
            // order of its fields.
            std::string out = "expected one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

// Accepts whole numbers from 0 to max, both ends included. A wrong type and a wrong range get
// different error texts.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& value, std::uint64_t max,
                                                        std::string_view type_name) {
    // Has to come before the test for integers, which is true for unsigned values too and would
    // then read a number above the int64 range as negative.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return std::unexpected(invalid_value(value, type_name));
        return n;
    }
    // The library's parser stores only negative whole numbers as signed, but a value built in code
    // from an int is signed as well, so non-negative ones must pass here too. The sign is tested
    // before the cast, which would otherwise make -1 a huge number.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return std::unexpected(invalid_value(value, type_name));
        return static_cast<std::uint64_t>(n);
    }
    // Floating point numbers are refused even when whole: 5.0 gives "invalid type: floating point
    // `5.0`, expected usize". Digits inside a string are not converted either.
    return std::unexpected(invalid_type(value, type_name));
}

std::expected<std::string, std::string> read_text(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, expected_text));
    return value.get<std::string>();
}

using Member = std::pair<std::string_view, const Json*>;

// The members in ascending byte order of their names, the way the reader
// examines them.
std::vector<Member> sorted_members(const Json& object) {
    // The entries are views and pointers into the object, so it must outlive the result and stay
    // unchanged meanwhile.
    std::vector<Member> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
    // The order decides which error is reported when several members are wrong: the first by name,
    // regardless of how the model arranged them.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.first < b.first; });
    return members;
}

// text refuses null, while optional_text reads it as no value. The numeric types differ in their
// upper limit and in the name shown in errors; query is a nested capture query.
enum class FieldType { text, optional_text, usize, u32, u64, query };

// One row of a record's table. Its position matters: values are stored under the same index, and
// build_query and build_call pick them out by number.
struct FieldSpec {
    std::string_view name;
    FieldType type;
    // Asks only that the member is present; whether null will do is up to the type.
    bool required;
};

using FieldValue = std::variant<std::monostate, std::optional<std::string>, std::uint64_t, CaptureQueryWire>;

// Both text types yield an optional string, so text_of can read either. Numbers are kept as 64
// bits whatever their declared width, after the range check.
std::expected<FieldValue, std::string> read_field(FieldType type, const Json& value) {
    switch (type) {
        case FieldType::text:
            return FieldValue{std::optional<std::string>(TRY(read_text(value)))};
        case FieldType::optional_text:
            // Null becomes an empty optional, not monostate. Read through text_of, a null and a
            // missing member look the same.
            if (value.is_null()) return FieldValue{std::optional<std::string>()};
            return FieldValue{std::optional<std::string>(TRY(read_text(value)))};
        case FieldType::usize:
            return FieldValue{
                TRY(read_unsigned(value, std::numeric_limits<std::size_t>::max(), expected_usize))};
        case FieldType::u32:
            return FieldValue{
                TRY(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), expected_u32))};
        case FieldType::u64:
            return FieldValue{
                TRY(read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), expected_u64))};
        // Calls back into the query reader, which comes here again for the query's fields. It ends
        // there, as no field table of a query holds a field of this type.
        case FieldType::query:
            return FieldValue{TRY(read_capture_query(value))};
    }
    return FieldValue{};
}

// One record's fields, in declaration order; a field left unset stays monostate.
using FieldValues = std::vector<FieldValue>;

// Keeps the table's order, which is thus the order the "unknown field" message shows.
std::vector<std::string_view> field_names(std::span<const FieldSpec> fields) {
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.name);
    return names;
}

// Reads the members one by one, then looks for gaps. The result has one slot for each field of the
// table, whatever was given. Members should come from sorted_members with the tag already taken
// out, or the tag itself would be reported as unknown.
std::expected<FieldValues, std::string> read_record(std::span<const FieldSpec> fields,
                                                    std::span<const Member> members) {
    FieldValues values(fields.size());
    for (const auto& [name, value] : members) {
        const auto found =
            std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& f) { return f.name == name; });
        // One unknown member fails the whole record, which shows the model a misspelt name instead
        // of silently applying a default.
        if (found == fields.end()) {
            const auto names = field_names(fields);
            return std::unexpected(
                fmt::format("unknown field `{}`, {}", name, expectation(names, "there are no fields")));
        }
        // Stored by position in the table, not in the order of the members.
        values[static_cast<std::size_t>(found - fields.begin())] = TRY(read_field(found->type, *value));
    }
    // Runs after the members have been read, so a bad or unknown member is reported ahead of a
    // missing one. Among missing fields the first in the table is named: propose_command with no
    // members says `session_id`.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && std::holds_alternative<std::monostate>(values[i]))
            return std::unexpected(missing_field(fields[i].name));
    return values;
}

// An empty result covers a field not given, one given as null, and a slot of another type.
std::optional<std::string> text_of(const FieldValue& v) {
    if (const auto* t = std::get_if<std::optional<std::string>>(&v)) return *t;
    return std::nullopt;
}

// The fallback stands in for a field that was not given. A given 0 is kept as 0.
std::uint64_t number_of(const FieldValue& v, std::uint64_t fallback) {
    if (const auto* n = std::get_if<std::uint64_t>(&v)) return *n;
    return fallback;
}

// The cast loses nothing for fields of type u32, since read_field has refused larger numbers; use
// it for those only.
std::uint32_t u32_of(const FieldValue& v, std::uint32_t fallback) {
    return static_cast<std::uint32_t>(number_of(v, fallback));
}

// ---- capture query ----

struct QueryVariant {
    // The text of `kind` in JSON, also returned by kind_name.
    std::string_view kind;
    // Used only in the error for an array that is too short.
    std::string_view variant;
    std::span<const FieldSpec> fields;
};

// build_query takes the filter from slot 0, the offset from 1 and the limit from 2. The array form
// of a query follows this order too.
constexpr FieldSpec packets_fields[] = {
    {"filter", FieldType::optional_text, false},
    {"offset", FieldType::u32, false},
    {"limit", FieldType::u32, false},
};
// `by` may be missing but not null, because its type is text; severity and filter in the other
// tables accept both.
constexpr FieldSpec conversations_fields[] = {
    {"by", FieldType::text, false},
    {"limit", FieldType::u32, false},
};
constexpr FieldSpec flow_fields[] = {{"flow_id", FieldType::u32, true}};
constexpr FieldSpec packet_fields[] = {{"number", FieldType::u64, true}};
constexpr FieldSpec findings_fields[] = {
    {"severity", FieldType::optional_text, false},
    {"limit", FieldType::u32, false},
};
constexpr FieldSpec timeline_fields[] = {
    {"bucket_ms", FieldType::u32, false},
    {"filter", FieldType::optional_text, false},
};

// The index of an entry is its identity: read_query_kind returns it, build_query switches on it,
// and kind_name gets it from the variant's index(). Reordering or adding an entry means changing
// those, the alternatives of CaptureQueryWire and the fixed texts in read_query_kind together.
const std::array<QueryVariant, 8> query_variants{{
    {"list", "List", {}},
    {"overview", "Overview", {}},
    {"packets", "Packets", packets_fields},
    {"conversations", "Conversations", conversations_fields},
    {"flow", "Flow", flow_fields},
    {"packet", "Packet", packet_fields},
    {"findings", "Findings", findings_fields},
    {"timeline", "Timeline", timeline_fields},
}};

// Gives the index of a query form, named by its text or directly by its number: "conversations"
// and 3 mean the same.
std::expected<std::size_t, std::string> read_query_kind(const Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (std::size_t i = 0; i < query_variants.size(); ++i)
            if (query_variants[i].kind == text) return i;
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `list`, `overview`, `packets`, `conversations`, "
            "`flow`, `packet`, `findings`, `timeline`",
            text));
    }
    // A signed value is accepted if it isn't negative. A negative number goes on to the last error
    // and is reported as a wrong type, not as an index out of range.
    const bool non_negative =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (non_negative) {
        const auto index = value.get<std::uint64_t>();
        // 8 is the first index refused, and the limit is also written out in the message.
        if (index >= query_variants.size())
            return std::unexpected(invalid_value(value, "variant index 0 <= i < 8"));
        return static_cast<std::size_t>(index);
    }
    return std::unexpected(invalid_type(value, "variant identifier"));
}

// Expects values already checked against the fields of the same index, with the required ones set.
// The slot numbers are positions in that entry's table, and the defaults for missing fields live
// here.
CaptureQueryWire build_query(std::size_t index, const FieldValues& v) {
    switch (index) {
        case 0:
            return capture_wire::List{};
        case 1:
            return capture_wire::Overview{};
        case 2:
            // {"kind": "packets", "offset": 20} becomes no filter, offset 20 and limit 100.
            return capture_wire::Packets{text_of(v[0]), u32_of(v[1], 0), u32_of(v[2], 100)};
        case 3:
            return capture_wire::Conversations{text_of(v[0]).value_or("bytes"), u32_of(v[1], 100)};
        case 4:
            return capture_wire::Flow{u32_of(v[0], 0)};
        case 5:
            return capture_wire::Packet{number_of(v[0], 0)};
        case 6:
            return capture_wire::Findings{text_of(v[0]), u32_of(v[1], 100)};
        // Index 7, the timeline, with buckets of 1000 ms unless told otherwise.
        default:
            return capture_wire::Timeline{u32_of(v[0], 1000), text_of(v[1])};
    }
}

// Reads the usual form, an object with its tag among the fields. The fields can't be checked until
// `kind` is known, and names such as `filter` sort before it, so they are set aside first.
std::expected<CaptureQueryWire, std::string> read_query_object(const Json& object) {
    std::optional<std::size_t> index;
    std::vector<Member> rest;
    for (const auto& member : sorted_members(object)) {
        if (member.first == "kind") {
            // A bad `kind` ends the reading here, before any field is looked at: {"bucket_ms":
            // "x", "kind": "nope"} complains about `nope` only.
            index = TRY(read_query_kind(*member.second));
        } else {
            rest.push_back(member);
        }
    }
    if (!index) return std::unexpected(missing_field("kind"));
    const auto values = TRY(read_record(query_variants[*index].fields, rest));
    return build_query(*index, values);
}

// The count with its noun: "0 elements", "1 element", "2 elements".
std::string elements(std::size_t n) {
    return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// Reads the positional form: the kind first, then the fields in table order. ["packets", null, 20]
// means no filter and offset 20, and the limit falls back to 100.
std::expected<CaptureQueryWire, std::string> read_query_array(const Json& array) {
    if (array.empty()) return std::unexpected(missing_field("kind"));
    const auto index = TRY(read_query_kind(array[0]));
    const auto& variant = query_variants[index];
    // The tag isn't counted, so lengths in the errors below are numbers of fields.
    const std::size_t given = array.size() - 1;
    FieldValues values(variant.fields.size());
    // Stops at the shorter of the two lengths; surplus elements are judged only after the fields
    // have been read, so a wrong type is reported before a wrong length.
    for (std::size_t i = 0; i < variant.fields.size() && i < given; ++i)
        values[i] = TRY(read_field(variant.fields[i].type, array[i + 1]));
    // Trailing fields may be left off if they are optional. ["flow"] fails with "invalid length 0,
    // expected struct variant CaptureQueryWire::Flow with 1 element".
    for (std::size_t i = given; i < variant.fields.size(); ++i)
        if (variant.fields[i].required)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct variant CaptureQueryWire::{} with {}", i,
                            variant.variant, elements(variant.fields.size())));
    // ["flow", 3, 4] gives two fields where one is known: "invalid length 2, expected 1 element in
    // sequence".
    if (given > variant.fields.size())
        return std::unexpected(fmt::format("invalid length {}, expected {} in sequence", given,
                                           elements(variant.fields.size())));
    return build_query(index, values);
}

// ---- tool calls ----

constexpr FieldSpec read_scrollback_fields[] = {
    {"session_id", FieldType::text, true},
    {"max_bytes", FieldType::usize, false},
    {"match", FieldType::optional_text, false},
    {"context_lines", FieldType::usize, false},
};
constexpr FieldSpec propose_command_fields[] = {
    {"session_id", FieldType::text, true},
    {"command", FieldType::text, true},
};
constexpr FieldSpec ask_user_fields[] = {{"question", FieldType::text, true}};
constexpr FieldSpec propose_api_call_fields[] = {
    {"session_id", FieldType::text, true},
    {"path", FieldType::text, true},
};
// The nested query is read by read_capture_query, so its errors come out unchanged, without naming
// the `query` member around them.
constexpr FieldSpec query_capture_fields[] = {
    {"capture_id", FieldType::optional_text, false},
    {"query", FieldType::query, true},
};

// Ties a tool's name to its fields, in the way QueryVariant does for a kind.
struct ToolVariant {
    std::string_view name;
    std::span<const FieldSpec> fields;
};

// The position is used as an index by build_call and by both tool_name functions, so it has to
// match the order of alternatives in ToolCall and in ToolResult. The names must equal those
// offered by standard_tool_schemas.
const std::array<ToolVariant, 6> tool_variants{{
    {"list_open_sessions", {}},
    {"read_scrollback", read_scrollback_fields},
    {"propose_command", propose_command_fields},
    {"ask_user", ask_user_fields},
    {"propose_api_call", propose_api_call_fields},
    {"query_capture", query_capture_fields},
}};

// For fields marked required, which read_record has already found to be present; the empty
// fallback only satisfies the type.
std::string required_text(const FieldValue& v) {
    return text_of(v).value_or(std::string());
}

// Expects the values of the tool at the same index, as read_record returned them. They are taken
// by mutable reference because a capture query is moved out, so the caller can't use them again.
ToolCall build_call(std::size_t index, FieldValues& v) {
    switch (index) {
        case 0:
            return ListOpenSessionsInput{};
        case 1:
            // The fallbacks 16384 and 2 are the defaults promised to the model in the tool's
            // schema.
            return ReadScrollbackInput{required_text(v[0]), number_of(v[1], 16384), text_of(v[2]),
                                       number_of(v[3], 2)};
        case 2:
            return ProposeCommandInput{required_text(v[0]), required_text(v[1])};
        case 3:
            return AskUserInput{required_text(v[0])};
        case 4:
            return ProposeApiCallInput{required_text(v[0]), required_text(v[1])};
        default:
            // std::get throws if the slot holds no query; it does hold one, since `query` is
            // required and read_record has passed.
            return QueryCaptureInput{text_of(v[0]), std::move(std::get<CaptureQueryWire>(v[1]))};
    }
}

// Writes a missing text as an explicit null, which an optional_text field reads back as no value.
Json optional_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Sorted by name, the order in which the written call is read back.
Json sorted_object(std::initializer_list<std::pair<std::string_view, Json>> members) {
    // The initializer list is const, so its pairs are copied into a vector that can be sorted and
    // moved from.
    std::vector<std::pair<std::string_view, Json>> sorted(members);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [name, value] : sorted) out[std::string(name)] = std::move(value);
    return out;
}

}  // namespace

// Looks the name up by the index of the active alternative, so it is right only while
// query_variants follows the order of CaptureQueryWire.
std::string_view kind_name(const CaptureQueryWire& query) {
    return query_variants[query.index()].kind;
}

std::string_view tool_name(const ToolCall& call) {
    return tool_variants[call.index()].name;
}

// Uses the same table as for calls, so a result carries the name of the call it answers only if
// ToolResult keeps ToolCall's order.
std::string_view tool_name(const ToolResult& result) {
    return tool_variants[result.index()].name;
}

// Entry point for a query alone, also used by read_field for the `query` member. Objects and
// arrays are both accepted; a bare string such as "overview" is not and gives a type error.
std::expected<CaptureQueryWire, std::string> read_capture_query(const Json& value) {
    if (value.is_object()) return read_query_object(value);
    if (value.is_array()) return read_query_array(value);
    return std::unexpected(invalid_type(value, "internally tagged enum CaptureQueryWire"));
}

// Reads a complete call: an object with the tool's name under `tool` and its input members beside
// it. Unlike a query, a call has no array form. It returns either a fully checked call or one
// error text, never a partly filled call.
std::expected<ToolCall, std::string> read_tool_call(const Json& object) {
    if (!object.is_object()) return std::unexpected(invalid_type(object, "internally tagged enum ToolCall"));
    std::optional<std::size_t> index;
    std::vector<Member> rest;
    for (const auto& member : sorted_members(object)) {
        if (member.first != "tool") {
            rest.push_back(member);
            continue;
        }
        const Json& tag = *member.second;
        // The tool has to be named by text; an index, which `kind` would accept, is refused here.
        if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
        const auto& name = tag.get_ref<const std::string&>();
        const auto found = std::find_if(tool_variants.begin(), tool_variants.end(),
                                        [&](const ToolVariant& v) { return v.name == name; });
        if (found == tool_variants.end())
            return std::unexpected(
                fmt::format("unknown variant `{}`, expected one of `list_open_sessions`, "
                            "`read_scrollback`, `propose_command`, `ask_user`, "
                            "`propose_api_call`, `query_capture`",
                            name));
        // Reading goes on after the tag, since members sorting after `tool` still have to be
        // collected for the unknown field check.
        index = static_cast<std::size_t>(found - tool_variants.begin());
    }
    if (!index) return std::unexpected(missing_field("tool"));
    // The views and pointers in `rest` lead into `object`, which is still alive here; the values
    // read from them hold their own strings.
    auto values = TRY(read_record(tool_variants[*index].fields, rest));
    return build_call(*index, values);
}

// Writes the object form, with defaults spelt out, so that reading it back doesn't depend on the
// fallbacks in build_query. A plain packets query becomes {"filter": null, "kind": "packets",
// "limit": 100, "offset": 0}.
Json write_capture_query(const CaptureQueryWire& query) {
    const Json kind = std::string(kind_name(query));
    return std::visit(
        [&](const auto& q) -> Json {
            using T = std::decay_t<decltype(q)>;
            // A query form with fields needs its own branch here. The last one writes `kind`
            // alone, which suits list and overview but would silently drop the fields of a new
            // form.
            if constexpr (std::is_same_v<T, capture_wire::Packets>)
                return sorted_object({{"kind", kind},
                                      {"filter", optional_json(q.filter)},
                                      {"offset", q.offset},
                                      {"limit", q.limit}});
            else if constexpr (std::is_same_v<T, capture_wire::Conversations>)
                return sorted_object({{"kind", kind}, {"by", q.by}, {"limit", q.limit}});
            else if constexpr (std::is_same_v<T, capture_wire::Flow>)
                return sorted_object({{"kind", kind}, {"flow_id", q.flow_id}});
            else if constexpr (std::is_same_v<T, capture_wire::Packet>)
                return sorted_object({{"kind", kind}, {"number", q.number}});
            else if constexpr (std::is_same_v<T, capture_wire::Findings>)
                return sorted_object(
                    {{"kind", kind}, {"severity", optional_json(q.severity)}, {"limit", q.limit}});
            else if constexpr (std::is_same_v<T, capture_wire::Timeline>)
                return sorted_object(
                    {{"kind", kind}, {"bucket_ms", q.bucket_ms}, {"filter", optional_json(q.filter)}});
            else
                return sorted_object({{"kind", kind}});
        },
        query);
}

// The counterpart of read_tool_call: it produces the members that function expects, with unset
// texts as null and numbers always present. As above, the final branch is for a tool without
// input, here list_open_sessions.
Json write_tool_call(const ToolCall& call) {
    const Json tool = std::string(tool_name(call));
    return std::visit(
        [&](const auto& c) -> Json {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ReadScrollbackInput>)
                return sorted_object({{"tool", tool},
                                      {"session_id", c.session_id},
                                      {"max_bytes", c.max_bytes},
                                      {"match", optional_json(c.match)},
                                      {"context_lines", c.context_lines}});
            else if constexpr (std::is_same_v<T, ProposeCommandInput>)
                return sorted_object({{"tool", tool}, {"session_id", c.session_id}, {"command", c.command}});
            else if constexpr (std::is_same_v<T, AskUserInput>)
                return sorted_object({{"tool", tool}, {"question", c.question}});
            else if constexpr (std::is_same_v<T, ProposeApiCallInput>)
                return sorted_object({{"tool", tool}, {"session_id", c.session_id}, {"path", c.path}});
            else if constexpr (std::is_same_v<T, QueryCaptureInput>)
                return sorted_object({{"tool", tool},
                                      {"capture_id", optional_json(c.capture_id)},
                                      {"query", write_capture_query(c.query)}});
            else
                return sorted_object({{"tool", tool}});
        },
        call);
}

// Gives the result as JSON text on a single line, with the tool's name beside the tool's own
// members. There is no reader for it here.
std::string write_tool_result(const ToolResult& result) {
    Json out = Json::object();
    out["tool"] = std::string(tool_name(result));
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, tool_result::ListOpenSessions>) {
                Json sessions = Json::array();
                for (const auto& s : r.sessions) {
                    Json row = Json::object();
                    row["session_id"] = s.session_id;
                    row["device_id"] = s.device_id;
                    row["vendor"] = s.vendor;
                    row["kind"] = s.kind;
                    row["opened_at"] = s.opened_at;
                    sessions.push_back(std::move(row));
                }
                out["sessions"] = std::move(sessions);
            } else if constexpr (std::is_same_v<T, tool_result::ReadScrollback>) {
                out["text"] = r.text;
                out["truncated"] = r.truncated;
                // Left out when unset, unlike in the last branch, where a capture query's result
                // keeps the key and holds null. A consumer has to cope with both.
                if (r.total_matched) out["total_matched"] = *r.total_matched;
            } else if constexpr (std::is_same_v<T, tool_result::ProposeCommand> ||
                                 std::is_same_v<T, tool_result::ProposeApiCall>) {
                out["output"] = r.output;
                out["executed"] = r.executed;
            } else if constexpr (std::is_same_v<T, tool_result::AskUser>) {
                out["answer"] = r.answer;
            } else {
                out["text"] = r.text;
                // The conditional needs one common type, so both sides are made Json.
                out["total_matched"] = r.total_matched ? Json(*r.total_matched) : Json(nullptr);
                out["truncated"] = r.truncated;
            }
        },
        result);
    // Terminal output may hold bytes that aren't valid UTF-8. The default handler would throw on
    // them; this one writes a replacement character and still delivers the rest.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvane::agent
