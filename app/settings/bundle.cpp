#include "app/settings/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/ipc/json_reader.hpp"
#include "app/settings/resolvers.hpp"
#include "core/file.hpp"
#include "core/inventory/loader.hpp"
#include "core/utf8.hpp"

namespace corvane::app::settings {

namespace {

using Json = nlohmann::json;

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
std::string syntax_error_text(std::string_view text, const Json::parse_error& e) {
    std::string_view what = e.what();
    if (auto colon = what.find(": ", what.find("column")); colon != std::string_view::npos)
        what.remove_prefix(colon + 2);
    return at_place(text, e.byte == 0 ? 0 : e.byte - 1, what);
}

struct DuplicateField {
    std::string name;
    std::size_t offset;
};

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::string could_not_read(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("could not read {}: {}", path_text(path), why);
}

std::string too_large_text() {
    return fmt::format("bundle is larger than {} MB — refusing to parse", bundle_max_bytes / (1024 * 1024));
}

}  // namespace

void to_json(Json& j, const SettingsBundle& b) {
    j = Json{{"version", b.version},
             {"exported_at", b.exported_at},
             {"preferences", b.preferences ? Json(*b.preferences) : Json(nullptr)},
             {"devices", b.devices ? Json(*b.devices) : Json(nullptr)}};
}

void to_json(Json& j, const ExportConnectionsResult& r) {
    j = Json{{"bytes_written", r.bytes_written}, {"path", path_text(r.path)}, {"count", r.count}};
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
    nlohmann::ordered_json j;
    j["version"] = b.version;
    j["exported_at"] = b.exported_at;
    j["preferences"] =
        b.preferences ? nlohmann::ordered_json(*b.preferences) : nlohmann::ordered_json(nullptr);
    j["devices"] = b.devices ? nlohmann::ordered_json(*b.devices) : nlohmann::ordered_json(nullptr);
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<SettingsBundle, std::string> parse_bundle(std::string_view text) {
    std::size_t taken = 0;
    std::set<std::string, std::less<>> seen;
    std::map<std::string, std::size_t, std::less<>> value_end;
    std::string current_key;
    std::size_t object_end = text.size();

    Json::parser_callback_t track = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key) {
            current_key = parsed.get<std::string>();
            if (!seen.insert(current_key).second) throw DuplicateField{current_key, taken};
        } else if (depth == 1 &&
                   (event == Json::parse_event_t::value || event == Json::parse_event_t::object_end ||
                    event == Json::parse_event_t::array_end)) {
            value_end[current_key] = taken;
        } else if (depth == 0 && event == Json::parse_event_t::object_end) {
            object_end = taken;
        }
        return true;
    };

    Json doc;
    try {
        doc = Json::parse(CountingIterator(text.data(), &taken),
                          CountingIterator(text.data() + text.size(), &taken), track);
    } catch (const DuplicateField& d) {
        return std::unexpected(at_place(text, d.offset, fmt::format("duplicate field `{}`", d.name)));
    } catch (const Json::parse_error& e) {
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
    const std::string text = render_bundle(b);
    if (auto written = core::replace_atomic(destination, text); !written)
        co_return std::unexpected(core::inventory::file_error(written.error()).message());
    co_return ExportConnectionsResult{text.size(), std::move(destination), 0};
}

asio::awaitable<std::expected<SettingsBundle, std::string>> import_settings_bundle(
    std::filesystem::path path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) co_return std::unexpected(could_not_read(path, os_error(errno)));
    if (static_cast<std::uint64_t>(st.st_size) > bundle_max_bytes)
        co_return std::unexpected(too_large_text());

    // Non-blocking, so a named pipe without a writer reads as empty instead of hanging the task.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) co_return std::unexpected(could_not_read(path, os_error(errno)));
    // One byte past the limit tells a file that grew since the size check.
    std::string text;
    text.resize(bundle_max_bytes + 1);
    std::size_t got = 0;
    int read_error = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (read_error != 0) co_return std::unexpected(could_not_read(path, os_error(read_error)));
    text.resize(got);
    // The size first: a grown file cut at the limit may end inside a character.
    if (text.size() > bundle_max_bytes) co_return std::unexpected(too_large_text());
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
