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

// A letter folded to lower-case ASCII: full-width Latin letters fold too,
// and the Cyrillic and Greek letters a reader takes for Latin ones.
char32_t fold_letter(char32_t c) {
    switch (c) {
        case 0x0430:
        case 0x0410:
        case 0x03B1:
        case 0x0391:
            return 'a';
        case 0x0441:
        case 0x0421:
        case 0x03F2:
        case 0x03F9:
            return 'c';
        case 0x0435:
        case 0x0415:
        case 0x03B5:
        case 0x0395:
            return 'e';
        case 0x0456:
        case 0x0406:
        case 0x03B9:
        case 0x0399:
        case 0x04CF:
        case 0x0131:
            return 'i';
        case 0x043E:
        case 0x041E:
        case 0x03BF:
        case 0x039F:
        case 0x0585:
            return 'o';
        case 0x0440:
        case 0x0420:
        case 0x03C1:
        case 0x03A1:
            return 'p';
        case 0x0455:
        case 0x0405:
        case 0x01BD:
            return 's';
        case 0x0443:
        case 0x0423:
        case 0x03C5:
        case 0x03A5:
            return 'u';
        case 0x0578:
        case 0x03B7:
            return 'n';
        case 0x0442:
        case 0x0422:
        case 0x03C4:
        case 0x03A4:
            return 't';
        default:
            break;
    }
    if (c >= 0xFF21 && c <= 0xFF3A) c = c - 0xFF21 + 'a';
    if (c >= 0xFF41 && c <= 0xFF5A) c = c - 0xFF41 + 'a';
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    return c;
}

// Characters a model reads past without seeing: format characters (joiners,
// zero-width spaces, bidi controls), the soft hyphen, variation selectors.
bool is_invisible(char32_t c) {
    return c == 0xAD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
           c == 0x17B5 || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
           c == 0xFFA0 || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool is_gap(char32_t c) {
    if (is_invisible(c)) return true;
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
            const char32_t c = char_at(body, pos, length);
            if (is_invisible(c)) {
                pos += length;
                continue;
            }
            if (fold_letter(c) != static_cast<char32_t>(word[k])) break;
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

namespace {

// The end of the SGR sequence at `i` ("ESC [ params m") and whether it turns
// concealed text (8) on or off (0, 28 or no parameter); npos when `i` starts
// no SGR sequence.
std::size_t sgr_end(std::string_view text, std::size_t i, std::optional<bool>& concealed) {
    if (i + 1 >= text.size() || text[i] != '\x1b' || text[i + 1] != '[') return std::string_view::npos;
    std::size_t j = i + 2;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':')) ++j;
    if (j >= text.size() || text[j] != 'm') return std::string_view::npos;
    const std::string_view params = text.substr(i + 2, j - i - 2);
    std::vector<std::string_view> list;
    for (std::size_t from = 0;;) {
        const std::size_t semi = params.find(';', from);
        list.push_back(params.substr(from, semi == std::string_view::npos ? params.npos : semi - from));
        if (semi == std::string_view::npos) break;
        from = semi + 1;
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string_view p = list[k];
        if (p == "8") concealed = true;
        if (p == "0" || p == "28" || p.empty()) concealed = false;
        // An extended colour's index or components are not attributes.
        if ((p == "38" || p == "48" || p == "58") && k + 1 < list.size())
            k += list[k + 1] == "5" ? 2 : list[k + 1] == "2" ? 4 : 0;
    }
    return j + 1;
}

}  // namespace

std::string defuse_notes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Concealed text (SGR 8) is not on the user's screen: the model does not
    // read it either.
    bool concealed = false;
    for (std::size_t i = 0; i < text.size();) {
        std::optional<bool> change;
        if (const std::size_t end = sgr_end(text, i, change); end != std::string_view::npos) {
            if (change) concealed = *change;
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        std::size_t length = 0;
        const char32_t c = char_at(text, i, length);
        if (concealed && c != '\n' && c != '\r') {
            i += length;
            continue;
        }
        // The horizontal ellipsis and the forms a reader takes for it: the
        // midline and presentation ellipses, the two-dot leader.
        if (c == 0x2026 || c == 0x22EF || c == 0xFE19 || c == 0x2025 || c == 0xFE30)
            out += "...";
        else
            out.append(text.substr(i, length));
        i += length;
    }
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
