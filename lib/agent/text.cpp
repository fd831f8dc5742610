#include "agent/text.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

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

// What a reader takes a character for, as lower-case text: the
// compatibility form (full-width, mathematical and enclosed letters), then
// Unicode's confusable skeleton (Cyrillic, Greek, Cherokee and other letters
// that look Latin, angle brackets and slashes that look ASCII). ASCII stands
// for itself, so plain text never matches through a look-alike of its own.
std::string read_as_uncached(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) return {};
    static USpoofChecker* const checker = [] {
        UErrorCode open_status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&open_status);
        return U_SUCCESS(open_status) ? opened : nullptr;
    }();
    icu::UnicodeString text = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
    if (U_FAILURE(status)) return {};
    if (checker) {
        icu::UnicodeString skeleton;
        uspoof_getSkeletonUnicodeString(checker, 0, text, skeleton, &status);
        if (U_SUCCESS(status)) text = nfkc->normalize(skeleton, status);
        if (U_FAILURE(status)) return {};
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

const std::string& read_as(char32_t c) {
    static std::mutex mutex;
    static std::unordered_map<char32_t, std::string> seen;
    std::lock_guard lock(mutex);
    auto it = seen.find(c);
    if (it != seen.end()) return it->second;
    // Bounded: text that runs through every code point must not grow it.
    if (seen.size() >= 8192) seen.clear();
    return seen.emplace(c, read_as_uncached(c)).first->second;
}

// A character folded for matching a tag: ASCII letters lower-cased, other
// characters as a reader takes them.
std::string fold_for_tag(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(fold_letter(c)));
    if (const char32_t folded = fold_letter(c); folded < 0x80)
        return std::string(1, static_cast<char>(folded));
    return read_as(c);
}

// Brackets that a reader could take for "<": the ASCII one, the full-width,
// small, mathematical and syllabic angle forms.
bool is_open_bracket(char32_t c) {
    if (c == '<') return true;
    if (c < 0x80) return false;
    return c == 0xFF1C || c == 0xFE64 || c == 0x2329 || c == 0x3008 || c == 0x27E8 || c == 0x2039 ||
           c == 0x276C || c == 0x276E || c == 0x2770 || c == 0x29FC || read_as(c) == "<";
}

bool is_slash(char32_t c) {
    if (c == '/') return true;
    if (c < 0x80) return false;
    return c == 0xFF0F || c == 0x2215 || c == 0x2044 || c == 0x29F8 || read_as(c) == "/";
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
        if (is_slash(c)) {
            at += length;
            skip_gaps();
        }
    }
    // The letters as a reader takes them, until they can no longer be
    // either word.
    std::string read;
    for (std::size_t pos = at; pos < body.size() && read.size() < 7;) {
        const char32_t c = char_at(body, pos, length);
        pos += length;
        if (is_invisible(c)) continue;
        read += fold_for_tag(c);
        if (!std::string_view("session").starts_with(std::string_view(read).substr(0, 7)) &&
            !std::string_view("capture").starts_with(std::string_view(read).substr(0, 7)))
            return false;
    }
    return read.starts_with("session") || read.starts_with("capture");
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
                          const EnvelopeAttributes& attributes, std::string_view body,
                          std::string_view mark) {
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
    if (!mark.empty()) attribute("mark", mark);
    out += ">\n";
    out += defuse_tags(body);
    out += "\n</session";
    if (!mark.empty()) attribute("mark", mark);
    out += '>';
    return out;
}

std::string new_envelope_mark() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Never a mark a device could guess: without randomness, no mark.
        return {};
    }
    std::string out;
    for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

namespace {

// What the SGR sequences so far make of the text: concealed (SGR 8), and
// the foreground and background where they are known. A palette slot (0 to
// 15) depends on the user's theme, so it equals only the same slot; the
// 256-colour cube and grey ramp and direct colours are RGB values.
struct Rendition {
    bool concealed = false;
    std::optional<std::uint32_t> foreground;
    std::optional<std::uint32_t> background;

    // Text the user cannot see on the screen.
    bool hidden() const { return concealed || (foreground && background && *foreground == *background); }
};

constexpr std::uint32_t palette_slot = 0x1000000;

std::optional<std::uint32_t> number_of(std::string_view p) {
    if (p.empty() || p.size() > 6) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

std::optional<std::uint32_t> indexed_colour(std::optional<std::uint32_t> n) {
    if (!n || *n > 255) return std::nullopt;
    if (*n < 16) return palette_slot | *n;
    if (*n >= 232) {
        const std::uint32_t grey = 8 + (*n - 232) * 10;
        return (grey << 16) | (grey << 8) | grey;
    }
    const std::uint32_t cube = *n - 16;
    const auto level = [](std::uint32_t v) { return v == 0 ? 0u : 55u + v * 40u; };
    return (level(cube / 36) << 16) | (level(cube / 6 % 6) << 8) | level(cube % 6);
}

std::optional<std::uint32_t> direct_colour(std::optional<std::uint32_t> r, std::optional<std::uint32_t> g,
                                           std::optional<std::uint32_t> b) {
    if (!r || !g || !b || *r > 255 || *g > 255 || *b > 255) return std::nullopt;
    return (*r << 16) | (*g << 8) | *b;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? text.npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// The end of the SGR sequence at `i` ("ESC [ params m"), applied to
// `state`; npos when `i` starts no SGR sequence. An extended colour is read
// in both its forms, "38;5;n" and "38:5:n" (and 2 with red, green, blue).
std::size_t sgr_end(std::string_view text, std::size_t i, Rendition& state) {
    if (i + 1 >= text.size() || text[i] != '\x1b' || text[i + 1] != '[') return std::string_view::npos;
    std::size_t j = i + 2;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':')) ++j;
    if (j >= text.size() || text[j] != 'm') return std::string_view::npos;
    const auto list = split(text.substr(i + 2, j - i - 2), ';');
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string_view p = list[k];
        if (p.find(':') != std::string_view::npos) {
            const auto sub = split(p, ':');
            const auto kind = number_of(sub[0]);
            if (kind != 38u && kind != 48u) continue;
            std::optional<std::uint32_t> colour;
            if (sub.size() >= 3 && sub[1] == "5") colour = indexed_colour(number_of(sub[2]));
            // "38:2:r:g:b", or with a colour space first: "38:2:id:r:g:b".
            if (sub.size() >= 5 && sub[1] == "2") {
                const std::size_t r = sub.size() >= 6 ? 3 : 2;
                colour = direct_colour(number_of(sub[r]), number_of(sub[r + 1]), number_of(sub[r + 2]));
            }
            (kind == 38u ? state.foreground : state.background) = colour;
            continue;
        }
        const auto n = p.empty() ? std::optional<std::uint32_t>(0) : number_of(p);
        if (!n) continue;
        if (*n == 0) state = {};
        if (*n == 8) state.concealed = true;
        if (*n == 28) state.concealed = false;
        if (*n >= 30 && *n <= 37) state.foreground = palette_slot | (*n - 30);
        if (*n >= 90 && *n <= 97) state.foreground = palette_slot | (*n - 82);
        if (*n == 39) state.foreground.reset();
        if (*n >= 40 && *n <= 47) state.background = palette_slot | (*n - 40);
        if (*n >= 100 && *n <= 107) state.background = palette_slot | (*n - 92);
        if (*n == 49) state.background.reset();
        if ((*n == 38 || *n == 48 || *n == 58) && k + 1 < list.size()) {
            std::optional<std::uint32_t> colour;
            if (list[k + 1] == "5") {
                if (k + 2 < list.size()) colour = indexed_colour(number_of(list[k + 2]));
                k += 2;
            } else if (list[k + 1] == "2") {
                if (k + 4 < list.size())
                    colour =
                        direct_colour(number_of(list[k + 2]), number_of(list[k + 3]), number_of(list[k + 4]));
                k += 4;
            }
            if (*n == 38) state.foreground = colour;
            if (*n == 48) state.background = colour;
        }
    }
    return j + 1;
}

}  // namespace

std::string defuse_notes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Text the terminal does not show (concealed, or in the colour of its
    // background) is not on the user's screen: the model does not read it
    // either.
    Rendition state;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t end = sgr_end(text, i, state); end != std::string_view::npos) {
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        std::size_t length = 0;
        const char32_t c = char_at(text, i, length);
        if (state.hidden() && c != '\n' && c != '\r') {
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

std::string frame_capture(std::string_view id, std::string_view body, std::string_view mark) {
    if (mark.empty()) return fmt::format("<capture id=\"{}\">\n{}\n</capture>", id, defuse_tags(body));
    const std::string safe = envelope_attr_safe(mark);
    return fmt::format("<capture id=\"{}\" mark=\"{}\">\n{}\n</capture mark=\"{}\">", id, safe,
                       defuse_tags(body), safe);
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
