/*
 * Converts inventory records between the JSON of the IPC boundary and the core's typed structs.
 * Reading goes through field tables paired by position with key lists, and takes a record as an
 * object or as an array of values. Devices also have a quicker path straight over JSON text, which
 * answers nullopt as soon as the input leaves the plain shape, so that the tree reader decides.
 * Between the two sides, `move_rows` with `TakeField` moves the shared fields and turns the vendor
 * from text to `Vendor` or back. Listings are written from the same kind of tables, as a `Json`
 * tree or, for devices, directly as text.
 */
#include "core/inventory/ipc.hpp"

#include "core/inventory/record_reader.hpp"
#include "core/json_keys.hpp"
#include "core/json_text.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

namespace corvane::core::inventory {

namespace {

using records::Reader;
using records::Status;
using records::ValueRef;

using DeviceInputTable = DeviceTable<std::string>;
using DeviceMetaTable = DeviceTable<std::string>;

// Index i here must be the field of `device_keys[i]`: `read_plain_json` uses one index for the
// key, the member's reader and the `required` flag.
constexpr auto kDeviceInputFields = records::table_fields<DeviceInput, DeviceInputTable>();

// "struct T with N elements": what the array form of a record is refused with.
template <class Table>
const std::string& array_form(std::string_view record) {
    // Built once per `Table`, not per `record`: a later call with another name for the same table
    // would still get the first text. Each table therefore needs one fixed record name.
    static const std::string text =
        "struct " + std::string(record) + " with " + std::to_string(row_count<Table>) + " elements";
    return text;
}

// Shared by `DeviceInput::read_json` and the `input` field of a bulk entry, so both accept the
// same two forms and refuse with the same texts.
std::expected<DeviceInput, ReadError> read_device_input(Reader& r, ValueRef v) {
    DeviceInput in;
    if (v.kind() == ValueRef::Kind::table) {
        TRY(records::read_map_fields(r, v, in, kDeviceInputFields, device_keys, records::UnknownKeys::skip));
    } else if (v.kind() == ValueRef::Kind::array) {
        TRY(records::read_seq_fields(r, v, in, kDeviceInputFields,
                                     array_form<DeviceInputTable>("DeviceInput")));
    } else {
        return r.invalid_type(v, "struct DeviceInput");
    }
    return in;
}

constexpr std::array<records::Field<BulkDeviceUpdate>, 2> kBulkFields{{
    {true, false,
     [](Reader& r, ValueRef v, BulkDeviceUpdate& b) { return records::read_string(r, v, b.id); }},
    {true, false,
     [](Reader& r, ValueRef v, BulkDeviceUpdate& b) -> Status {
         b.input = TRY(read_device_input(r, v));
         return {};
     }},
}};
// Same order as `kBulkFields`, since keys and fields are paired by position.
constexpr std::array<std::string_view, 2> kBulkKeys{"id", "input"};

constexpr auto kApiSessionInputFields = records::table_fields<ApiSessionInput, ApiSessionInputTable>();
// Derived from the same table as the fields above, so a row added to the table keeps both aligned.
constexpr auto kApiSessionInputKeys = keys_of<ApiSessionInputTable>();

// Moves one field over; only a vendor changes form on the way.
struct TakeField {
    // Both parameters must deduce the same `T`, so this takes only an rvalue of the target's own
    // type. A pair of different types other than the two vendor overloads fails to compile.
    template <class T>
    void operator()(T& to, T&& from) const {
        to = std::move(from);
    }
    void operator()(Vendor& to, std::string&& tag) const { to = Vendor::from_tag(tag); }
    void operator()(std::string& to, Vendor&& vendor) const { to = std::string(vendor.tag()); }
};

// The key is written even without a value, as null. Presence is what counts: an optional holding
// an empty string is written as "".
void write_optional(Json& out, const char* key, const auto& value) {
    if (value)
        out[key] = *value;
    else
        out[key] = nullptr;
}

Json json_field(const auto& value) {
    return Json(value);
}
// More specialised than the general overload, so optionals land here. A present value goes
// directly to `Json`, not back through `json_field`, so an optional `ApiEndpointKind` would not be
// written by name.
template <class T>
Json json_field(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// As a non-template this wins over the general overload for the enum. The value is used as an
// unchecked index, so the names must follow the enumerators' order and cover all of them.
Json json_field(ApiEndpointKind kind) {
    return Json(api_endpoint_kind_names[static_cast<std::size_t>(kind)]);
}

// A listing holds thousands of rows: each row's keys are appended in order
// to storage reserved once, without the per-key search of operator[] (the
// keys are distinct).
template <class Table, class Rec>
void write_row(Json& out, const Rec& rec) {
    out = Json::object();
    // `out` has to be an object already before its storage can be taken by reference.
    auto& row = out.get_ref<Json::object_t&>();
    row.reserve(row_count<Table>);
    for_each_row<Table>(
        [&](const auto& field) { row.emplace_back(std::string(field.key), json_field(rec.*field.member)); });
}

// The text of one row, keys in the order write_row sets them.
void append_device_meta(std::string& out, const DeviceMeta& d) {
    // `{"id":`, `,"host":`, ...: one append before each value.
    static const auto openings = map_rows<DeviceMetaTable>([](auto index) {
        // The object's opening brace is part of row 0's text, so the table needs at least one row.
        // Keys are inserted without escaping and must not contain quotes, backslashes or control
        // characters.
        return std::string(index == 0 ? "{\"" : ",\"") +
               std::string(row_at<DeviceMetaTable, decltype(index)::value>.key) + "\":";
    });
    std::size_t i = 0;
    for_each_row<DeviceMetaTable>([&](const auto& field) {
        // Openings are matched to fields by count alone, which relies on `map_rows` and
        // `for_each_row` walking the table in the same order.
        out += openings[i++];
        append_json_value(out, d.*field.member);
    });
    out += '}';
}

void write_auth_profile_meta(Json& out, const AuthProfileMeta& p) {
    out = Json::object();
    out["name"] = p.name;
    out["username"] = p.username;
    out["backend"] = p.backend;
    write_optional(out, "key_path", p.key_path);
}

}  // namespace

std::expected<DeviceInput, std::string> DeviceInput::read_json(const JsonInput& value) {
    Reader reader;
    auto r = read_device_input(reader, ValueRef(value));
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

namespace {

// Over checked JSON text: every token is whole, so only its kind is tested.
class PlainCursor {
public:
    // Keeps pointers into `text`, which must outlive the cursor.
    explicit PlainCursor(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    // Moves past `c` only on a match. A miss consumes at most white space, so the caller can go on
    // to try another token.
    bool take(char c) {
        skip_space();
        if (m_at == m_end || *m_at != c) return false;
        ++m_at;
        return true;
    }
    bool at_end() {
        skip_space();
        return m_at == m_end;
    }
    bool string(std::string& out) {
        skip_space();
        return m_at < m_end && *m_at == '"' && read_json_string(m_at, m_end, out);
    }
    // Compares a prefix and does not look at what follows: `nullx` would pass as null. Checked
    // text cannot contain such a token.
    bool word(std::string_view w) {
        skip_space();
        if (static_cast<std::size_t>(m_end - m_at) < w.size() || std::string_view(m_at, w.size()) != w)
            return false;
        m_at += w.size();
        return true;
    }
    bool null() { return word("null"); }
    bool boolean(bool& out) {
        if (word("true")) {
            out = true;
            return true;
        }
        out = false;
        return word("false");
    }
    // Digits only: a sign, a fraction or an exponent is for the tree's reader.
    bool u16(std::uint16_t& out) {
        skip_space();
        // At most six digits are taken, so `n` stays at or below 999999 and cannot wrap. 65535
        // passes the range test below, 65536 does not.
        std::uint32_t n = 0;
        const char* start = m_at;
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9' && m_at - start < 6) n = n * 10 + (*m_at++ - '0');
        if (m_at == start || n > 0xFFFF) return false;
        // Without this, `22.5` would be read as 22 and `2e3` as 2, with the rest left in the
        // input.
        if (m_at < m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E' || (*m_at >= '0' && *m_at <= '9')))
            return false;
        out = static_cast<std::uint16_t>(n);
        return true;
    }
    // The `value` overloads are chosen by the member's type in `read_plain_json`; a field of a
    // type not covered here does not compile.
    bool value(std::string& out) { return string(out); }
    bool value(std::uint16_t& out) { return u16(out); }
    bool value(bool& out) { return boolean(out); }
    template <class T>
    bool value(std::optional<T>& out) {
        // Null leaves `out` untouched, which means absent only because the record is fresh and no
        // key is read twice. A failed value leaves `out` engaged, so the caller must drop the
        // record.
        return null() || value(out.emplace());
    }
    bool value(std::vector<std::string>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        // The empty list is handled above, so a string must follow the bracket and each comma; a
        // null or a number among the elements ends the attempt.
        do {
            if (!string(out.emplace_back())) return false;
        } while (take(','));
        return take(']');
    }

private:
    void skip_space() {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) ++m_at;
    }

    const char* m_at;
    const char* m_end;
};

}  // namespace

std::optional<DeviceInput> DeviceInput::read_plain_json(std::string_view text) {
    using Read = bool (*)(PlainCursor&, DeviceInput&);
    // The value of the i-th key of device_keys.
    static constexpr auto read_value = map_rows<DeviceInputTable>([](auto index) -> Read {
        return [](PlainCursor& in, DeviceInput& d) {
            return in.value(d.*(row_at<DeviceInputTable, decltype(index)::value>.member));
        };
    });
    static_assert(read_value.size() <= 32, "the keys seen are one bit each");
    PlainCursor in(text);
    DeviceInput d;
    if (!in.take('{')) return std::nullopt;
    // Bit i stands for `device_keys[i]`: reading the third key sets 1 << 2, which is 4.
    std::uint32_t seen = 0;
    std::string key;
    if (!in.take('}')) {
        do {
            if (!in.string(key) || !in.take(':')) return std::nullopt;
            std::size_t i = 0;
            while (i < device_keys.size() && device_keys[i] != key) ++i;
            // Unknown and repeated keys, read by the tree's rules.
            if (i == device_keys.size() || (seen & (1u << i))) return std::nullopt;
            seen |= 1u << i;
            if (!read_value[i](in, d)) return std::nullopt;
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
    }
    if (!in.at_end()) return std::nullopt;
    // `{}` skips the loop and arrives with `seen` at 0, so it is turned down here as soon as one
    // field is required.
    for (std::size_t i = 0; i < kDeviceInputFields.size(); ++i)
        if (kDeviceInputFields[i].required && !(seen & (1u << i))) return std::nullopt;
    return d;
}

// The entry and its `input` choose their form independently: an array such as `["a", {...}]` may
// hold the device as an object, and the reverse works too.
std::expected<BulkDeviceUpdate, std::string> BulkDeviceUpdate::read_json(const JsonInput& value) {
    Reader reader;
    ValueRef v(value);
    BulkDeviceUpdate out;
    Status s;
    if (v.kind() == ValueRef::Kind::table)
        s = records::read_map_fields(reader, v, out, kBulkFields, kBulkKeys, records::UnknownKeys::skip);
    else if (v.kind() == ValueRef::Kind::array)
        s = records::read_seq_fields(reader, v, out, kBulkFields, "struct BulkDeviceUpdate with 2 elements");
    else
        s = reader.invalid_type(v, "struct BulkDeviceUpdate");
    if (!s) return std::unexpected(s.error().message());
    return out;
}

std::expected<ApiSessionInput, std::string> ApiSessionInput::read_json(const JsonInput& value) {
    Reader reader;
    ValueRef v(value);
    ApiSessionInput in;
    Status s;
    if (v.kind() == ValueRef::Kind::table)
        s = records::read_map_fields(reader, v, in, kApiSessionInputFields, kApiSessionInputKeys,
                                     records::UnknownKeys::skip);
    else if (v.kind() == ValueRef::Kind::array)
        s = records::read_seq_fields(reader, v, in, kApiSessionInputFields,
                                     array_form<ApiSessionInputTable>("ApiSessionInput"));
    else
        s = reader.invalid_type(v, "struct ApiSessionInput");
    if (!s) return std::unexpected(s.error().message());
    return in;
}

ApiSession ApiSessionInput::into_api_session(std::optional<SecretRef> chosen_secret) && {
    ApiSession s;
    // `secret` is not a shared row but one the input table adds itself, so the input's own
    // reference stays behind and is not carried over.
    move_rows<ApiSessionShared<Vendor>, ApiSessionShared<std::string>>(s, std::move(*this), TakeField{});
    s.secret = std::move(chosen_secret);
    return s;
}

ApiSessionMeta ApiSessionMeta::from(ApiSession s) {
    ApiSessionMeta m;
    m.backend = s.secret ? std::string(s.secret->backend_name()) : std::string("none");
    move_rows<ApiSessionShared<std::string>, ApiSessionShared<Vendor>>(m, std::move(s), TakeField{});
    // Still intact after the move above: `move_rows` takes just the shared rows, and this field is
    // not one of them.
    m.pinned_cert_sha256 = std::move(s.pinned_cert_sha256);
    return m;
}

void to_json(Json& out, const AuthScheme& auth) {
    out = Json::object();
    out["scheme"] = auth.scheme_name();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // An alternative without a branch here compiles and is written with its `scheme`
            // alone, so a new one that has fields to show needs its own case.
            if constexpr (std::is_same_v<T, scheme::ApiKey>) {
                out["header"] = v.header;
                if (!v.value_prefix.empty()) out["value_prefix"] = v.value_prefix;
            } else if constexpr (std::is_same_v<T, scheme::Basic> ||
                                 std::is_same_v<T, scheme::LoginCredentials>) {
                out["username"] = v.username;
            }
        },
        auth.value);
}

void to_json(Json& out, const ApiSessionMeta& m) {
    write_row<ApiSessionMetaTable>(out, m);
}

Device DeviceInput::into_device() && {
    Device d;
    move_rows<DeviceTable<Vendor>, DeviceInputTable>(d, std::move(*this), TakeField{});
    return d;
}

DeviceMeta DeviceMeta::from(Device d) {
    DeviceMeta m;
    // The reverse of `into_device`: here `TakeField` replaces the `Vendor` with its tag.
    move_rows<DeviceMetaTable, DeviceTable<Vendor>>(m, std::move(d), TakeField{});
    return m;
}

AuthProfileMeta AuthProfileMeta::from(std::string_view name, const AuthProfile& profile) {
    AuthProfileMeta m;
    m.name = std::string(name);
    m.username = profile.username;
    m.backend = std::string(profile.secret.backend_name());
    // For other kinds of reference `key_path` stays empty and is listed as null.
    if (const auto* key = std::get_if<secret::SshKey>(&profile.secret.value()))
        m.key_path = utf8_lossy(key->path.native());
    return m;
}

std::vector<AuthProfileMeta> auth_profile_rows(const InventoryFile& file) {
    std::vector<AuthProfileMeta> rows;
    rows.reserve(file.auth.size());
    for (const auto& [name, profile] : file.auth) rows.push_back(AuthProfileMeta::from(name, profile));
    return rows;
}

void to_json(Json& out, const DeviceMeta& row) {
    write_row<DeviceMetaTable>(out, row);
}
void to_json(Json& out, const DeviceRows& list) {
    out = Json::array();
    auto& rows = out.get_ref<Json::array_t&>();
    rows.reserve(list.rows.size());
    // Each element is built through the `DeviceMeta` overload of `to_json`.
    for (const auto& row : list.rows) rows.emplace_back(row);
}

// Must give the same bytes as the tree built by `to_json`, so a change to how `json_field` writes
// a device value has to be matched in `append_json_value`.
std::string DeviceRows::json_text() const {
    std::string out;
    // A row's keys alone take 280 bytes: one reservation covers most lists.
    out.reserve(rows.size() * 400 + 2);
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The comma goes before every row but the first, so an empty list comes out as `[]`.
        if (i) out += ',';
        append_device_meta(out, rows[i]);
    }
    out += ']';
    return out;
}

void to_json(Json& out, const AuthProfileMeta& row) {
    write_auth_profile_meta(out, row);
}

}  // namespace corvane::core::inventory
