/*
 * Reads TOML text in one forward pass and builds the tables, key-values, values and sections of a
 * Model, which refer to the source by offset. The document loop looks at the start of each line
 * and passes it on as a header or a key-value; values are read recursively, since arrays and
 * inline tables contain further values. White space, comments and line ends are recorded along
 * with the nodes. A header changes the section that receives the following lines. The first error
 * fills in the Failure and ends the parse, leaving the model partly built.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "toml_edit/detail/model.hpp"
#include "toml_edit/detail/scalar.hpp"
#include "toml_edit/detail/text.hpp"
#include "toml_edit/value.hpp"

namespace corvane::toml_edit::detail {
namespace {

// Adds the characters of numbers, dates and times to those of bare keys, so that 07:32:00 or
// 6.5e+3 is taken as one token and then judged as a whole.
bool is_token_char(char c) {
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

std::string describe(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') return "end of line";
    // Space is below this range and gets its own wording further down. Bytes from 0x80 on are not
    // echoed, because one byte of a longer UTF-8 sequence would make the message invalid text.
    if (u >= 0x21 && u < 0x7F) return fmt::format("'{}'", c);
    if (u >= 0x80) return "a non-ASCII character";
    if (c == ' ' || c == '\t') return "white space";
    return fmt::format("control character U+{:04X}", u);
}

// A cursor over part of the model's text. Functions returning bool give false, and those returning
// an Id give kNone, once an error has been recorded; the caller must then return at once without
// reading on.
class Parser {
public:
    Parser(Model& model, Failure& failure, std::size_t begin, std::size_t finish)
        : m(model), d(model.text.data()), pos(begin), end(finish), fail(failure) {}

    bool document();
    Id single_value();

private:
    Model& m;
    const char* d;  // the arena does not grow while parsing
    std::size_t pos;
    std::size_t end;
    Failure& fail;

    // Reused from key to key to save allocations: only the first key_count segments are current. A
    // key inside a nested inline table overwrites them, so whatever is still needed must be taken
    // out before a value is read.
    std::vector<std::string> keys;     // segments of the key being read
    std::vector<std::size_t> key_pos;  // where each segment starts
    std::size_t key_count = 0;
    Id section = kNone;           // the section lines go to
    std::size_t owner_depth = 0;  // depth of the table whose value is being read
    bool seen_newline = false;

    // Returns false so that a caller can record the error and leave in one statement.
    bool error(std::size_t at, std::string message) {
        fail = Failure{at, std::move(message)};
        return false;
    }
    Id error_id(std::size_t at, std::string message) {
        error(at, std::move(message));
        return kNone;
    }
    // Offsets count from the start of the whole text, even when only a fragment of it is parsed.
    Span span(std::size_t from, std::size_t to) const {
        return Span{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from)};
    }
    // Every new table passes here: nesting past the limit is refused.
    bool check_depth(Id table, std::size_t at) {
        // Looks at a table that is already in the model, so a refused one stays there and the
        // parse has to be given up.
        if (m.tables[table].depth <= kMaxTableDepth) return true;
        return error(at, fmt::format("tables are nested more than {} levels deep", kMaxTableDepth));
    }
    std::string key_path(std::size_t count) const {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += '.';
            out += format_key(keys[i]);
        }
        return out;
    }

    void skip_ws() {
        while (pos < end && is_ws(d[pos])) ++pos;
    }
    // A lone carriage return counts here too, so that it reaches newline() and is refused there.
    bool at_newline() const { return pos < end && (d[pos] == '\n' || d[pos] == '\r'); }
    bool newline();
    bool comment();
    bool line_end();
    bool skip_array_space();

    bool key();
    bool header(std::size_t line_start);
    bool key_value_line(std::size_t line_start);
    bool resolve_dotted(Id base, Id host, bool host_inline, Id& out);
    Span take_trailing(Id sec, bool at_eof);

    Id value(std::size_t depth);
    Id string_value();
    Id keyword(std::string_view word, ValueKind kind);
    Id bare_scalar();
    Id array(std::size_t depth);
    Id inline_table(std::size_t depth);
    Id new_value(ValueKind kind, Span raw) {
        // The node exists before its content is read, so an array has a lower id than its
        // elements. Arrays and inline tables also get a container, and their raw span stays empty
        // until the closing bracket is found.
        const Id id = static_cast<Id>(m.values.size());
        ValueNode& v = m.values.emplace_back();
        v.kind = kind;
        v.raw = raw;
        if (kind == ValueKind::array || kind == ValueKind::inline_table) {
            v.container = static_cast<Id>(m.containers.size());
            m.containers.emplace_back();
        }
        return id;
    }

    bool escape();
    bool basic_string();
    bool literal_string();
    bool multi_line_string(char quote);
};

// Needs a readable character at pos. Accepts a line feed, alone or after a carriage return.
bool Parser::newline() {
    std::size_t len = 0;
    if (d[pos] == '\n') {
        len = 1;
    } else if (d[pos] == '\r' && pos + 1 < end && d[pos + 1] == '\n') {
        len = 2;
    } else {
        return error(pos, "carriage return without a line feed");
    }
    // The first line break outside a string sets the newline style kept in the model; later ones
    // of the other style do not change it.
    if (!seen_newline) {
        seen_newline = true;
        m.newline.assign(d + pos, len);
    }
    pos += len;
    return true;
}

// Starts on the # and stops in front of the line break, which is left for the caller to consume.
// The end of the text also ends a comment.
bool Parser::comment() {
    ++pos;
    while (pos < end) {
        const auto c = static_cast<unsigned char>(d[pos]);
        if (c == '\n') return true;
        if (c == '\r') {
            if (pos + 1 < end && d[pos + 1] == '\n') return true;
            return error(pos, "carriage return without a line feed");
        }
        if (is_forbidden_control(c)) return error(pos, fmt::format("{} in a comment", describe(d[pos])));
        ++pos;
    }
    return true;
}

bool Parser::line_end() {
    skip_ws();
    if (pos < end && d[pos] == '#' && !comment()) return false;
    // The last line of a text needs no line break.
    if (pos >= end) return true;
    if (!at_newline())
        return error(pos, fmt::format("expected the end of the line, found {}", describe(d[pos])));
    return newline();
}

// Arrays may span lines and hold comments between elements. Success only means that nothing
// invalid was met: the text may have ended, so callers test pos before they read on.
bool Parser::skip_array_space() {
    while (pos < end) {
        const char c = d[pos];
        if (is_ws(c)) {
            ++pos;
        } else if (c == '\n' || c == '\r') {
            if (!newline()) return false;
        } else if (c == '#') {
            if (!comment()) return false;
        } else {
            break;
        }
    }
    return true;
}

// Checks an escape and steps over it without decoding it; the text stays as written. pos is on the
// backslash.
bool Parser::escape() {
    const std::size_t at = pos;
    if (pos + 1 >= end) return error(at, "unterminated string");
    const char e = d[pos + 1];
    switch (e) {
        case 'b':
        case 't':
        case 'n':
        case 'f':
        case 'r':
        case '"':
        case '\\':
            pos += 2;
            return true;
        case 'u':
        case 'U': {
            const std::size_t n = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t p = pos + 2 + i;
                // Past the end a NUL stands in for the digit and takes the error branch, so a
                // truncated escape is reported without reading out of bounds.
                const char h = p < end ? d[p] : '\0';
                std::uint32_t v;
                if (h >= '0' && h <= '9') {
                    v = static_cast<std::uint32_t>(h - '0');
                } else if (h >= 'a' && h <= 'f') {
                    v = static_cast<std::uint32_t>(h - 'a' + 10);
                } else if (h >= 'A' && h <= 'F') {
                    v = static_cast<std::uint32_t>(h - 'A' + 10);
                } else {
                    return error(at, fmt::format("escape \\{} needs {} hexadecimal digits", e, n));
                }
                // Each digit shifts the earlier ones up by four bits: 00E9 gives 0, 0, 0xE, 0xE9.
                // Eight digits fill the 32 bits exactly.
                cp = (cp << 4) | v;
            }
            // Surrogates are refused even in pairs, so a character above U+FFFF has to be written
            // with the eight-digit form.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return error(at, "escape does not name a Unicode scalar value");
            }
            pos += 2 + n;
            return true;
        }
        default:
            if (static_cast<unsigned char>(e) >= 0x21 && static_cast<unsigned char>(e) < 0x7F) {
                return error(at, fmt::format("invalid escape sequence \\{}", e));
            }
            return error(at, "invalid escape sequence");
    }
}

bool Parser::basic_string() {
    const std::size_t open = pos;
    ++pos;
    while (true) {
        // The error points at the opening quote, as the end of the text says little about which
        // string was left open.
        if (pos >= end) return error(open, "unterminated string");
        const auto c = static_cast<unsigned char>(d[pos]);
        if (c == '"') {
            ++pos;
            return true;
        }
        // The escape is taken as a unit; otherwise the quote in \" would close the string.
        if (c == '\\') {
            if (!escape()) return false;
            continue;
        }
        if (c == '\n' || c == '\r')
            return error(pos, "unterminated string: a basic string ends at the end of the line");
        if (is_forbidden_control(c))
            return error(pos, fmt::format("{} in a string; write it as an escape", describe(d[pos])));
        ++pos;
    }
}

// A backslash has no special meaning here, so 'C:\' is a complete string.
bool Parser::literal_string() {
    const std::size_t open = pos;
    ++pos;
    while (true) {
        if (pos >= end) return error(open, "unterminated string");
        const auto c = static_cast<unsigned char>(d[pos]);
        if (c == '\'') {
            ++pos;
            return true;
        }
        if (c == '\n' || c == '\r')
            return error(pos, "unterminated string: a literal string ends at the end of the line");
        if (is_forbidden_control(c))
            return error(pos, fmt::format("{} in a literal string", describe(d[pos])));
        ++pos;
    }
}

// The caller has already seen the three opening quotes. The quote character also decides whether
// backslashes are escapes.
bool Parser::multi_line_string(char quote) {
    const std::size_t open = pos;
    pos += 3;
    while (true) {
        if (pos >= end) return error(open, "unterminated multi-line string");
        const auto c = static_cast<unsigned char>(d[pos]);
        if (c == static_cast<unsigned char>(quote)) {
            std::size_t run = 0;
            while (pos + run < end && d[pos + run] == quote) ++run;
            if (run >= 3) {
                // Up to two quotes may end the content just before the delimiter.
                if (run > 5) return error(pos + 5, "too many quotes at the end of a multi-line string");
                // The last three quotes of the run are the delimiter: in a run of five, the first
                // two are content.
                pos += run;
                return true;
            }
            // One or two quotes on their own are content.
            pos += run;
            continue;
        }
        if (c == '\\' && quote == '"') {
            const char next = pos + 1 < end ? d[pos + 1] : '\0';
            if (is_ws(next) || next == '\n' || next == '\r') {
                std::size_t p = pos + 1;
                while (p < end && is_ws(d[p])) ++p;
                if (p < end && (d[p] == '\n' || (d[p] == '\r' && p + 1 < end && d[p + 1] == '\n'))) {
                    // White space between the backslash and the line break is accepted. The cursor
                    // stops on the line break, and the next round steps over it.
                    pos = p;
                    continue;
                }
                return error(pos, "a line-ending backslash must be the last thing on its line");
            }
            if (!escape()) return false;
            continue;
        }
        // Line breaks in a string are content. They bypass newline(), so they have no say in the
        // newline style of the document.
        if (c == '\n') {
            ++pos;
            continue;
        }
        if (c == '\r') {
            if (pos + 1 < end && d[pos + 1] == '\n') {
                pos += 2;
                continue;
            }
            return error(pos, "carriage return without a line feed");
        }
        if (is_forbidden_control(c)) return error(pos, fmt::format("{} in a string", describe(d[pos])));
        ++pos;
    }
}

bool Parser::key() {
    key_count = 0;
    while (true) {
        if (key_count == keys.size()) {
            keys.emplace_back();
            key_pos.emplace_back();
        }
        // Stored before the end check and ahead of any quote, so later messages can point at the
        // exact segment.
        key_pos[key_count] = pos;
        if (pos >= end) return error(pos, "expected a key");
        const char c = d[pos];
        if (is_bare_key_char(c)) {
            const std::size_t b = pos;
            while (pos < end && is_bare_key_char(d[pos])) ++pos;
            keys[key_count].assign(d + b, pos - b);
        } else if (c == '"' || c == '\'') {
            // Two quotes alone are a valid empty key; a third one in a row would open a multi-line
            // string.
            if (pos + 2 < end && d[pos + 1] == c && d[pos + 2] == c)
                return error(pos, "a key cannot be a multi-line string");
            const std::size_t b = pos;
            if (!(c == '"' ? basic_string() : literal_string())) return false;
            // Segments are kept decoded, so a quoted and a bare spelling of the same key are found
            // to be duplicates.
            keys[key_count] = decode_key(std::string_view(d + b, pos - b));
        } else {
            return error(pos, fmt::format("expected a key, found {}", describe(c)));
        }
        ++key_count;
        // White space is allowed around the dots, so a . b has two segments. After the last
        // segment this also brings the caller to the = or ].
        skip_ws();
        if (pos < end && d[pos] == '.') {
            ++pos;
            skip_ws();
            continue;
        }
        return true;
    }
}

// Comment and blank lines at the end of a section's body. A comment block
// belongs to what follows it: from the first blank line after the last
// key-value on, everything moves to the next header (all of it when there is
// no blank line), so a comment between two entries survives edits of the
// entry above it. Only lines that follow the last key-value with no blank line
// between stay with the section. At the end of the document the lines from
// the first blank one on leave the section for the document's trailer.
Span Parser::take_trailing(Id sec, bool at_eof) {
    std::vector<BodyItem>& body = m.sections[sec].body;
    std::size_t first = body.size();
    while (first > 0 && body[first - 1].kv == kNone) --first;
    // The section ends in a key-value or is empty, so there is nothing to hand over.
    if (first == body.size()) return {};
    std::size_t cut = first;
    while (cut < body.size() && !is_blank(m.view(body[cut].trivia))) ++cut;
    // Example: after k = 1 come a comment, a blank line and a second comment. The cut falls on the
    // blank line, so the first comment stays and the rest moves. Without the blank line both would
    // move to a following header, but stay in the section at the end of the text.
    if (cut == body.size()) cut = at_eof ? body.size() : first;
    if (cut == body.size()) return {};
    // The removed lines directly follow one another in the text, so one span from the first to the
    // last covers them all.
    const Span from = body[cut].trivia;
    const Span to = body.back().trivia;
    body.resize(cut);
    return Span{from.off, to.off + to.len - from.off};
}

bool Parser::header(std::size_t line_start) {
    const std::size_t open = pos;
    ++pos;
    // The two brackets must touch: with a space between them, the second is refused as the start
    // of a key.
    const bool is_array = pos < end && d[pos] == '[';
    if (is_array) ++pos;
    skip_ws();
    if (!key()) return false;
    if (pos >= end || d[pos] != ']') {
        return error(pos, is_array ? "expected ']]' to close the table array header"
                                   : "expected ']' to close the table header");
    }
    ++pos;
    if (is_array) {
        if (pos >= end || d[pos] != ']') return error(pos, "expected ']]' to close the table array header");
        ++pos;
    }
    // The line is read to its end before the model is changed, so a syntax error leaves no table
    // behind, and pos is where the header's span has to end.
    if (!line_end()) return false;

    Id t = m.root;
    for (std::size_t i = 0; i + 1 < key_count; ++i) {
        const Entry* e = m.find(t, keys[i]);
        if (e == nullptr) {
            // In [a.b.c] the tables a and b may not exist yet. They are made implicit, which lets
            // a later [a] still define one of them.
            t = m.new_table(TableKind::implicit, t, keys[i]);
            if (!check_depth(t, open)) return false;
        } else if (e->kind == EntryKind::table) {
            t = e->id;
        } else if (e->kind == EntryKind::array_of_tables) {
            // A path through an array of tables means its latest element: after two [[a]] headers,
            // [a.b] belongs to the second. The array is never empty, because it is created
            // together with its first element.
            t = m.arrays[e->id].elements.back();
        } else {
            const bool is_inline = m.values[m.kvs[e->id].value].kind == ValueKind::inline_table;
            return error(open, fmt::format("`{}` {}", key_path(i + 1),
                                           is_inline ? "is an inline table and cannot be extended"
                                                     : "is already defined as a value"));
        }
    }
    std::string& last = keys[key_count - 1];
    const Entry* e = m.find(t, last);
    Id table;
    if (e == nullptr) {
        if (is_array) {
            const Id a = static_cast<Id>(m.arrays.size());
            ArrayOfTables& aot = m.arrays.emplace_back();
            aot.key = last;
            aot.parent = t;
            // Entered by hand, because new_table makes no entry for an array element.
            m.add_entry(t, last, EntryKind::array_of_tables, a);
            table = m.new_table(TableKind::array_element, t, last);
            m.tables[table].aot = a;
            m.arrays[a].elements.push_back(table);
        } else {
            table = m.new_table(TableKind::header, t, last);
        }
    } else if (is_array && e->kind == EntryKind::array_of_tables) {
        // The id is copied out first, since the entry pointer should not be relied on once
        // new_table has grown the model.
        const Id a = e->id;
        table = m.new_table(TableKind::array_element, t, last);
        m.tables[table].aot = a;
        m.arrays[a].elements.push_back(table);
    } else if (!is_array && e->kind == EntryKind::table && m.tables[e->id].kind == TableKind::implicit) {
        // The table was so far known only from a longer header, as when [a.b] comes before [a].
        // Turning it into a header table makes a second [a] an error.
        table = e->id;
        m.tables[table].kind = TableKind::header;
    } else {
        std::string what;
        if (e->kind == EntryKind::value) {
            what = "is already defined as a value";
        } else if (e->kind == EntryKind::array_of_tables) {
            what = "is already defined as an array of tables";
        } else if (is_array) {
            what = "is already defined as a table";
        } else if (m.tables[e->id].kind == TableKind::dotted) {
            what = "is already defined by dotted keys";
        } else {
            what = "is defined twice";
        }
        return error(open, fmt::format("table `{}` {}", key_path(key_count), what));
    }

    if (!check_depth(table, open)) return false;
    // Taken from the previous section, before section is switched: the comments above this header
    // become its prefix and leave the body they were first collected in.
    const Span prefix = take_trailing(section, false);
    const Id sec = m.new_section(prefix, span(line_start, pos), table);
    m.order.push_back(sec);
    m.tables[table].section = sec;
    section = sec;
    return true;
}

// Walks the dotted part of a key from base, creating the tables it names.
bool Parser::resolve_dotted(Id base, Id host, bool host_inline, Id& out) {
    // For a.b.c the loop walks a and b, and c is only checked to be unused. A plain key skips the
    // loop, and out is base itself.
    Id t = base;
    for (std::size_t i = 0; i + 1 < key_count; ++i) {
        const Entry* e = m.find(t, keys[i]);
        if (e == nullptr) {
            t = m.new_table(TableKind::dotted, t, keys[i]);
            m.tables[t].host = host;
            m.tables[t].host_inline = host_inline;
            if (!check_depth(t, key_pos[i])) return false;
            continue;
        }
        if (e->kind == EntryKind::table) {
            TableNode& n = m.tables[e->id];
            if (n.kind == TableKind::implicit) {
                // Created by a [header.below.it]; dotted keys now define it, so
                // no [header] of its own may follow.
                n.kind = TableKind::dotted;
                n.host = host;
                n.host_inline = host_inline;
            }
            // Only tables made by dotted keys may be extended this way. A table with its own
            // header, an array of tables or a value falls through to the error.
            if (n.kind == TableKind::dotted) {
                t = e->id;
                continue;
            }
        }
        return error(key_pos[i], fmt::format("cannot add to `{}` with a dotted key: it is already defined",
                                             key_path(i + 1)));
    }
    if (m.find(t, keys[key_count - 1]) != nullptr) {
        return error(key_pos[key_count - 1], fmt::format("duplicate key `{}`", key_path(key_count)));
    }
    out = t;
    return true;
}

bool Parser::key_value_line(std::size_t line_start) {
    if (!key()) return false;
    if (pos >= end || d[pos] != '=') {
        return error(pos, pos < end ? fmt::format("expected '=' after the key, found {}", describe(d[pos]))
                                    : std::string("expected '=' after the key"));
    }
    ++pos;
    skip_ws();
    if (pos >= end || at_newline() || d[pos] == '#') return error(pos, "expected a value after '='");
    Id table;
    // The table is settled before the value is read, so a duplicate key is reported at the key
    // even if its value is faulty as well.
    if (!resolve_dotted(m.sections[section].table, section, false, table)) return false;
    // Moved out now because an inline table in the value would overwrite keys.
    std::string last = std::move(keys[key_count - 1]);
    const std::size_t value_start = pos;
    owner_depth = m.tables[table].depth;
    const Id v = value(1);
    if (v == kNone) return false;
    const std::size_t tail_start = pos;
    if (!line_end()) return false;
    // The id is taken only after the value has been read: inline tables inside it append
    // key-values of their own.
    const Id kv = static_cast<Id>(m.kvs.size());
    KeyValue& k = m.kvs.emplace_back();
    // Together with the raw value, lead and tail cover the whole line. In id = 7 # x the lead is
    // everything up to the 7, and the tail starts at the space after it and includes the line
    // break.
    k.lead = span(line_start, value_start);
    k.value = v;
    k.tail = span(tail_start, pos);
    k.table = table;
    k.host = section;
    m.add_entry(table, std::move(last), EntryKind::value, kv);
    // The body records the order of the lines in the section, while the entry may sit in a
    // sub-table named by dotted keys.
    m.sections[section].body.push_back(BodyItem{{}, kv});
    return true;
}

bool Parser::document() {
    // A byte order mark is kept in the model and skipped, so that it is not taken for the start of
    // a key.
    if (end >= 3 && d[0] == '\xEF' && d[1] == '\xBB' && d[2] == '\xBF') {
        m.bom = span(0, 3);
        pos = 3;
    }
    m.root = m.new_table(TableKind::root, kNone, {});
    // The root gets a section without a header, which receives the lines before the first [table].
    section = m.new_section({}, {}, m.root);
    m.tables[m.root].section = section;
    m.order.push_back(section);

    while (pos < end) {
        const std::size_t line_start = pos;
        skip_ws();
        if (pos >= end) {
            // White space after the last line break is recorded too, or it would be lost from the
            // text.
            m.sections[section].body.push_back(BodyItem{span(line_start, pos), kNone});
            break;
        }
        const char c = d[pos];
        if (c == '\n' || c == '\r' || c == '#') {
            if (c == '#' && !comment()) return false;
            // A comment that ends the text has no line break to consume.
            if (pos < end && !newline()) return false;
            m.sections[section].body.push_back(BodyItem{span(line_start, pos), kNone});
        } else if (c == '[') {
            if (!header(line_start)) return false;
        } else if (is_bare_key_char(c) || c == '"' || c == '\'') {
            if (!key_value_line(line_start)) return false;
        } else {
            return error(pos,
                         fmt::format("expected a key, a [table] header or a comment, found {}", describe(c)));
        }
    }
    m.trailer = take_trailing(section, true);
    return true;
}

// The caller must make sure that a character is left. The depth limit bounds the recursion through
// array() and inline_table(), and with it the use of the stack.
Id Parser::value(std::size_t depth) {
    if (depth > kMaxNesting) return error_id(pos, "values are nested too deeply");
    const char c = d[pos];
    switch (c) {
        case '"':
        case '\'':
            return string_value();
        case '[':
            return array(depth);
        case '{':
            return inline_table(depth);
        case 't':
            return keyword("true", ValueKind::boolean);
        case 'f':
            return keyword("false", ValueKind::boolean);
        // Only the unsigned spellings arrive here; +inf and -nan start with a sign and go to
        // bare_scalar().
        case 'i':
            return keyword("inf", ValueKind::float_);
        case 'n':
            return keyword("nan", ValueKind::float_);
        default:
            if (c == '+' || c == '-' || is_digit(c)) return bare_scalar();
            return error_id(pos, fmt::format("expected a value, found {}", describe(c)));
    }
}

Id Parser::string_value() {
    const std::size_t b = pos;
    const char q = d[pos];
    // Two quotes followed by anything else are an empty string; a third quote opens the multi-line
    // form.
    const bool multi = pos + 2 < end && d[pos + 1] == q && d[pos + 2] == q;
    bool ok;
    ValueKind kind;
    if (multi) {
        ok = multi_line_string(q);
        kind = q == '"' ? ValueKind::multi_line_basic_string : ValueKind::multi_line_literal_string;
    } else {
        ok = q == '"' ? basic_string() : literal_string();
        kind = q == '"' ? ValueKind::basic_string : ValueKind::literal_string;
    }
    if (!ok) return kNone;
    // The raw span includes the quotes, and the content is not decoded here.
    return new_value(kind, span(b, pos));
}

Id Parser::keyword(std::string_view word, ValueKind kind) {
    const std::size_t b = pos;
    // The length is cut to what is left, so a word broken off by the end of the text is a mismatch
    // and not a read past the end.
    if (std::string_view(d + pos, std::min(end - pos, word.size())) != word) {
        return error_id(pos, "expected a value (booleans are true and false, in lower case)");
    }
    pos += word.size();
    // Refuses words such as trueish as a whole, pointing at their start.
    if (pos < end && is_token_char(d[pos])) return error_id(b, "expected a value");
    return new_value(kind, span(b, pos));
}

Id Parser::bare_scalar() {
    const std::size_t b = pos;
    while (pos < end && is_token_char(d[pos])) ++pos;
    // A date and a time may be separated by a space.
    if (pos - b == 10 && d[b + 4] == '-' && d[b + 7] == '-' && pos + 1 < end && d[pos] == ' ' &&
        is_digit(d[pos + 1])) {
        // Only a token shaped like 1979-05-27 and followed by a space and a digit gets here. In
        // 1979-05-27 # note the token ends with the date.
        ++pos;
        while (pos < end && is_token_char(d[pos])) ++pos;
    }
    if (pos - b > kMaxTokenLength)
        return error_id(b, fmt::format("value is longer than {} characters", kMaxTokenLength));
    Scalar scalar;
    std::string message;
    // Used to validate the token and learn its kind; the converted value is dropped, as the node
    // keeps the raw text.
    if (!read_scalar(std::string_view(d + b, pos - b), scalar, message))
        return error_id(b, std::move(message));
    return new_value(scalar.kind, span(b, pos));
}

Id Parser::array(std::size_t depth) {
    const std::size_t open = pos;
    ++pos;
    const Id id = new_value(ValueKind::array, {});
    // Collected locally, because reading an element can add containers to the model and a
    // reference into it might not survive that.
    std::vector<ArrayElem> elems;
    Span close;
    while (true) {
        const std::size_t pre = pos;
        if (!skip_array_space()) return kNone;
        if (pos >= end) return error_id(open, "unterminated array");
        if (d[pos] == ']') {
            // Reached for an empty array or after a trailing comma. What stands before the ]
            // belongs to no element, so it is kept as close.
            close = span(pre, pos);
            ++pos;
            break;
        }
        // Catches a leading comma and two commas in a row.
        if (d[pos] == ',') return error_id(pos, "expected a value before ','");
        ArrayElem el;
        el.pre = span(pre, pos);
        el.value = value(depth + 1);
        if (el.value == kNone) return kNone;
        const std::size_t post = pos;
        if (!skip_array_space()) return kNone;
        if (pos >= end) return error_id(open, "unterminated array");
        // White space and comments between the value and the following comma or bracket. In [1, 2
        // ] the second element has one space before it and one after it, and close stays empty.
        el.post = span(post, pos);
        if (d[pos] == ',') {
            el.comma = true;
            ++pos;
            elems.push_back(el);
            continue;
        }
        if (d[pos] == ']') {
            ++pos;
            elems.push_back(el);
            break;
        }
        return error_id(
            pos, fmt::format("expected ',' or ']' after an array element, found {}", describe(d[pos])));
    }
    m.box(id).elems = std::move(elems);
    m.box(id).close = close;
    m.values[id].raw = span(open, pos);
    return id;
}

Id Parser::inline_table(std::size_t depth) {
    const std::size_t open = pos;
    ++pos;
    const Id id = new_value(ValueKind::inline_table, {});
    // Created without a parent, since it hangs on a value and not on an entry. The link back is
    // inline_value, which Model::touch follows.
    const Id table = m.new_table(TableKind::inline_, kNone, {});
    // The cap keeps the narrowing within range, yet still leaves a too deep table one above the
    // limit, so the check below refuses it.
    m.tables[table].depth = static_cast<std::uint16_t>(std::min(owner_depth + 1, kMaxTableDepth + 1));
    if (!check_depth(table, open)) return kNone;
    m.tables[table].inline_value = id;
    m.box(id).table = table;
    std::vector<Id> members;
    // Start of the current member's lead: just after the opening brace, later just after the
    // comma.
    std::size_t lead = pos;
    skip_ws();
    if (pos < end && d[pos] == '}') {
        // Only an empty table has its inner white space stored as close; otherwise it goes into
        // the tail of the last member.
        m.box(id).close = span(lead, pos);
        ++pos;
        m.values[id].raw = span(open, pos);
        return id;
    }
    while (true) {
        if (pos >= end) return error_id(open, "unterminated inline table");
        if (at_newline()) return error_id(pos, "an inline table must be on one line");
        if (!key()) return kNone;
        if (pos >= end || d[pos] != '=') return error_id(pos, "expected '=' after the key");
        ++pos;
        skip_ws();
        if (pos >= end || at_newline() || d[pos] == '#' || d[pos] == ',' || d[pos] == '}') {
            return error_id(pos, "expected a value after '='");
        }
        Id target;
        // The host is the inline table's value and not a section; the true flag tells the two
        // kinds of id apart.
        if (!resolve_dotted(table, id, true, target)) return kNone;
        std::string last = std::move(keys[key_count - 1]);
        const std::size_t value_start = pos;
        // Saved and put back, so that the next member, or the next element of an enclosing array,
        // is measured from its own table and not from the one just left.
        const std::size_t outer_depth = owner_depth;
        owner_depth = m.tables[target].depth;
        const Id v = value(depth + 1);
        owner_depth = outer_depth;
        if (v == kNone) return kNone;
        const std::size_t tail = pos;
        skip_ws();
        const Id kv = static_cast<Id>(m.kvs.size());
        KeyValue& k = m.kvs.emplace_back();
        k.lead = span(lead, value_start);
        k.value = v;
        k.tail = span(tail, pos);
        k.table = target;
        k.host = id;
        k.in_inline = true;
        m.add_entry(target, std::move(last), EntryKind::value, kv);
        // Holds the members in written order, including those whose entry went to a dotted
        // sub-table.
        members.push_back(kv);
        if (pos >= end) return error_id(open, "unterminated inline table");
        if (d[pos] == ',') {
            ++pos;
            lead = pos;
            skip_ws();
            // Unlike an array, an inline table may not end in a comma.
            if (pos < end && d[pos] == '}') return error_id(pos, "trailing comma in an inline table");
            continue;
        }
        if (d[pos] == '}') {
            ++pos;
            break;
        }
        if (at_newline()) return error_id(pos, "an inline table must be on one line");
        return error_id(pos,
                        fmt::format("expected ',' or '}}' in an inline table, found {}", describe(d[pos])));
    }
    m.box(id).members = std::move(members);
    m.values[id].raw = span(open, pos);
    return id;
}

// The range must hold exactly one value: leading white space is refused by value(), and anything
// after the value by the check at the end.
Id Parser::single_value() {
    if (pos >= end) return error_id(pos, "expected a value");
    const Id v = value(1);
    if (v == kNone) return kNone;
    if (pos != end) return error_id(pos, "unexpected text after the value");
    return v;
}

}  // namespace

bool parse_document(Model& m, Failure& fail) {
    // Done for the whole text up front, so the scanning functions can pass over bytes from 0x80 on
    // without looking at them.
    const std::size_t bad = first_invalid_utf8(m.text);
    if (bad != std::string_view::npos) {
        fail = Failure{bad, "invalid UTF-8"};
        return false;
    }
    // Sized from typical densities so that large documents are built without
    // reallocating; untouched capacity costs address space only.
    const std::size_t n = m.text.size();
    // Caps the estimate at 64 MiB of text, which means about 4.2 million value nodes; larger
    // documents grow the vectors as usual. The added 8 gives tiny texts some room.
    const std::size_t hint = std::min(n, std::size_t{64} << 20);
    m.values.reserve(hint / 16 + 8);
    m.kvs.reserve(hint / 20 + 8);
    m.containers.reserve(hint / 96 + 8);
    m.tables.reserve(hint / 128 + 8);
    m.sections.reserve(hint / 160 + 8);
    m.order.reserve(hint / 160 + 8);
    Parser parser(m, fail, 0, n);
    return parser.document();
}

// Parses a stretch of text already in the model and adds the resulting nodes to it. There is no
// UTF-8 check here, and a failure position is an offset into the whole text, not into the span.
Id parse_value_at(Model& m, Span span, Failure& fail) {
    Parser parser(m, fail, span.off, span.off + span.len);
    return parser.single_value();
}

}  // namespace corvane::toml_edit::detail
