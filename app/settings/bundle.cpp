#include "app/settings/bundle.hpp"

#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/ipc/json_reader.hpp"
#include "app/settings/resolvers.hpp"
#include "core/file.hpp"
#include "core/inventory/errors.hpp"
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

}  // namespace

void to_json(corvane::Json& j, const SettingsBundle& b) {
    j = corvane::Json{{"version", b.version},
                      {"exported_at", b.exported_at},
                      {"preferences", b.preferences ? corvane::Json(*b.preferences) : corvane::Json(nullptr)},
                      {"devices", b.devices ? corvane::Json(*b.devices) : corvane::Json(nullptr)}};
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

std::expected<SettingsBundle, std::string> parse_bundle(std::string_view text) {
    // nlohmann's reader would skip it silently.
    if (text.starts_with(utf8_bom))
        return std::unexpected(at_place(text, 1, "expected value, found a UTF-8 byte-order mark"));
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

asio::awaitable<std::expected<SettingsBundle, std::string>> import_settings_bundle(
    std::filesystem::path path) {
    // Bounded to the limit and refused unless a regular file, so neither a
    // named pipe nor /dev/zero can hold the import (or memory) for long.
    auto read_file = [path] { return core::read_bounded(path, bundle_max_bytes); };
    auto read = co_await rt::spawn_blocking(std::move(read_file));
    if (!read) co_return std::unexpected(read_failure(path, read.error()));
    const std::string text = std::move(*read);
    if (core::utf8_valid_up_to(text) != text.size())
        co_return std::unexpected(could_not_read(path, "stream did not contain valid UTF-8"));

    auto bundle = parse_bundle(text);
    if (!bundle) co_return std::unexpected("not a Corvane settings bundle: " + bundle.error());
    if (bundle->version > bundle_version)
        co_return std::unexpected(
            fmt::format("this bundle was written by a newer Corvane (format v{}, this build reads v{}). "
                        "Update Corvane and try "
                        "again.",
                        bundle->version, bundle_version));
    co_return std::move(*bundle);
}

}  // namespace corvane::app::settings
