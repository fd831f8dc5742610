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

constexpr auto kDeviceInputFields = records::device_fields<DeviceInput>();

std::expected<DeviceInput, ReadError> read_device_input(Reader& r, ValueRef v) {
    DeviceInput in;
    if (v.kind() == ValueRef::Kind::table) {
        TRY(records::read_map_fields(r, v, in, kDeviceInputFields, device_keys, records::UnknownKeys::skip));
    } else if (v.kind() == ValueRef::Kind::array) {
        TRY(records::read_seq_fields(r, v, in, kDeviceInputFields, "struct DeviceInput with 17 elements"));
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
constexpr std::array<std::string_view, 2> kBulkKeys{"id", "input"};

using AI = ApiSessionInput;
constexpr std::array<records::Field<AI>, 12> kApiSessionInputFields{{
    {true, false, [](Reader& r, ValueRef v, AI& s) { return records::read_string(r, v, s.id); }},
    {true, false, [](Reader& r, ValueRef v, AI& s) { return records::read_string(r, v, s.name); }},
    {true, false, [](Reader& r, ValueRef v, AI& s) { return records::read_vendor(r, v, s.vendor); }},
    {true, false, [](Reader& r, ValueRef v, AI& s) { return records::read_api_endpoint_kind(r, v, s.kind); }},
    {false, true, [](Reader& r, ValueRef v, AI& s) { return records::read_string(r, v, s.host); }},
    {false, true, [](Reader& r, ValueRef v, AI& s) { return records::read_string(r, v, s.console_id); }},
    {false, true, [](Reader& r, ValueRef v, AI& s) { return records::read_string(r, v, s.base_url); }},
    {false, true, [](Reader& r, ValueRef v, AI& s) { return records::read_string(r, v, s.group); }},
    {false, true, [](Reader& r, ValueRef v, AI& s) { return records::read_string(r, v, s.color); }},
    {false, true, [](Reader& r, ValueRef v, AI& s) { return records::read_string_list(r, v, s.tags); }},
    {false, true,
     [](Reader& r, ValueRef v, AI& s) -> Status {
         s.auth = TRY(records::read_api_auth_scheme(r, v));
         return {};
     }},
    {false, true,
     [](Reader& r, ValueRef v, AI& s) -> Status {
         if (v.kind() == ValueRef::Kind::null) return {};
         s.secret = TRY(records::read_secret_ref(r, v));
         return {};
     }},
}};
constexpr std::array<std::string_view, 12> kApiSessionInputKeys{"id",    "name",       "vendor",   "kind",
                                                                "host",  "console_id", "base_url", "group",
                                                                "color", "tags",       "auth",     "secret"};

void write_optional(Json& out, const char* key, const auto& value) {
    if (value)
        out[key] = *value;
    else
        out[key] = nullptr;
}

// A listing holds thousands of rows: each row's keys are appended in order
// to storage reserved once, without the per-key search of operator[] (the
// keys are distinct).
void write_device_meta(Json& out, const DeviceMeta& d) {
    out = Json::object();
    auto& row = out.get_ref<Json::object_t&>();
    row.reserve(17);
    const auto add = [&](const char* key, Json value) { row.emplace_back(key, std::move(value)); };
    const auto add_optional = [&](const char* key, const auto& value) {
        if (value)
            add(key, *value);
        else
            add(key, nullptr);
    };
    add("id", d.id);
    add("host", d.host);
    add("port", d.port);
    add("vendor", d.vendor);
    add_optional("group", d.group);
    add_optional("color", d.color);
    add("tags", d.tags);
    add("auth", d.auth);
    add_optional("syntax_highlighting", d.syntax_highlighting);
    add_optional("quick_copy_paste", d.quick_copy_paste);
    add_optional("font_family", d.font_family);
    add_optional("font_size", d.font_size);
    add_optional("bold_color", d.bold_color);
    add_optional("allow_weak_crypto", d.allow_weak_crypto);
    add_optional("netbox_id", d.netbox_id);
    add_optional("jump_via", d.jump_via);
    add_optional("forward_agent", d.forward_agent);
}

// The text of one row, keys in the order write_device_meta sets them.
void append_device_meta(std::string& out, const DeviceMeta& d) {
    const auto field = [&](std::string_view key_and_colon, const auto& value) {
        out += key_and_colon;
        append_json_value(out, value);
    };
    field(R"({"id":)", d.id);
    field(R"(,"host":)", d.host);
    field(R"(,"port":)", d.port);
    field(R"(,"vendor":)", d.vendor);
    field(R"(,"group":)", d.group);
    field(R"(,"color":)", d.color);
    out += R"(,"tags":[)";
    for (std::size_t i = 0; i < d.tags.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, d.tags[i]);
    }
    out += ']';
    field(R"(,"auth":)", d.auth);
    field(R"(,"syntax_highlighting":)", d.syntax_highlighting);
    field(R"(,"quick_copy_paste":)", d.quick_copy_paste);
    field(R"(,"font_family":)", d.font_family);
    field(R"(,"font_size":)", d.font_size);
    field(R"(,"bold_color":)", d.bold_color);
    field(R"(,"allow_weak_crypto":)", d.allow_weak_crypto);
    field(R"(,"netbox_id":)", d.netbox_id);
    field(R"(,"jump_via":)", d.jump_via);
    field(R"(,"forward_agent":)", d.forward_agent);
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
    explicit PlainCursor(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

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
        std::uint32_t n = 0;
        const char* start = m_at;
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9' && m_at - start < 6) n = n * 10 + (*m_at++ - '0');
        if (m_at == start || n > 0xFFFF) return false;
        if (m_at < m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E' || (*m_at >= '0' && *m_at <= '9')))
            return false;
        out = static_cast<std::uint16_t>(n);
        return true;
    }
    bool optional_string(std::optional<std::string>& out) {
        if (null()) return true;
        return string(out.emplace());
    }
    bool optional_bool(std::optional<bool>& out) {
        if (null()) return true;
        return boolean(out.emplace());
    }
    bool strings(std::vector<std::string>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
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
    PlainCursor in(text);
    DeviceInput d;
    // The value of the i-th key of device_keys.
    const auto read_value = [&](std::size_t i) {
        switch (i) {
            case 0:
                return in.string(d.id);
            case 1:
                return in.string(d.host);
            case 2:
                return in.u16(d.port);
            case 3:
                return in.string(d.vendor);
            case 4:
                return in.optional_string(d.group);
            case 5:
                return in.optional_string(d.color);
            case 6:
                return in.strings(d.tags);
            case 7:
                return in.string(d.auth);
            case 8:
                return in.optional_bool(d.syntax_highlighting);
            case 9:
                return in.optional_bool(d.quick_copy_paste);
            case 10:
                return in.optional_string(d.font_family);
            case 11:
                return in.null() || in.u16(d.font_size.emplace());
            case 12:
                return in.optional_bool(d.bold_color);
            case 13:
                return in.optional_bool(d.allow_weak_crypto);
            case 14:
                return in.optional_string(d.netbox_id);
            case 15:
                return in.optional_string(d.jump_via);
            case 16:
                return in.optional_bool(d.forward_agent);
        }
        return false;
    };
    if (!in.take('{')) return std::nullopt;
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
            if (!read_value(i)) return std::nullopt;
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
    }
    if (!in.at_end()) return std::nullopt;
    for (std::size_t i = 0; i < kDeviceInputFields.size(); ++i)
        if (kDeviceInputFields[i].required && !(seen & (1u << i))) return std::nullopt;
    return d;
}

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
                                     "struct ApiSessionInput with 12 elements");
    else
        s = reader.invalid_type(v, "struct ApiSessionInput");
    if (!s) return std::unexpected(s.error().message());
    return in;
}

ApiSession ApiSessionInput::into_api_session(std::optional<SecretRef> chosen_secret) && {
    ApiSession s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.vendor = Vendor::from_tag(vendor);
    s.kind = kind;
    s.host = std::move(host);
    s.console_id = std::move(console_id);
    s.base_url = std::move(base_url);
    s.group = std::move(group);
    s.color = std::move(color);
    s.tags = std::move(tags);
    s.auth = std::move(auth);
    s.secret = std::move(chosen_secret);
    return s;
}

ApiSessionMeta ApiSessionMeta::from(ApiSession s) {
    ApiSessionMeta m;
    m.id = std::move(s.id);
    m.name = std::move(s.name);
    m.vendor = std::string(s.vendor.tag());
    m.kind = s.kind;
    m.host = std::move(s.host);
    m.console_id = std::move(s.console_id);
    m.base_url = std::move(s.base_url);
    m.group = std::move(s.group);
    m.color = std::move(s.color);
    m.tags = std::move(s.tags);
    m.backend = s.secret ? std::string(s.secret->backend_name()) : std::string("none");
    m.auth = std::move(s.auth);
    m.pinned_cert_sha256 = std::move(s.pinned_cert_sha256);
    return m;
}

void to_json(Json& out, const AuthScheme& auth) {
    out = Json::object();
    out["scheme"] = auth.scheme_name();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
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
    out = Json::object();
    out["id"] = m.id;
    out["name"] = m.name;
    out["vendor"] = m.vendor;
    out["kind"] = api_endpoint_kind_names[static_cast<std::size_t>(m.kind)];
    write_optional(out, "host", m.host);
    write_optional(out, "console_id", m.console_id);
    write_optional(out, "base_url", m.base_url);
    write_optional(out, "group", m.group);
    write_optional(out, "color", m.color);
    out["tags"] = m.tags;
    out["backend"] = m.backend;
    to_json(out["auth"], m.auth);
    write_optional(out, "pinned_cert_sha256", m.pinned_cert_sha256);
}

Device DeviceInput::into_device() && {
    Device d;
    d.id = std::move(id);
    d.host = std::move(host);
    d.port = port;
    d.vendor = Vendor::from_tag(vendor);
    d.group = std::move(group);
    d.color = std::move(color);
    d.tags = std::move(tags);
    d.auth = std::move(auth);
    d.syntax_highlighting = syntax_highlighting;
    d.quick_copy_paste = quick_copy_paste;
    d.font_family = std::move(font_family);
    d.font_size = font_size;
    d.bold_color = bold_color;
    d.allow_weak_crypto = allow_weak_crypto;
    d.netbox_id = std::move(netbox_id);
    d.jump_via = std::move(jump_via);
    d.forward_agent = forward_agent;
    return d;
}

DeviceMeta DeviceMeta::from(Device d) {
    DeviceMeta m;
    m.id = std::move(d.id);
    m.host = std::move(d.host);
    m.port = d.port;
    m.vendor = std::string(d.vendor.tag());
    m.group = std::move(d.group);
    m.color = std::move(d.color);
    m.tags = std::move(d.tags);
    m.auth = std::move(d.auth);
    m.syntax_highlighting = d.syntax_highlighting;
    m.quick_copy_paste = d.quick_copy_paste;
    m.font_family = std::move(d.font_family);
    m.font_size = d.font_size;
    m.bold_color = d.bold_color;
    m.allow_weak_crypto = d.allow_weak_crypto;
    m.netbox_id = std::move(d.netbox_id);
    m.jump_via = std::move(d.jump_via);
    m.forward_agent = d.forward_agent;
    return m;
}

AuthProfileMeta AuthProfileMeta::from(std::string_view name, const AuthProfile& profile) {
    AuthProfileMeta m;
    m.name = std::string(name);
    m.username = profile.username;
    m.backend = std::string(profile.secret.backend_name());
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
    write_device_meta(out, row);
}
void to_json(Json& out, const DeviceRows& list) {
    out = Json::array();
    auto& rows = out.get_ref<Json::array_t&>();
    rows.reserve(list.rows.size());
    for (const auto& row : list.rows) rows.emplace_back(row);
}

std::string DeviceRows::json_text() const {
    std::string out;
    // A row's keys alone take 280 bytes: one reservation covers most lists.
    out.reserve(rows.size() * 400 + 2);
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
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
