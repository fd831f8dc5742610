/*
 * Reads settings from a TOML file and rewrites the file as a whole from plain values. Lookups load
 * the document and search for a key inside a named section; a missing file, malformed text and a
 * value of another type all give nothing. Changes go through update_config_at, which holds one
 * lock while it reads the file, runs the caller's edit on the values, renders them, parses the
 * rendered text again to compare it, and replaces the file. A change stops with an error on a file
 * it cannot read, and only an absent file counts as an empty document.
 */
#include "app/settings/config_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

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
    // A folder can arrive as not_regular too, but its is_a_directory code already says what is
    // wrong, so it falls through to the system's text.
    if (e.step == core::FileStep::too_large ||
        (e.step == core::FileStep::not_regular && e.errc != std::errc::is_a_directory))
        return e.message();
    return e.errc.message();
}

// Turns the text into values only. The document's root becomes an inline table, the same type that
// nested tables have, so lookup and rendering treat every level alike.
std::expected<ConfigTable, std::string> parse_config(std::string_view text) {
    auto document = toml_edit::Document::parse(text);
    if (!document) return std::unexpected(document.error().message());
    ConfigValue values = document->root().to_value();
    return std::move(*values.as_inline_table());
}

// ---- rendering ----

std::string basic_string(std::string_view s) {
    return toml_edit::format_value(toml_edit::Value(s));
}

std::string render_key(std::string_view k) {
    return toml_edit::format_key(k);
}

// A float must not read back as an integer: 1.0 formats as "1" and gets ".0" added, while 1e+30
// already has its "e" and stays. NaN and the infinities return early because the suffix would turn
// them into "inf.0", which is not TOML.
std::string render_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// An empty array is not counted, although all_of would accept it: with no element there would be
// no [[header]] and the key would vanish from the text. It is written as "key = []" instead.
bool is_array_of_tables(const ConfigValue& v) {
    const auto* a = v.as_array();
    return a && !a->empty() &&
           std::ranges::all_of(*a, [](const ConfigValue& e) { return e.as_inline_table() != nullptr; });
}

// Splits a table's entries in two: sections get header lines, the others "key = value" lines. Both
// passes of render_body ask this same question, so each entry is written exactly once.
bool is_section(const ConfigValue& v) {
    return v.as_inline_table() || is_array_of_tables(v);
}

// A table's entries in byte order of their keys.
std::vector<const toml_edit::Entry*> sorted(const ConfigTable& t) {
    // The result points into t, so it is usable only while t stays unchanged. Sorting makes the
    // text depend on the values alone and not on the order in which keys were added.
    std::vector<const toml_edit::Entry*> out;
    out.reserve(t.size());
    for (const auto& e : t) out.push_back(&e);
    std::ranges::sort(out, [](const auto* a, const auto* b) { return a->key < b->key; });
    return out;
}

// Declared ahead because arrays and inline tables can contain each other, so the two functions
// call one another.
std::string render_inline(const ConfigValue& v);

std::string render_inline_table(const ConfigTable& t) {
    if (t.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto* e : sorted(t)) {
        if (!first) out += ", ";
        first = false;
        out += render_key(e->key) + " = " + render_inline(e->value);
    }
    return out + " }";
}

std::string render_inline(const ConfigValue& v) {
    switch (v.type()) {
        case toml_edit::ValueType::string:
            return basic_string(*v.as_string());
        case toml_edit::ValueType::integer:
            return fmt::format("{}", *v.as_integer());
        case toml_edit::ValueType::float_:
            return render_float(*v.as_float());
        case toml_edit::ValueType::boolean:
            return *v.as_bool() ? "true" : "false";
        case toml_edit::ValueType::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : *v.as_array()) {
                if (!first) out += ", ";
                first = false;
                out += render_inline(e);
            }
            return out + "]";
        }
        // Only tables somewhere inside an array that is mixed or nested get here; a table directly
        // under a section's key is a section and gets a header.
        case toml_edit::ValueType::inline_table:
            return render_inline_table(*v.as_inline_table());
        default:
            return toml_edit::format_value(v);  // dates and times
    }
}

void render_header(std::string& out, std::string_view open, const std::string& path, std::string_view close) {
    // A blank line separates sections, but none is put at the very start of the file.
    if (!out.empty()) out += '\n';
    out += open;
    out += path;
    out += close;
    out += '\n';
}

// Writes plain entries first and sections second, because TOML gives each "key = value" line to
// the nearest header above it; a plain key after a child's header would move into that child. The
// path holds keys already rendered, so a dot inside a key is not taken for a separator. An empty
// path means the root.
void render_body(std::string& out, const ConfigTable& t, const std::string& path) {
    const auto entries = sorted(t);
    for (const auto* e : entries)
        if (!is_section(e->value)) out += render_key(e->key) + " = " + render_inline(e->value) + "\n";
    for (const auto* e : entries) {
        if (!is_section(e->value)) continue;
        const std::string child = path.empty() ? render_key(e->key) : path + "." + render_key(e->key);
        if (const auto* sub = e->value.as_inline_table()) {
            // An empty table sets neither flag and still gets its header, or it would be lost. For
            // {a = {b = {x = 1}}} only [a.b] is written, and reading that header creates a as
            // well.
            bool plain = false, nested = false;
            for (const auto& c : *sub) (is_section(c.value) ? nested : plain) = true;
            // A table holding only tables needs no header line of its own.
            if (plain || !nested) render_header(out, "[", child, "]");
            render_body(out, *sub, child);
        } else {
            // The header is repeated for each element, even an empty one, since every [[path]]
            // line starts a new element. Headers written below it, such as [path.child], belong to
            // the element just started.
            for (const auto& element : *e->value.as_array()) {
                render_header(out, "[[", child, "]]");
                render_body(out, *element.as_inline_table(), child);
            }
        }
    }
}

// Equality of values, where NaN equals NaN and tables are compared by key:
// the check that the rendered text reads back to exactly the document.
bool same_values(const ConfigValue& a, const ConfigValue& b) {
    // The types must match first, so the integer 1 and the float 1.0 count as different.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml_edit::ValueType::float_: {
            const double x = *a.as_float(), y = *b.as_float();
            // The sign is compared separately because 0.0 == -0.0 holds, and a lost minus sign
            // would go unnoticed.
            return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
        }
        case toml_edit::ValueType::array: {
            const auto &x = *a.as_array(), &y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_values(x[i], y[i])) return false;
            return true;
        }
        case toml_edit::ValueType::inline_table: {
            // With equal sizes and no key twice, finding each entry of x in y is enough. Order is
            // ignored because rendering sorts the keys.
            const auto &x = *a.as_inline_table(), &y = *b.as_inline_table();
            if (x.size() != y.size()) return false;
            for (const auto& e : x) {
                const ConfigValue* other = config_find(y, e.key);
                if (!other || !same_values(e.value, *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

// ---- replacing the file ----

std::mutex& writer_lock() {
    // One lock for all paths, shared by every update in this process.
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
        // A failure in any step not named above is reported as a failed rename, in the same words
        // replace_file uses for an empty path.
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

// Gives null when the section is absent and may not be created, and also when the name holds
// something other than a table. Such a value is never overwritten; the setters then leave the
// document as it is.
ConfigTable* section_for_write(ConfigTable& doc, std::string_view section, bool create) {
    ConfigValue* value = config_find(doc, section);
    if (!value) {
        if (!create) return nullptr;
        config_put(doc, section, ConfigValue(ConfigTable{}));
        // Looked up again because config_put hands back no pointer to the new entry.
        value = config_find(doc, section);
    }
    return value->as_inline_table();
}

}  // namespace

// The pointer leads into the table itself, so do not keep it across a change to that table.
const ConfigValue* config_find(const ConfigTable& table, std::string_view key) {
    for (const auto& e : table)
        if (e.key == key) return &e.value;
    return nullptr;
}

ConfigValue* config_find(ConfigTable& table, std::string_view key) {
    for (auto& e : table)
        if (e.key == key) return &e.value;
    return nullptr;
}

// Replaces the whole value, whatever its type, and keeps the entry's position. Adding only when
// the key is absent keeps keys unique, which same_values relies on.
void config_put(ConfigTable& table, std::string_view key, ConfigValue value) {
    if (ConfigValue* existing = config_find(table, key))
        *existing = std::move(value);
    else
        table.push_back({std::string(key), std::move(value)});
}

void config_erase(ConfigTable& table, std::string_view key) {
    std::erase_if(table, [&](const toml_edit::Entry& e) { return e.key == key; });
}

fs::path config_path() {
    // A variable set to nothing still wins here and gives an empty path, which replace_file
    // refuses. The last fallback is relative to the working directory.
    if (auto v = env_text("CORVANE_CONFIG")) return fs::path(*v);
    if (auto dir = paths::config_dir()) return *dir / "Corvane" / "config.toml";
    return fs::path("config.toml");
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view text(v);
    // A value that is not UTF-8 counts as unset.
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

// Makes no difference between an absent, unreadable or malformed file. update_config_at therefore
// does its own reading, as it must tell these apart.
std::optional<ConfigTable> load_config(const fs::path& path) {
    auto text = core::read_bounded(path, config_max_bytes);
    if (!text || core::utf8_valid_up_to(*text) != text->size()) return std::nullopt;
    auto doc = parse_config(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

namespace {
const ConfigValue* section_value(const ConfigTable& doc, std::string_view section, std::string_view key) {
    const ConfigValue* s = config_find(doc, section);
    const ConfigTable* table = s ? s->as_inline_table() : nullptr;
    return table ? config_find(*table, key) : nullptr;
}
}  // namespace

std::optional<bool> config_bool(const ConfigTable& doc, std::string_view section, std::string_view key) {
    const ConfigValue* v = section_value(doc, section, key);
    // Nothing is converted: the string "true" gives none.
    return v ? v->as_bool() : std::nullopt;
}

std::optional<std::string> config_string(const ConfigTable& doc, std::string_view section,
                                         std::string_view key) {
    const ConfigValue* v = section_value(doc, section, key);
    const std::string* text = v ? v->as_string() : nullptr;
    if (!text) return std::nullopt;
    // Blank text counts as not set, matching set_config_string, which removes the key for a blank
    // value.
    std::string_view t = core::trim_unicode_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> read_config_string(std::string_view section, std::string_view key) {
    // The path and the file are read anew on each call, so a change made in between is seen.
    auto doc = load_config(config_path());
    if (!doc) return std::nullopt;
    return config_string(*doc, section, key);
}

std::expected<void, std::string> update_config_at(const fs::path& path, const ConfigEdit& edit) {
    // Held from the read to the replacement, so two updates cannot both start from the old file
    // and lose one change. The edit must not call back into this function, since the mutex is not
    // recursive.
    std::lock_guard lock(writer_lock());

    // Stays empty when the file does not exist, so the first write creates it. Going on after any
    // other read failure would replace the existing settings with the edit alone.
    ConfigTable doc;
    if (auto text = core::read_bounded(path, config_max_bytes)) {
        if (core::utf8_valid_up_to(*text) != text->size())
            return std::unexpected("reading config.toml: " + std::string(not_utf8_text));
        auto parsed = parse_config(*text);
        if (!parsed) return std::unexpected("existing config.toml is malformed: " + parsed.error());
        doc = std::move(*parsed);
    } else if (text.error().step != core::FileStep::open ||
               text.error().errc != std::errc::no_such_file_or_directory) {
        return std::unexpected("reading config.toml: " + read_failure(text.error()));
    }

    // An error from the edit ends the update before anything is written.
    TRY(edit(doc));

    std::string rendered = render_config(doc);
    // The file is rewritten from values; refuse a text that would not read back to them.
    auto reread = parse_config(rendered);
    if (!reread) return std::unexpected("serializing config: " + reread.error());
    if (!same_values(ConfigValue(doc), ConfigValue(std::move(*reread))))
        return std::unexpected(
            std::string("serializing config: the rendered file does not read back the same"));

    return replace_file(path, rendered);
}

ConfigTable* config_section(ConfigTable& doc, std::string_view section) {
    return section_for_write(doc, section, true);
}

void set_config_bool(ConfigTable& doc, std::string_view section, std::string_view key, bool value) {
    if (ConfigTable* s = section_for_write(doc, section, true)) config_put(*s, key, ConfigValue(value));
}

void set_config_string(ConfigTable& doc, std::string_view section, std::string_view key,
                       const std::optional<std::string>& value) {
    // Surrounding space is not stored: "  /x " becomes "/x". No value and a blank one both lead to
    // the removal below.
    std::string_view trimmed = value ? core::trim_unicode_space(*value) : std::string_view{};
    if (!trimmed.empty()) {
        if (ConfigTable* s = section_for_write(doc, section, true))
            config_put(*s, key, ConfigValue(std::string(trimmed)));
        return;
    }
    // The section is not created here, as removing a key from an absent section would otherwise
    // leave an empty header in the file.
    if (ConfigTable* s = section_for_write(doc, section, false)) config_erase(*s, key);
}

std::expected<void, std::string> write_config_bool_at(const fs::path& path, std::string_view section,
                                                      std::string_view key, bool value) {
    // Capturing by reference is enough because the edit runs before update_config_at returns.
    return update_config_at(path, [&](ConfigTable& doc) -> std::expected<void, std::string> {
        set_config_bool(doc, section, key, value);
        return {};
    });
}

std::expected<void, std::string> write_config_string_at(const fs::path& path, std::string_view section,
                                                        std::string_view key,
                                                        const std::optional<std::string>& value) {
    return update_config_at(path, [&](ConfigTable& doc) -> std::expected<void, std::string> {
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

std::string render_config(const ConfigTable& doc) {
    std::string out;
    // For {b = 1, a = {x = true}} this gives "b = 1", a blank line, "[a]" and "x = true". An empty
    // document gives an empty text.
    render_body(out, doc, "");
    return out;
}

}  // namespace corvane::app::settings
