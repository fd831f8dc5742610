#include "redact/terminal.hpp"

#include <algorithm>
#include <vector>

namespace corvane::redact {

namespace terminal_scan {

constexpr char kEsc = '\x1b';

bool is_acted_control(unsigned char c) {
    return c < 0x20 && c != '\n' && c != '\t';
}

std::size_t char_length(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

// One line being drawn: its cells (each one character of the text) and the
// cursor's column.
class Line {
public:
    void put(std::string_view ch) {
        if (m_cursor < m_cells.size()) {
            m_cells[m_cursor] = ch;
        } else {
            m_cells.resize(m_cursor, std::string_view(" "));
            m_cells.push_back(ch);
        }
        ++m_cursor;
    }
    void home() { m_cursor = 0; }
    void back(std::size_t n) { m_cursor -= std::min(n, m_cursor); }
    void forward(std::size_t n) { m_cursor += n; }
    void column(std::size_t n) { m_cursor = n; }
    void erase(int mode) {
        if (mode == 0) {
            if (m_cursor < m_cells.size()) m_cells.resize(m_cursor);
        } else if (mode == 1) {
            for (std::size_t i = 0; i <= m_cursor && i < m_cells.size(); ++i) m_cells[i] = " ";
        } else {
            m_cells.clear();
        }
    }
    void erase_chars(std::size_t n) {
        for (std::size_t i = m_cursor; i < m_cursor + n && i < m_cells.size(); ++i) m_cells[i] = " ";
    }
    void delete_chars(std::size_t n) {
        if (m_cursor >= m_cells.size()) return;
        const auto from = m_cells.begin() + static_cast<std::ptrdiff_t>(m_cursor);
        m_cells.erase(from, from + static_cast<std::ptrdiff_t>(std::min(n, m_cells.size() - m_cursor)));
    }
    void flush_into(std::string& out) {
        for (auto cell : m_cells) out.append(cell);
        m_cells.clear();
        m_cursor = 0;
    }

private:
    std::vector<std::string_view> m_cells;
    std::size_t m_cursor = 0;
};

// The first numeric parameter of a CSI sequence's parameter bytes.
std::size_t first_parameter(std::string_view params, std::size_t otherwise) {
    std::size_t n = 0;
    bool any = false;
    for (char c : params) {
        if (c < '0' || c > '9') break;
        n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), 100000);
        any = true;
    }
    return any ? n : otherwise;
}

// Where a string sequence (OSC, DCS, SOS, PM, APC) that starts at `at` ends:
// after BEL (OSC only) or the string terminator ESC '\'; the text's end if
// neither comes.
std::size_t string_end(std::string_view text, std::size_t at, bool bel_ends) {
    for (std::size_t i = at; i < text.size(); ++i) {
        if (bel_ends && text[i] == '\a') return i + 1;
        if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return text.size();
}

}  // namespace terminal_scan

bool has_terminal_controls(std::string_view text) noexcept {
    // Every sink asks this of a whole scrollback first: blocks of bytes are
    // judged without a branch per byte (the compiler makes them vector
    // operations), and only a block with a control in it is looked at again.
    constexpr std::size_t kBlock = 64;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    for (; i + kBlock < text.size(); i += kBlock) {
        unsigned char found = 0;
        for (std::size_t k = i; k < i + kBlock; ++k) {
            const unsigned char c = p[k];
            const bool control = (c < 0x20) & (c != '\n') & (c != '\t');
            const bool line_end = (c == '\r') & (p[k + 1] == '\n');
            found |= static_cast<unsigned char>(control & !line_end);
        }
        if (found) return true;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!terminal_scan::is_acted_control(c)) continue;
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\r' && i + 1 == text.size()) continue;
        return true;
    }
    return false;
}

std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    terminal_scan::Line line;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            line.flush_into(out);
            out += '\n';
            ++i;
        } else if (c == '\r') {
            line.home();
            ++i;
        } else if (c == '\b') {
            line.back(1);
            ++i;
        } else if (c == terminal_scan::kEsc) {
            if (i + 1 >= text.size()) break;
            const char kind = text[i + 1];
            if (kind == '[') {
                std::size_t j = i + 2;
                while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x30 &&
                       static_cast<unsigned char>(text[j]) <= 0x3F)
                    ++j;
                const std::string_view params = text.substr(i + 2, j - (i + 2));
                while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
                       static_cast<unsigned char>(text[j]) <= 0x2F)
                    ++j;
                if (j >= text.size()) break;
                const char final_byte = text[j];
                const bool private_mode =
                    !params.empty() && (params[0] < '0' || params[0] > '9') && params[0] != ';';
                if (!private_mode) {
                    switch (final_byte) {
                        case 'K':
                            line.erase(static_cast<int>(terminal_scan::first_parameter(params, 0)));
                            break;
                        case 'C':
                            line.forward(std::max<std::size_t>(terminal_scan::first_parameter(params, 1), 1));
                            break;
                        case 'D':
                            line.back(std::max<std::size_t>(terminal_scan::first_parameter(params, 1), 1));
                            break;
                        case 'G':
                            line.column(std::max<std::size_t>(terminal_scan::first_parameter(params, 1), 1) -
                                        1);
                            break;
                        case 'X':
                            line.erase_chars(
                                std::max<std::size_t>(terminal_scan::first_parameter(params, 1), 1));
                            break;
                        case 'P':
                            line.delete_chars(
                                std::max<std::size_t>(terminal_scan::first_parameter(params, 1), 1));
                            break;
                        default:
                            break;  // colours, modes and the rest change nothing of the text
                    }
                }
                i = j + 1;
            } else if (kind == ']') {
                i = terminal_scan::string_end(text, i + 2, true);
            } else if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
                i = terminal_scan::string_end(text, i + 2, false);
            } else {
                // Two-byte escapes and character-set choices (ESC ( B).
                std::size_t j = i + 1;
                while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
                       static_cast<unsigned char>(text[j]) <= 0x2F)
                    ++j;
                i = std::min(j + 1, text.size());
            }
        } else if (terminal_scan::is_acted_control(c)) {
            ++i;
        } else {
            const std::size_t n = terminal_scan::char_length(text, i);
            line.put(text.substr(i, n));
            i += n;
        }
    }
    line.flush_into(out);
    return out;
}

}  // namespace corvane::redact
