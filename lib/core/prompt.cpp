#include "core/prompt.hpp"

#include <algorithm>
#include <string>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace corvane::core {

namespace {

constexpr std::size_t max_prompt_bytes = 120;

// The line's length once every ill-formed byte became U+FFFD.
std::size_t displayed_length(std::string_view line) noexcept {
    std::size_t length = 0;
    while (!line.empty()) {
        const std::size_t valid = utf8_valid_up_to(line);
        length += valid;
        if (valid == line.size()) break;
        length += 3;
        line.remove_prefix(valid + 1);
    }
    return length;
}

}  // namespace

bool tail_looks_like_prompt(std::string_view tail) noexcept {
    while (!tail.empty()) {
        const auto nl = tail.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
        tail = nl == std::string_view::npos ? std::string_view() : tail.substr(0, nl);
        while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        const char last = line.back();
        return (last == '#' || last == '$' || last == '%' || last == '>') &&
               displayed_length(line) <= max_prompt_bytes;
    }
    return false;
}

std::size_t past_escape(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size()) return s.size();
    const char kind = s[i + 1];
    if (kind == '[') {
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
        return std::min(j + 1, s.size());
    }
    if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
        for (std::size_t j = i + 2; j < s.size(); ++j) {
            if (s[j] == '\a') return j + 1;
            if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
        }
        return s.size();
    }
    return std::min(i + 2, s.size());
}

namespace {

// One line as displayed: a carriage return goes back to its start, a
// backspace one byte back, later text overwrites.
std::string displayed(std::string_view raw) {
    std::string line;
    std::size_t column = 0;
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c == '\x1b') {
            i = past_escape(raw, i);
            continue;
        }
        ++i;
        if (c == '\r') {
            column = 0;
        } else if (c == '\b') {
            if (column > 0) --column;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            continue;  // bells and other controls print nothing
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    return line;
}

}  // namespace

std::string last_visible_line(std::string_view tail) {
    while (!tail.empty()) {
        const auto nl = tail.rfind('\n');
        const std::string_view raw = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
        tail = nl == std::string_view::npos ? std::string_view() : tail.substr(0, nl);
        std::string line = displayed(raw);
        while (!line.empty() && is_ascii_space(line.back())) line.pop_back();
        if (!line.empty()) return line;
    }
    return {};
}

bool is_command_prompt(std::string_view line) noexcept {
    if (!tail_looks_like_prompt(line)) return false;
    while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
    const char last = line.back();
    line.remove_suffix(1);
    for (const char c : line)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // A plain shell's own prompt is a bare `#`, `$` or `%` (sh as root or a
    // user); a bare `>` is the shell's continuation prompt.
    return line.empty() && last != '>';
}

bool is_same_prompt(std::string_view ready, std::string_view line, bool mode_suffix) noexcept {
    if (ready.empty() || ready.size() != line.size()) return false;
    if (ready == line) return true;
    if (!mode_suffix) return false;
    const auto exec = [](char c) { return c == '>' || c == '#'; };
    // The other mode must read as a prompt itself: a root shell's bare `#` and
    // its continuation prompt `>` share an empty stem.
    return exec(ready.back()) && exec(line.back()) &&
           ready.substr(0, ready.size() - 1) == line.substr(0, line.size() - 1) && is_command_prompt(line);
}

}  // namespace corvane::core
