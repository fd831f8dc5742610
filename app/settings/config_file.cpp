#include "app/settings/config_file.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "core/file.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "toml_edit/document.hpp"
#include "toml_edit/value.hpp"

namespace corvane::app::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

// A file that is not a regular one, or too large, is named by the file
// layer's own text; everything else is the system's error text alone.
std::string read_failure(const core::FileError& e) {
    if (e.step == core::FileStep::too_large ||
        (e.step == core::FileStep::not_regular && e.errc != std::errc::is_a_directory))
        return e.message();
    return e.errc.message();
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    // toml++ recurses once per segment of a dotted header, so a hand-made file
    // of a few thousand segments overflows the stack at every start. The
    // lossless reader accepts the same documents but caps the nesting: it
    // reads the text first.
    if (auto checked = toml_edit::Document::parse(text); !checked)
        return std::unexpected(checked.error().message());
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

std::string persist_failure(std::error_code ec) {
    return "persisting config.toml: failed to persist temporary file: " + ec.message();
}

std::string config_write_failure(const core::FileError& e) {
    switch (e.step) {
        case core::FileStep::create_folder:
            return "creating config dir: " + e.errc.message();
        case core::FileStep::create_temp:
            // The layer names the folder itself when every temporary name was taken.
            if (e.errc == std::errc::file_exists)
                return "creating temp config: too many temporary files exist";
            return "creating temp config: " + e.message();
        case core::FileStep::write:
        case core::FileStep::sync:
            return "writing temp config: " + e.message();
        default:
            return persist_failure(e.errc);
    }
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
    // CORVANE_CONFIG set to nothing: there is no name to rename onto, and the
    // system's answer to that rename is the error.
    if (path.empty())
        return std::unexpected(persist_failure(std::make_error_code(std::errc::no_such_file_or_directory)));
    if (auto replaced = core::replace_atomic(path, text); !replaced)
        return std::unexpected(config_write_failure(replaced.error()));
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
    auto text = core::read_bounded(path, config_max_bytes);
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
    if (auto text = core::read_bounded(path, config_max_bytes)) {
        if (core::utf8_valid_up_to(*text) != text->size())
            return std::unexpected("reading config.toml: " + std::string(not_utf8_text));
        auto parsed = parse_toml(*text);
        if (!parsed) return std::unexpected("existing config.toml is malformed: " + parsed.error());
        doc = std::move(*parsed);
    } else if (text.error().step != core::FileStep::open ||
               text.error().errc != std::errc::no_such_file_or_directory) {
        return std::unexpected("reading config.toml: " + read_failure(text.error()));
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
