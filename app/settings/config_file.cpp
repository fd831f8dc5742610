#include "app/settings/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "toml_edit/value.hpp"

namespace corvane::app::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";
constexpr int max_temp_attempts = 65536;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::string path_text(const fs::path& p) {
    return core::utf8_lossy(p.native());
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                           e.source().begin.column));
    }
}

// ---- rendering ----

std::string basic_string(std::string_view s) {
    return toml_edit::format_value(toml_edit::Value(s));
}

std::string render_key(std::string_view k) {
    return toml_edit::format_key(k);
}

std::string render_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

bool is_array_of_tables(const toml::node& n) {
    const auto* a = n.as_array();
    return a && !a->empty() && a->is_array_of_tables();
}

bool is_section(const toml::node& n) {
    return n.is_table() || is_array_of_tables(n);
}

std::string render_inline(const toml::node& n);

std::string render_inline_table(const toml::table& t) {
    if (t.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (auto&& [k, v] : t) {
        if (!first) out += ", ";
        first = false;
        out += render_key(k.str()) + " = " + render_inline(v);
    }
    return out + " }";
}

std::string render_inline(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return basic_string(n.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("{}", n.as_integer()->get());
        case toml::node_type::floating_point:
            return render_float(n.as_floating_point()->get());
        case toml::node_type::boolean:
            return n.as_boolean()->get() ? "true" : "false";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream os;
            os << toml::toml_formatter(n, toml::format_flags::none);
            return os.str();
        }
        case toml::node_type::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : *n.as_array()) {
                if (!first) out += ", ";
                first = false;
                out += render_inline(e);
            }
            return out + "]";
        }
        case toml::node_type::table:
            return render_inline_table(*n.as_table());
        case toml::node_type::none:
            break;
    }
    return "\"\"";
}

void render_header(std::string& out, std::string_view open, const std::string& path, std::string_view close) {
    if (!out.empty()) out += '\n';
    out += open;
    out += path;
    out += close;
    out += '\n';
}

void render_body(std::string& out, const toml::table& t, const std::string& path) {
    for (auto&& [k, v] : t)
        if (!is_section(v)) out += render_key(k.str()) + " = " + render_inline(v) + "\n";
    for (auto&& [k, v] : t) {
        if (!is_section(v)) continue;
        const std::string child = path.empty() ? render_key(k.str()) : path + "." + render_key(k.str());
        if (const auto* sub = v.as_table()) {
            bool plain = false, nested = false;
            for (auto&& [ck, cv] : *sub) (is_section(cv) ? nested : plain) = true;
            // A table holding only tables needs no header line of its own.
            if (plain || !nested) render_header(out, "[", child, "]");
            render_body(out, *sub, child);
        } else {
            for (const auto& e : *v.as_array()) {
                render_header(out, "[[", child, "]]");
                render_body(out, *e.as_table(), child);
            }
        }
    }
}

// Equality of values, where NaN equals NaN: the check that the rendered text
// reads back to exactly the document.
bool same_values(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::floating_point: {
            const double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
            return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
        }
        case toml::node_type::array: {
            const auto &x = *a.as_array(), &y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_values(x[i], y[i])) return false;
            return true;
        }
        case toml::node_type::table: {
            const auto &x = *a.as_table(), &y = *b.as_table();
            if (x.size() != y.size()) return false;
            for (auto&& [k, v] : x) {
                const toml::node* other = y.get(k.str());
                if (!other || !same_values(v, *other)) return false;
            }
            return true;
        }
        case toml::node_type::string:
            return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer:
            return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::boolean:
            return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date:
            return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time:
            return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time:
            return a.as_date_time()->get() == b.as_date_time()->get();
        case toml::node_type::none:
            return true;
    }
    return false;
}

// ---- replacing the file ----

std::mutex& writer_lock() {
    static std::mutex m;
    return m;
}

std::string random_temp_name() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
    return name;
}

std::string at_path(std::error_code ec, const fs::path& p) {
    return fmt::format("{} at path {:?}", ec.message(), path_text(p));
}

class TempFile {
public:
    TempFile(int fd, fs::path path) : m_fd(fd), m_path(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_kept) ::unlink(m_path.c_str());
    }
    int fd() const { return m_fd; }
    const fs::path& path() const { return m_path; }
    void keep() { m_kept = true; }

private:
    int m_fd;
    fs::path m_path;
    bool m_kept = false;
};

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected("creating config dir: " + ec.message());
    }
    // Beside the target so the rename stays on one file system; a bare file
    // name lives in the working folder. Only the empty path has no folder.
    fs::path folder = parent;
    if (path.empty()) {
        std::error_code ec;
        folder = fs::temp_directory_path(ec);
        if (ec) folder = "/tmp";
    } else if (folder.empty()) {
        folder = ".";
    }

    std::optional<TempFile> temp;
    for (int attempt = 0; attempt < max_temp_attempts && !temp; ++attempt) {
        fs::path name = folder / random_temp_name();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            temp.emplace(fd, std::move(name));
        else if (errno != EEXIST)
            return std::unexpected("creating temp config: " + at_path(last_error(), name));
    }
    if (!temp) return std::unexpected(std::string("creating temp config: too many temporary files exist"));

    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(temp->fd(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("writing temp config: " + at_path(last_error(), temp->path()));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // On disk before it takes the old file's place, so a crash leaves one or the other.
    if (::fsync(temp->fd()) != 0)
        return std::unexpected("writing temp config: " + at_path(last_error(), temp->path()));

    if (::rename(temp->path().c_str(), path.c_str()) != 0)
        return std::unexpected("persisting config.toml: failed to persist temporary file: " +
                               last_error().message());
    temp->keep();

    if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

toml::table* section_for_write(toml::table& doc, std::string_view section, bool create) {
    toml::node* node = doc.get(section);
    if (!node) {
        if (!create) return nullptr;
        return doc.insert_or_assign(section, toml::table{}).first->second.as_table();
    }
    return node->as_table();
}

}  // namespace

fs::path config_path() {
    if (auto v = env_text("CORVANE_CONFIG")) return fs::path(*v);
    if (auto dir = paths::config_dir()) return *dir / "Corvane" / "config.toml";
    return fs::path("config.toml");
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view text(v);
    if (core::utf8_valid_up_to(text) != text.size()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> env_nonblank(const char* name) {
    auto v = env_text(name);
    if (!v) return std::nullopt;
    std::string_view t = core::trim_unicode_space(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<toml::table> load_config(const fs::path& path) {
    auto text = read_file(path);
    if (!text || core::utf8_valid_up_to(*text) != text->size()) return std::nullopt;
    auto doc = parse_toml(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

std::optional<bool> config_bool(const toml::table& doc, std::string_view section, std::string_view key) {
    const toml::node* s = doc.get(section);
    if (!s || !s->is_table()) return std::nullopt;
    const toml::node* v = s->as_table()->get(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->as_boolean()->get();
}

std::optional<std::string> config_string(const toml::table& doc, std::string_view section,
                                         std::string_view key) {
    const toml::node* s = doc.get(section);
    if (!s || !s->is_table()) return std::nullopt;
    const toml::node* v = s->as_table()->get(key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = core::trim_unicode_space(v->as_string()->get());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> read_config_string(std::string_view section, std::string_view key) {
    auto doc = load_config(config_path());
    if (!doc) return std::nullopt;
    return config_string(*doc, section, key);
}

std::expected<void, std::string> update_config_at(const fs::path& path, const ConfigEdit& edit) {
    std::lock_guard lock(writer_lock());

    toml::table doc;
    if (auto text = read_file(path)) {
        if (core::utf8_valid_up_to(*text) != text->size())
            return std::unexpected("reading config.toml: " + std::string(not_utf8_text));
        auto parsed = parse_toml(*text);
        if (!parsed) return std::unexpected("existing config.toml is malformed: " + parsed.error());
        doc = std::move(*parsed);
    } else if (text.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected("reading config.toml: " + text.error().message());
    }

    TRY(edit(doc));

    std::string rendered = render_config(doc);
    // The file is rewritten from values; refuse a text that would not read back to them.
    auto reread = parse_toml(rendered);
    if (!reread) return std::unexpected("serializing config: " + reread.error());
    if (!same_values(doc, *reread))
        return std::unexpected(
            std::string("serializing config: the rendered file does not read back the same"));

    return replace_file(path, rendered);
}

toml::table* config_section(toml::table& doc, std::string_view section) {
    return section_for_write(doc, section, true);
}

void set_config_bool(toml::table& doc, std::string_view section, std::string_view key, bool value) {
    toml::table* s = section_for_write(doc, section, true);
    if (s) s->insert_or_assign(key, value);
}

void set_config_string(toml::table& doc, std::string_view section, std::string_view key,
                       const std::optional<std::string>& value) {
    std::string_view trimmed = value ? core::trim_unicode_space(*value) : std::string_view{};
    if (!trimmed.empty()) {
        if (toml::table* s = section_for_write(doc, section, true))
            s->insert_or_assign(key, std::string(trimmed));
        return;
    }
    if (toml::table* s = section_for_write(doc, section, false)) s->erase(key);
}

std::expected<void, std::string> write_config_bool_at(const fs::path& path, std::string_view section,
                                                      std::string_view key, bool value) {
    return update_config_at(path, [&](toml::table& doc) -> std::expected<void, std::string> {
        set_config_bool(doc, section, key, value);
        return {};
    });
}

std::expected<void, std::string> write_config_string_at(const fs::path& path, std::string_view section,
                                                        std::string_view key,
                                                        const std::optional<std::string>& value) {
    return update_config_at(path, [&](toml::table& doc) -> std::expected<void, std::string> {
        set_config_string(doc, section, key, value);
        return {};
    });
}

std::expected<void, std::string> write_strict_tls_at(const fs::path& path, bool value) {
    return write_config_bool_at(path, "network", "strict_tls", value);
}

std::expected<void, std::string> write_configured_user_policies_dir(const std::optional<std::string>& value) {
    return write_config_string_at(config_path(), "policy", "user_dir", value);
}

std::string render_config(const toml::table& doc) {
    std::string out;
    render_body(out, doc, "");
    return out;
}

}  // namespace corvane::app::settings
