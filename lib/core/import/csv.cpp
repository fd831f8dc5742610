// The CSV connection reader: RFC 4180 with a header row, read as common
// spreadsheet exports are. A quote opens a quoted field only at the start of
// a field; after its closing quote, and anywhere in an unquoted field, a quote
// is an ordinary character. Records end at LF, CR LF or CR; an empty line is
// no record. A quoted field still open at the end of the text is an error.

#include <fmt/format.h>
#include <cstring>

#include "core/import/import.hpp"

namespace corvane::core::import {

namespace {

// One record at a time; the fields stay valid until the next call.
class CsvRecords {
public:
    enum class Step { record, end, error };

    explicit CsvRecords(std::string_view text) : m_text(text) {}

    Step next() {
        m_buf.clear();
        m_ends.clear();
        const std::size_t n = m_text.size();
        // Empty lines are skipped before a record starts.
        while (m_pos < n && (m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) ++m_pos;
        if (m_pos >= n) return Step::end;
        for (;;) {
            // One field.
            if (m_pos < n && m_text[m_pos] == '"') {
                ++m_pos;
                for (;;) {
                    const char* start = m_text.data() + m_pos;
                    const void* q = std::memchr(start, '"', n - m_pos);
                    if (!q) {
                        m_error = "unterminated quoted field at the end of the file";
                        return Step::error;
                    }
                    const std::size_t at =
                        static_cast<std::size_t>(static_cast<const char*>(q) - m_text.data());
                    m_buf.append(start, at - m_pos);
                    m_pos = at + 1;
                    if (m_pos < n && m_text[m_pos] == '"') {
                        m_buf.push_back('"');
                        ++m_pos;
                        continue;
                    }
                    break;
                }
            }
            // The unquoted part (or what follows a closing quote) runs to the
            // next separator or line end.
            std::size_t i = m_pos;
            while (i < n) {
                const char c = m_text[i];
                if (c == ',' || c == '\n' || c == '\r') break;
                ++i;
            }
            m_buf.append(m_text.data() + m_pos, i - m_pos);
            m_ends.push_back(m_buf.size());
            m_pos = i;
            if (m_pos >= n) return Step::record;
            const char c = m_text[m_pos++];
            if (c == ',') continue;
            if (c == '\r' && m_pos < n && m_text[m_pos] == '\n') ++m_pos;
            return Step::record;
        }
    }

    std::size_t size() const { return m_ends.size(); }
    std::string_view field(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : m_ends[i - 1];
        return std::string_view(m_buf).substr(begin, m_ends[i] - begin);
    }
    const std::string& error() const { return m_error; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
    std::string m_buf;
    std::vector<std::size_t> m_ends;
    std::string m_error;
};

bool header_is(std::string_view header, std::string_view name) {
    if (header.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = header[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != name[i]) return false;
    }
    return true;
}

constexpr std::size_t none = static_cast<std::size_t>(-1);

// The first column named by the first name that any column has.
std::size_t locate(const std::vector<std::string>& headers, std::initializer_list<std::string_view> names) {
    for (const auto name : names)
        for (std::size_t i = 0; i < headers.size(); ++i)
            if (header_is(headers[i], name)) return i;
    return none;
}

}  // namespace

std::size_t record_estimate(std::string_view text) noexcept {
    const std::size_t most = text.size() / 16 + 1;
    std::size_t lines = 1;
    for (const char *p = text.data(), *end = p + text.size();
         lines < most &&
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
         ++p)
        ++lines;
    return lines;
}

std::expected<std::vector<std::string>, ImportError> read_csv(std::string_view text,
                                                              const ConnectionSink& sink) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    CsvRecords records(text);
    std::vector<std::string> headers;
    switch (records.next()) {
        case CsvRecords::Step::error:
            return std::unexpected(ImportError::csv("could not read header row: " + records.error()));
        case CsvRecords::Step::end:
            break;
        case CsvRecords::Step::record:
            for (std::size_t i = 0; i < records.size(); ++i) headers.emplace_back(trim(records.field(i)));
            break;
    }
    const std::size_t host_col = locate(headers, {"host"});
    if (host_col == none) return std::unexpected(ImportError::csv("missing required `host` column"));
    const std::size_t name_col = locate(headers, {"name", "id"});
    const std::size_t port_col = locate(headers, {"port"});
    const std::size_t user_col = locate(headers, {"username", "user"});
    const std::size_t vendor_col = locate(headers, {"vendor"});
    const std::size_t group_col = locate(headers, {"group"});
    const std::size_t key_col = locate(headers, {"key_path", "identity_file", "identityfile"});

    WarningList warnings;
    // A located field, trimmed; missing or empty counts as absent.
    auto field = [&records](std::size_t col) -> std::optional<std::string_view> {
        if (col == none || col >= records.size()) return std::nullopt;
        auto v = trim(records.field(col));
        if (v.empty()) return std::nullopt;
        return v;
    };
    auto owned = [](std::optional<std::string_view> v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return std::string(*v);
    };
    for (std::size_t row = 2;; ++row) {
        const auto step = records.next();
        if (step == CsvRecords::Step::end) break;
        if (step == CsvRecords::Step::error)
            return std::unexpected(ImportError::csv(fmt::format("row {}: {}", row, records.error())));
        const auto host = field(host_col);
        if (!host) {
            warnings.add([row] { return fmt::format("row {}: skipped (no host)", row); });
            continue;
        }
        ImportedConnection c;
        c.host = std::string(*host);
        const auto name = field(name_col);
        c.name = name ? std::string(*name) : c.host;
        if (const auto port = field(port_col)) c.port = read_port(*port).value_or(22);
        c.username = owned(field(user_col));
        c.vendor = owned(field(vendor_col));
        c.group = owned(field(group_col));
        if (const auto key = field(key_col)) c.key_path = expand_tilde(*key);
        c.auth = c.key_path ? AuthKind::public_key_file : AuthKind::unknown;
        if (!sink(std::move(c))) break;
    }
    return std::move(warnings).take();
}

ImportResult parse_csv(std::string_view text) {
    ParsedImport out;
    // Reserving once spares a large table the moves of a growing list.
    out.connections.reserve(record_estimate(text));
    auto warnings = read_csv(text, [&out](ImportedConnection&& c) {
        out.connections.push_back(std::move(c));
        return true;
    });
    if (!warnings) return std::unexpected(std::move(warnings.error()));
    out.warnings = std::move(*warnings);
    return out;
}

}  // namespace corvane::core::import
