#include "app/settings/bundle.hpp"

#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/ipc/json_reader.hpp"
#include "app/settings/resolvers.hpp"
#include "core/ascii.hpp"
#include "core/file.hpp"
#include "core/inventory/errors.hpp"
#include "core/json_text.hpp"
#include "core/string_scan.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::settings {

namespace {

using PlainJson = nlohmann::json;

// Counts the bytes the JSON reader has taken, so a refusal can name its place.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, std::size_t* taken) : m_p(p), m_taken(taken) {}
    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        ++*m_taken;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return m_p == o.m_p; }

private:
    const char* m_p;
    std::size_t* m_taken;
};

std::string at_place(std::string_view text, std::size_t offset, std::string_view what) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return fmt::format("{} at line {} column {}", what, line, offset - line_start);
}

// The reader's own text of a syntax error, without its exception prefix, placed
// the same way as the other refusals.
std::string syntax_error_text(std::string_view text, const PlainJson::parse_error& e) {
    std::string_view what = e.what();
    if (auto colon = what.find(": ", what.find("column")); colon != std::string_view::npos)
        what.remove_prefix(colon + 2);
    return at_place(text, e.byte == 0 ? 0 : e.byte - 1, what);
}

struct DuplicateField {
    std::string name;
    std::size_t offset;
};

std::string could_not_read(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("could not read {}: {}", path_text(path), why);
}

std::string too_large_text() {
    return fmt::format("bundle is larger than {} MB — refusing to parse", bundle_max_bytes / (1024 * 1024));
}

std::string too_large_export_text(std::uint64_t size) {
    return fmt::format(
        "the settings bundle would be {} bytes, larger than the {} MB an import reads — nothing was written",
        size, bundle_max_bytes / (1024 * 1024));
}

std::string read_failure(const std::filesystem::path& path, const core::FileError& e) {
    if (e.step == core::FileStep::too_large) return too_large_text();
    // A named pipe or a device; a folder keeps the system's "Is a directory".
    if (e.step == core::FileStep::not_regular && e.errc != std::errc::is_a_directory)
        return could_not_read(path, "not a regular file");
    return could_not_read(path, e.errc.message());
}

// The export's failures read as the inventory's file errors: "io error reading"
// and the path concerned.
std::string export_write_failure(const core::FileError& e) {
    using core::inventory::InventoryError;
    switch (e.step) {
        case core::FileStep::create_temp:
            // The layer names the folder itself when every temporary name was taken.
            if (e.errc == std::errc::file_exists)
                return InventoryError::io(e.path, e.errc, "too many temporary files exist").message();
            return InventoryError::io(e.path.parent_path(), e.errc, e.message()).message();
        case core::FileStep::write:
            return InventoryError::io(e.path, e.errc, e.message()).message();
        default:
            return InventoryError::io(e.path, e.errc).message();
    }
}

// A byte-order mark is no JSON white space, so the reader refuses it like any
// other stray character before the object.
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// ---- The bundle as an export writes it, read without a tree ----
//
// A bundle's devices text is megabytes of one JSON string: the tree reader,
// which counts every byte for its error places, takes most of an import's time
// on it. The common shape (the four known fields once each, strings or null,
// an unsigned version) is read here; anything else gives none, and the tree
// reader decides, so every refusal keeps its text and place.

bool bundle_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

void bundle_skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && bundle_space(text[at])) ++at;
}

std::optional<unsigned> bundle_hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = core::hex_digit_value(text[i]);
        if (digit < 0) return std::nullopt;
        v = v << 4 | static_cast<unsigned>(digit);
    }
    return v;
}

// Where the string whose text starts at `from` ends: the first quote not
// escaped by an odd run of backslashes.
std::size_t bundle_string_end(std::string_view text, std::size_t from) {
    const char* const end = text.data() + text.size();
    for (const char* p = text.data() + from;;) {
        p = core::plain_string_run_end(p, end, '"', false);
        if (p >= end) return std::string_view::npos;
        if (*p == '"') return static_cast<std::size_t>(p - text.data());
        // A backslash takes the byte after it (none at the end); a control byte is refused by the decoding.
        p += *p == '\\' && end - p > 1 ? 2 : 1;
    }
}

// The string starting at text[at] (a quote), decoded; `at` moves past it.
// The text is valid UTF-8 already, so only escapes and control bytes matter.
// Decoded into one buffer of the escaped length: growing a string of
// megabytes piece by piece costs more than the decoding.
// With `escaped`, the text between the quotes is kept there too when it is
// exactly what json_text's escaping gives for the decoded text.
std::optional<std::string> bundle_read_string(std::string_view text, std::size_t& at,
                                              std::optional<std::string_view>* escaped = nullptr) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t close = bundle_string_end(text, at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view body = text.substr(at + 1, close - at - 1);
    bool ok = true;
    bool canonical = true;
    std::string out;
    out.resize_and_overwrite(body.size(), [&](char* buf, std::size_t) -> std::size_t {
        char* o = buf;
        std::size_t i = 0;
        const auto fail = [&] {
            ok = false;
            return std::size_t{0};
        };
        while (i < body.size()) {
            // The run up to the next backslash or control byte, copied whole.
            const char* from = body.data() + i;
            const char* stop = core::plain_string_run_end(from, body.data() + body.size(), '\\', false);
            const auto run = static_cast<std::size_t>(stop - from);
            std::memcpy(o, from, run);
            o += run;
            i += run;
            if (i == body.size()) break;
            if (static_cast<unsigned char>(body[i]) < 0x20) return fail();
            if (i + 1 >= body.size()) return fail();
            const char e = body[i + 1];
            i += 2;
            switch (e) {
                case '/':
                    canonical = false;
                    [[fallthrough]];
                case '"':
                case '\\':
                    *o++ = e;
                    break;
                case 'b':
                    *o++ = '\b';
                    break;
                case 'f':
                    *o++ = '\f';
                    break;
                case 'n':
                    *o++ = '\n';
                    break;
                case 'r':
                    *o++ = '\r';
                    break;
                case 't':
                    *o++ = '\t';
                    break;
                case 'u': {
                    auto cp = bundle_hex4(body, i);
                    if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return fail();
                    // Only a control character without a short form is written
                    // as \u00xx, in lower case.
                    canonical = canonical && *cp < 0x20 && *cp != '\b' && *cp != '\t' && *cp != '\n' &&
                                *cp != '\f' && *cp != '\r' && body.substr(i, 2) == "00" &&
                                (body[i + 3] < 'A' || body[i + 3] > 'F');
                    i += 4;
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        // Only a pair makes a character.
                        if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return fail();
                        auto low = bundle_hex4(body, i + 2);
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail();
                        i += 6;
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    // At most four bytes for the six or twelve of the escape.
                    o = core::put_utf8(o, *cp);
                    break;
                }
                default:
                    return fail();
            }
        }
        return static_cast<std::size_t>(o - buf);
    });
    if (!ok) return std::nullopt;
    at = close + 1;
    if (escaped) {
        if (canonical)
            escaped->emplace(body);
        else
            escaped->reset();
    }
    return out;
}

std::optional<std::uint32_t> bundle_read_version(std::string_view text, std::size_t& at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - at;
    // A leading zero, a fraction or an exponent is the tree reader's to judge.
    if (digits == 0 || digits > 10 || (digits > 1 && text[at] == '0')) return std::nullopt;
    if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = at; i < end; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    at = end;
    return static_cast<std::uint32_t>(v);
}

std::optional<SettingsBundle> parse_plain_bundle(std::string_view text,
                                                 std::optional<std::string_view>* devices_escaped) {
    if (core::utf8_valid_up_to(text) != text.size()) return std::nullopt;
    std::size_t at = 0;
    bundle_skip_space(text, at);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    SettingsBundle b;
    bool version = false, exported_at = false, preferences = false, devices = false;
    bundle_skip_space(text, at);
    if (at < text.size() && text[at] == '}') return std::nullopt;  // missing fields
    for (;;) {
        bundle_skip_space(text, at);
        auto key = bundle_read_string(text, at);
        if (!key) return std::nullopt;
        bundle_skip_space(text, at);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        ++at;
        bundle_skip_space(text, at);
        const auto once = [](bool& seen) { return !std::exchange(seen, true); };
        if (*key == "version") {
            if (!once(version)) return std::nullopt;
            auto v = bundle_read_version(text, at);
            if (!v) return std::nullopt;
            b.version = *v;
        } else if (*key == "exported_at") {
            if (!once(exported_at)) return std::nullopt;
            auto s = bundle_read_string(text, at);
            if (!s) return std::nullopt;
            b.exported_at = std::move(*s);
        } else if (*key == "preferences" || *key == "devices") {
            auto& slot = *key == "devices" ? b.devices : b.preferences;
            if (!once(*key == "devices" ? devices : preferences)) return std::nullopt;
            if (text.substr(at, 4) == "null") {
                at += 4;
            } else {
                auto s = bundle_read_string(text, at, *key == "devices" ? devices_escaped : nullptr);
                if (!s) return std::nullopt;
                slot = std::move(*s);
            }
        } else {
            return std::nullopt;
        }
        bundle_skip_space(text, at);
        if (at >= text.size()) return std::nullopt;
        if (text[at] == ',') {
            ++at;
            continue;
        }
        if (text[at] != '}') return std::nullopt;
        ++at;
        break;
    }
    bundle_skip_space(text, at);
    if (at != text.size() || !version || !exported_at) return std::nullopt;
    return b;
}

}  // namespace

void to_json(corvane::Json& j, const SettingsBundle& b) {
    j = corvane::Json{{"version", b.version},
                      {"exported_at", b.exported_at},
                      {"preferences", b.preferences ? corvane::Json(*b.preferences) : corvane::Json(nullptr)},
                      {"devices", b.devices ? corvane::Json(*b.devices) : corvane::Json(nullptr)}};
}

namespace {

std::string bundle_json_text(const SettingsBundle& b, const std::optional<std::string>& devices_escaped) {
    const auto& [version, exported_at, preferences, devices] = b;
    std::string out;
    const auto payload = [&out](const std::optional<std::string>& text) {
        if (text)
            core::append_json_string(out, *text);
        else
            out += "null";
    };
    out.reserve(64 + exported_at.size() + (preferences ? preferences->size() : 0) +
                (devices_escaped && devices ? devices_escaped->size() + 2
                 : devices                  ? devices->size() + devices->size() / 8
                                            : 0));
    out += "{\"version\":";
    core::append_json_unsigned(out, version);
    out += ",\"exported_at\":";
    core::append_json_string(out, exported_at);
    out += ",\"preferences\":";
    payload(preferences);
    out += ",\"devices\":";
    if (devices && devices_escaped) {
        out += '"';
        out += *devices_escaped;
        out += '"';
    } else {
        payload(devices);
    }
    out += '}';
    return out;
}

}  // namespace

std::string SettingsBundle::json_text() const {
    return bundle_json_text(*this, std::nullopt);
}

std::string ImportedBundle::json_text() const& {
    return bundle_json_text(*this, devices_escaped);
}

std::string ImportedBundle::json_text() && {
    if (!devices || !devices_escaped) return bundle_json_text(*this, devices_escaped);
    // What comes before the devices text is written with an empty one, then
    // put in front of it: megabytes move within their buffer instead of into
    // a new one.
    std::string head = bundle_json_text(*this, std::string());
    head.resize(head.size() - 2);  // the closing quote and brace
    std::string out = std::move(*devices_escaped);
    devices_escaped.reset();
    out.insert(0, head);
    out += "\"}";
    return out;
}

void to_json(corvane::Json& j, const ExportConnectionsResult& r) {
    j = corvane::Json{{"bytes_written", r.bytes_written}, {"path", path_text(r.path)}, {"count", r.count}};
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    const auto secs = floor<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    if (!gmtime_r(&tt, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return "1970-01-01T00:00:00Z";
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        std::string fraction = fmt::format("{:09}", nanos);
        while (fraction.back() == '0') fraction.pop_back();
        out += "." + fraction;
    }
    return out + "Z";
}

std::string render_bundle(const SettingsBundle& b) {
    corvane::Json j;
    j["version"] = b.version;
    j["exported_at"] = b.exported_at;
    j["preferences"] = b.preferences ? corvane::Json(*b.preferences) : corvane::Json(nullptr);
    j["devices"] = b.devices ? corvane::Json(*b.devices) : corvane::Json(nullptr);
    return j.dump(2, ' ', false, corvane::Json::error_handler_t::replace);
}

namespace {

// parse_bundle, the devices text kept as a view into `text`.
std::expected<SettingsBundle, std::string> read_bundle(std::string_view text,
                                                       std::optional<std::string_view>* devices_escaped) {
    if (devices_escaped) devices_escaped->reset();
    // nlohmann's reader would skip it silently.
    if (text.starts_with(utf8_bom))
        return std::unexpected(at_place(text, 1, "expected value, found a UTF-8 byte-order mark"));
    if (auto plain = parse_plain_bundle(text, devices_escaped)) return std::move(*plain);
    // The tree reader keeps no escaped text.
    if (devices_escaped) devices_escaped->reset();
    std::size_t taken = 0;
    std::set<std::string, std::less<>> seen;
    std::map<std::string, std::size_t, std::less<>> value_end;
    std::string current_key;
    std::size_t object_end = text.size();

    PlainJson::parser_callback_t track = [&](int depth, PlainJson::parse_event_t event, PlainJson& parsed) {
        if (depth == 1 && event == PlainJson::parse_event_t::key) {
            current_key = parsed.get<std::string>();
            if (!seen.insert(current_key).second) throw DuplicateField{current_key, taken};
        } else if (depth == 1 && (event == PlainJson::parse_event_t::value ||
                                  event == PlainJson::parse_event_t::object_end ||
                                  event == PlainJson::parse_event_t::array_end)) {
            value_end[current_key] = taken;
        } else if (depth == 0 && event == PlainJson::parse_event_t::object_end) {
            object_end = taken;
        }
        return true;
    };

    PlainJson doc;
    try {
        doc = PlainJson::parse(CountingIterator(text.data(), &taken),
                               CountingIterator(text.data() + text.size(), &taken), track);
    } catch (const DuplicateField& d) {
        return std::unexpected(at_place(text, d.offset, fmt::format("duplicate field `{}`", d.name)));
    } catch (const PlainJson::parse_error& e) {
        return std::unexpected(syntax_error_text(text, e));
    }

    const auto refuse = [&](std::string_view key, std::string what) {
        auto it = value_end.find(key);
        return std::unexpected(at_place(text, it == value_end.end() ? object_end : it->second, what));
    };
    if (!doc.is_object()) {
        std::size_t end = text.size();
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' ||
                           text[end - 1] == '\t'))
            --end;
        return std::unexpected(at_place(text, end, invalid_type(doc, "struct SettingsBundle")));
    }

    SettingsBundle b;
    auto version = doc.find("version");
    if (version == doc.end()) return refuse("", "missing field `version`");
    auto v = ArgReader<std::uint32_t>::read(*version);
    if (!v) return refuse("version", v.error());
    b.version = *v;

    auto exported_at = doc.find("exported_at");
    if (exported_at == doc.end()) return refuse("", "missing field `exported_at`");
    auto e = ArgReader<std::string>::read(*exported_at);
    if (!e) return refuse("exported_at", e.error());
    b.exported_at = std::move(*e);

    for (auto [key, slot] : {std::pair{"preferences", &b.preferences}, std::pair{"devices", &b.devices}}) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) continue;
        auto s = ArgReader<std::string>::read(*it);
        if (!s) return refuse(key, s.error());
        *slot = std::move(*s);
    }
    return b;
}

}  // namespace

std::expected<SettingsBundle, std::string> parse_bundle(std::string_view text,
                                                        std::optional<std::string>* devices_escaped) {
    std::optional<std::string_view> kept;
    auto bundle = read_bundle(text, devices_escaped ? &kept : nullptr);
    if (devices_escaped) {
        devices_escaped->reset();
        if (bundle && kept) devices_escaped->emplace(*kept);
    }
    return bundle;
}

asio::awaitable<std::expected<ExportConnectionsResult, std::string>> export_settings_bundle(
    std::filesystem::path destination, std::optional<std::string> preferences,
    std::optional<std::string> devices) {
    SettingsBundle b{bundle_version, rfc3339_utc(std::chrono::system_clock::now()), std::move(preferences),
                     std::move(devices)};
    std::string text = render_bundle(b);
    const std::uint64_t size = text.size();
    // A file its own import would refuse is no export at all.
    if (size > bundle_max_bytes) co_return std::unexpected(too_large_export_text(size));
    CO_TRY_VOID(co_await write_export_file(destination, std::move(text)));
    co_return ExportConnectionsResult{size, std::move(destination), 0};
}

asio::awaitable<std::expected<void, std::string>> write_export_file(std::filesystem::path destination,
                                                                    std::string text) {
    if (destination.empty() || !destination.has_relative_path())
        co_return std::unexpected(core::inventory::InventoryError::io(
                                      destination, std::make_error_code(std::errc::invalid_argument),
                                      "inventory path has no parent directory")
                                      .message());
    auto replace = [destination, text = std::move(text)] { return core::replace_atomic(destination, text); };
    auto written = co_await rt::spawn_blocking(std::move(replace));
    if (!written) co_return std::unexpected(export_write_failure(written.error()));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<ImportedBundle, std::string>> import_settings_bundle(
    std::filesystem::path path) {
    // Bounded to the limit and refused unless a regular file, so neither a
    // named pipe nor /dev/zero can hold the import (or memory) for long.
    auto read_file = [path] { return core::read_bounded(path, bundle_max_bytes); };
    auto read = co_await rt::spawn_blocking(std::move(read_file));
    if (!read) co_return std::unexpected(read_failure(path, read.error()));
    std::string text = std::move(*read);
    if (core::utf8_valid_up_to(text) != text.size())
        co_return std::unexpected(could_not_read(path, "stream did not contain valid UTF-8"));

    std::optional<std::string_view> kept;
    auto bundle = read_bundle(text, &kept);
    if (!bundle) co_return std::unexpected("not a Corvane settings bundle: " + bundle.error());
    if (bundle->version > bundle_version)
        co_return std::unexpected(
            fmt::format("this bundle was written by a newer Corvane (format v{}, this build reads v{}). "
                        "Update Corvane and try "
                        "again.",
                        bundle->version, bundle_version));
    // The devices text is cut out of the file's own buffer, whose pages are
    // already in memory, rather than copied into megabytes of new ones.
    std::optional<std::string> devices_escaped;
    if (kept) {
        const auto from = static_cast<std::size_t>(kept->data() - text.data());
        const std::size_t size = kept->size();
        text.erase(from + size);
        text.erase(0, from);
        devices_escaped.emplace(std::move(text));
    }
    co_return ImportedBundle{std::move(*bundle), std::move(devices_escaped)};
}

}  // namespace corvane::app::settings
