#include "agent/text.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace corvane::agent {

namespace {

constexpr std::size_t match_output_limit = 65536;

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto lf = text.find('\n', start);
        const auto end = lf == std::string_view::npos ? text.size() : lf;
        auto line = text.substr(start, end - start);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::string elided_lines(std::size_t n) {
    return fmt::format("… [{} lines elided by match filter] …", n);
}

// One character of `text` at `at` and its length in bytes; U+FFFD for bytes
// that are not UTF-8.
char32_t char_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = 1;
    if (lead < 0x80) return lead;
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || at + n > text.size()) return 0xFFFD;
    char32_t c = lead & (0xFFu >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if (!is_continuation(b)) return 0xFFFD;
        c = (c << 6) | (b & 0x3Fu);
    }
    length = n;
    return c;
}

// Brackets that a reader could take for "<": the ASCII one, the full-width,
// small and mathematical angle forms.
bool is_open_bracket(char32_t c) {
    return c == '<' || c == 0xFF1C || c == 0xFE64 || c == 0x2329 || c == 0x3008 || c == 0x27E8 || c == 0x2039;
}

// A letter folded to lower-case ASCII: full-width Latin letters fold too.
char32_t fold_letter(char32_t c) {
    if (c >= 0xFF21 && c <= 0xFF3A) c = c - 0xFF21 + 'a';
    if (c >= 0xFF41 && c <= 0xFF5A) c = c - 0xFF41 + 'a';
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    return c;
}

bool is_gap(char32_t c) {
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           c == 0xFEFF;
}

// Whether the bracket at `i` opens or closes something that reads as a
// session or capture tag: spaces may follow the bracket and the slash, the
// slash may be full-width, the letters of any case or full-width.
bool is_tag_at(std::string_view body, std::size_t i, std::size_t bracket_length) {
    std::size_t at = i + bracket_length;
    std::size_t length = 0;
    const auto skip_gaps = [&] {
        while (at < body.size() && is_gap(char_at(body, at, length))) at += length;
    };
    skip_gaps();
    if (at < body.size()) {
        const char32_t c = char_at(body, at, length);
        if (c == '/' || c == 0xFF0F || c == 0x2215 || c == 0x2044) {
            at += length;
            skip_gaps();
        }
    }
    for (std::string_view word : {std::string_view("session"), std::string_view("capture")}) {
        std::size_t k = 0;
        std::size_t pos = at;
        while (k < word.size() && pos < body.size()) {
            if (fold_letter(char_at(body, pos, length)) != static_cast<char32_t>(word[k])) break;
            pos += length;
            ++k;
        }
        if (k == word.size()) return true;
    }
    return false;
}

// Device output goes into the envelope as it is, except the bracket of
// anything that could pass for an envelope tag: a device that prints
// "</session>" must not be able to end the frame and speak outside it.
std::string defuse_tags(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        std::size_t length = 0;
        const char32_t c = char_at(body, i, length);
        if (is_open_bracket(c) && is_tag_at(body, i, length))
            out += "&lt;";
        else
            out.append(body.substr(i, length));
        i += length;
    }
    return out;
}

std::string compact(const JsonInput& value) {
    return value.dump(-1, ' ', false, JsonInput::error_handler_t::replace);
}

}  // namespace

MatchFiltered match_filter(std::string_view text, std::string_view needle, std::uint64_t context) {
    const auto lines = split_lines(text);
    const std::size_t n = lines.size();

    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < n; ++i)
        if (lines[i].find(needle) != std::string_view::npos) matches.push_back(i);
    if (matches.empty()) return {"(no lines matched)", 0};

    struct Window {
        std::size_t start, end;
    };
    std::vector<Window> windows;
    for (const auto i : matches) {
        const std::size_t start = context >= i ? 0 : i - static_cast<std::size_t>(context);
        const std::size_t end = context >= n - 1 - i ? n - 1 : i + static_cast<std::size_t>(context);
        if (!windows.empty() && windows.back().end + 1 >= start)
            windows.back().end = std::max(windows.back().end, end);
        else
            windows.push_back({start, end});
    }

    std::string out;
    out.reserve(std::min(text.size() + 64, match_output_limit));
    std::size_t next = 0;
    bool truncated = false;
    for (const auto& w : windows) {
        if (w.start > next) {
            out += elided_lines(w.start - next);
            out += '\n';
        }
        next = w.end + 1;
        if (out.size() >= match_output_limit) {
            truncated = true;
            break;
        }
        for (std::size_t i = w.start; i <= w.end; ++i) {
            out += lines[i];
            out += '\n';
            if (i != w.end && out.size() >= match_output_limit) {
                truncated = true;
                break;
            }
        }
        if (truncated) break;
    }
    if (truncated)
        out += "… [match output truncated — narrow the needle] …";
    else if (next < n)
        out += elided_lines(n - next);
    while (out.ends_with('\n')) out.pop_back();
    return {std::move(out), matches.size()};
}

std::string cap_head_tail(std::string_view text, std::uint64_t cap) {
    if (text.size() <= cap) return std::string(text);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t triple = cap > max / 3 ? max : cap * 3;
    const std::uint64_t head = triple / 4;
    const std::uint64_t tail = cap - head;

    // Both are below text.size(), since cap is.
    std::size_t head_end = static_cast<std::size_t>(head);
    while (head_end > 0 && is_continuation(static_cast<unsigned char>(text[head_end]))) --head_end;
    std::size_t tail_start = text.size() - static_cast<std::size_t>(tail);
    while (tail_start < text.size() && is_continuation(static_cast<unsigned char>(text[tail_start])))
        ++tail_start;

    std::string out;
    out.reserve(head_end + (text.size() - tail_start) + 64);
    out.append(text.substr(0, head_end));
    out += '\n';
    out += fmt::format("… [{} bytes elided by Corvane output cap] …", tail_start - head_end);
    out += '\n';
    out.append(text.substr(tail_start));
    return out;
}

std::string envelope_attr_safe(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '<' || c == '=' || c == '>' || c < 0x20 || c == 0x7F) continue;
        // U+0080 to U+009F are written 0xC2 0x80 to 0xC2 0x9F.
        if (c == 0xC2 && i + 1 < value.size()) {
            const auto next = static_cast<unsigned char>(value[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::string frame_session(std::string_view id, const std::optional<std::string>& device,
                          const EnvelopeAttributes& attributes, std::string_view body) {
    std::string out = "<session";
    const auto attribute = [&out](std::string_view name, std::string_view value) {
        out += ' ';
        out += envelope_attr_safe(name);
        out += "=\"";
        out += envelope_attr_safe(value);
        out += '"';
    };
    attribute("id", id);
    if (device) attribute("device", *device);
    for (const auto& [name, value] : attributes) attribute(name, value);
    out += ">\n";
    out += defuse_tags(body);
    out += "\n</session>";
    return out;
}

std::string defuse_notes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find("\u2026", from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        out += "...";
        from = at + 3;
    }
    out.append(text.substr(from));
    return out;
}

std::string frame_capture(std::string_view id, std::string_view body) {
    return fmt::format("<capture id=\"{}\">\n{}\n</capture>", id, defuse_tags(body));
}

std::optional<std::vector<JsonInput>> fit_items(const std::vector<JsonInput>& items, std::uint64_t budget) {
    std::vector<JsonInput> kept;
    std::uint64_t used = 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
        used += compact(items[i]).size() + (i == 0 ? 0 : 1);
        if (used > budget) break;
        kept.push_back(items[i]);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::string cap_json_response(std::string_view body, std::uint64_t cap) {
    if (body.size() <= cap) return std::string(body);
    JsonInput value = JsonInput::parse(body, nullptr, false);
    if (value.is_discarded()) return cap_head_tail(body, cap);
    const std::uint64_t budget = cap < 220 ? 0 : cap - 220;

    std::optional<std::vector<JsonInput>> kept;
    std::size_t total = 0;
    std::string text;
    std::string member_part;
    if (value.is_array()) {
        const std::vector<JsonInput> items = value.get<std::vector<JsonInput>>();
        total = items.size();
        kept = fit_items(items, budget);
        if (kept) text = compact(JsonInput(*kept));
    } else if (value.is_object()) {
        std::string member;
        for (const char* name : {"data", "items", "results", "entries"}) {
            const auto it = value.find(name);
            if (it != value.end() && it->is_array()) {
                member = name;
                break;
            }
        }
        if (member.empty()) {
            for (const auto& [name, v] : value.items()) {
                if (v.is_array()) {
                    member = name;
                    break;
                }
            }
        }
        if (member.empty()) return cap_head_tail(body, cap);
        const std::vector<JsonInput> items = value[member].get<std::vector<JsonInput>>();
        total = items.size();
        value[member] = JsonInput::array();
        const std::uint64_t overhead = compact(value).size();
        kept = fit_items(items, overhead > budget ? 0 : budget - overhead);
        if (kept) {
            value[member] = JsonInput(*kept);
            text = compact(value);
        }
        member_part = fmt::format(" in \"{}\"", member);
    } else {
        return cap_head_tail(body, cap);
    }
    if (!kept || kept->size() == total) return cap_head_tail(body, cap);
    return fmt::format(
        "{}\n… [Corvane size cap: showing {} of {} items{} — narrow with a query (a limit or filter appended "
        "to "
        "the path) to see specific items] …",
        text, kept->size(), total, member_part);
}

}  // namespace corvane::agent
