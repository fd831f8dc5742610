/*
 * Parses JSON under a nesting limit while noting repeated object keys, and cuts the text of an
 * array into its elements. parse_json_checked first runs FastReader, which scans the text and
 * reports values, keys and containers to a CheckedBuilder; the builder grows the tree in place
 * with a stack of open containers. If the reader does not take the text, the result is reset and
 * the library's SAX parser drives a fresh builder through the same handlers. On the fast path the
 * builder can keep chosen arrays as raw text, a form json_array_elements can split.
 */
#include "core/json_keys.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/ascii.hpp"
#include "core/string_scan.hpp"
#include "core/utf8.hpp"

namespace corvane::core {

// Escapes a key for use in a JSON Pointer, where '/' parts segments and '~' starts an escape:
// "a/b~c" becomes "a~1b~0c". Working in one pass keeps the '~' of an added escape from being
// escaped again.
std::string json_pointer_segment(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

namespace {

// Four hex digits after "\u"; -1 when they are not.
long read_hex4(const char*& at, const char* end) {
    if (end - at < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = core::hex_digit_value(at[i]);
        if (d < 0) return -1;
        // For "00e9" v goes 0, 0, 14 and then 14 * 16 + 9 = 233.
        v = v * 16 + d;
    }
    // The cursor moves only once all four digits are good.
    at += 4;
    return v;
}

// `at` stands just behind the backslash and, on success, ends behind the whole escape.
bool read_escape(const char*& at, const char* end, std::string& text) {
    if (at == end) return false;
    switch (*at++) {
        case '"':
            text += '"';
            return true;
        case '\\':
            text += '\\';
            return true;
        case '/':
            text += '/';
            return true;
        case 'b':
            text += '\b';
            return true;
        case 'f':
            text += '\f';
            return true;
        case 'n':
            text += '\n';
            return true;
        case 'r':
            text += '\r';
            return true;
        case 't':
            text += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
    }
    const long high = read_hex4(at, end);
    // Refuses bad digits (-1) and a low surrogate that has no high one before it.
    if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF)) return false;
    // Outside the high surrogates, one unit is a whole character.
    if (high < 0xD800 || high > 0xDBFF) {
        append_utf8(text, static_cast<char32_t>(high));
        return true;
    }
    if (end - at < 2 || at[0] != '\\' || at[1] != 'u') return false;
    at += 2;
    const long low = read_hex4(at, end);
    // A failed read gives -1, which is below the range and refused here too.
    if (low < 0xDC00 || low > 0xDFFF) return false;
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    append_utf8(
        text, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00));
    return true;
}

}  // namespace

// `at` must stand on the opening quote, which is skipped unchecked. On success it ends behind the
// closing quote and `text` holds the decoded content; on failure both are left partway.
bool read_json_string(const char*& at, const char* end, std::string& text) {
    ++at;
    text.clear();
    for (;;) {
        const char* run = at;
        // Copies plain bytes in one go. The loop relies on the run stopping only at the end, a
        // quote, a backslash, a control byte or a byte above ASCII; at any other byte it would
        // make no progress.
        at = plain_string_run_end(at, end, '"', true);
        text.append(run, at);
        if (at == end) return false;
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"') {
            ++at;
            return true;
        }
        // JSON allows control characters in a string only as escapes.
        if (c < 0x20) return false;
        if (c == '\\') {
            ++at;
            if (!read_escape(at, end, text)) return false;
            continue;
        }
        // A run of bytes above ASCII ends where a sequence does, so it must
        // be whole UTF-8 sequences.
        const char* wide = at;
        while (at < end && static_cast<unsigned char>(*at) >= 0x80) ++at;
        const std::string_view bytes(wide, static_cast<std::size_t>(at - wide));
        if (utf8_valid_up_to(bytes) != bytes.size()) return false;
        text.append(bytes);
    }
}

namespace {

// nlohmann's SAX interface, building the value as its own DOM parser does.
class CheckedBuilder {
public:
    using number_integer_t = JsonInput::number_integer_t;
    using number_unsigned_t = JsonInput::number_unsigned_t;
    using number_float_t = JsonInput::number_float_t;
    using string_t = JsonInput::string_t;
    using binary_t = JsonInput::binary_t;

    // Leaves m_keep_in empty, so keeps_next_array() stays false and arrays are built in full.
    CheckedBuilder(CheckedJson& out, std::size_t max_depth) : m_out(out), m_max_depth(max_depth) {}
    // Keeps as text the arrays in the object the root holds under `keep_in`;
    // only the fast reader, which passes offsets into `text`, calls for that.
    CheckedBuilder(CheckedJson& out, std::size_t max_depth, std::string_view text, std::string_view keep_in)
        : m_out(out), m_max_depth(max_depth), m_text(text), m_keep_in(keep_in) {}

    // The value and opening handlers return false only at the depth limit, and that stops either
    // reader.
    bool null() { return place(nullptr); }
    bool boolean(bool v) { return place(v); }
    bool number_integer(number_integer_t v) { return place(v); }
    bool number_unsigned(number_unsigned_t v) { return place(v); }
    bool number_float(number_float_t v, const string_t&) { return place(v); }
    bool string(string_t& v) { return place(std::move(v)); }
    bool binary(binary_t& v) { return place(JsonInput::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(JsonInput::value_t::object); }
    bool start_array(std::size_t) { return open(JsonInput::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The fast reader's '[' at `offset`, and the end of a ']' before `end`.
    bool open_array_at(std::size_t offset) {
        // Starts keeping an array: no node or frame is made, only the offset of its '[' is stored.
        // Until it closes, what lies inside counts towards the depth but is not built.
        if (m_skipped == 0 && keeps_next_array()) {
            if (m_frames.size() >= m_max_depth) return too_deep();
            m_kept_from = offset;
            m_skipped = 1;
            return true;
        }
        return start_array(kUnknownSize);
    }
    void close_array_at(std::size_t end) {
        // A count of 1 means the kept array itself closes, not one nested in it. Its place gets an
        // empty binary value whose subtype is the index into array_texts; JSON text cannot yield a
        // binary value, so the marker is unambiguous.
        if (m_skipped == 1) {
            *slot() = JsonInput::binary({}, m_out.array_texts.size());
            // Added after the marker is set, because size() above must still be this text's index.
            m_out.array_texts.emplace_back(m_text.substr(m_kept_from, end - m_kept_from));
        }
        end_array();
    }

    bool key(string_t& name) {
        // With max_depth 1, an empty object passes but {"a": 1} is refused at its key, since the
        // value would lie one level too deep.
        if (depth() >= m_max_depth) return too_deep();
        // Keys inside a kept array are not stored, so repeats among them are not noted.
        if (m_skipped) return true;
        Frame& frame = m_frames.back();
        auto& members = frame.value->get_ref<JsonInput::object_t&>();
        // A repeated key finds the existing member, and its next value overwrites the old one:
        // {"a": 1, "a": 2} ends with 2 and notes "/a".
        auto [at, added] = members.try_emplace(std::move(name));
        if (!added) {
            m_out.repeated.push_back(pointer_to(at->first));
            if (!m_out.first_repeated) m_out.first_repeated = at->first;
        }
        frame.member = &*at;
        return true;
    }

    // Called by the library's parser only; its message is kept for the caller.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        m_out.error = e.what();
        return false;
    }

private:
    struct Frame {
        // Stays valid while the frame is open: an array gains no element until its open child is
        // closed, and map nodes do not move.
        JsonInput* value;
        // The member being read, in an object.
        std::pair<const std::string, JsonInput>* member = nullptr;
    };

    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    bool too_deep() {
        m_out.too_deep = true;
        return false;
    }

    // Containers open, those inside a kept array included.
    std::size_t depth() const { return m_frames.size() + m_skipped; }

    // An array about to open is a member of the root's `m_keep_in` object.
    bool keeps_next_array() const {
        // Two open frames mean the root and one object in it. With m_keep_in "a", the array in
        // {"a": {"b": [1]}} is kept, while those in {"a": [1]} and {"a": {"b": {"c": [1]}}} are
        // built.
        return !m_keep_in.empty() && m_frames.size() == 2 && m_frames[0].value->is_object() &&
               m_frames[0].member->first == m_keep_in && m_frames[1].value->is_object();
    }

    // Where a new value goes: the root, an array's end, or the member just named.
    JsonInput* slot() {
        if (m_frames.empty()) return &m_out.value;
        Frame& frame = m_frames.back();
        if (frame.value->is_array()) {
            auto& elements = frame.value->get_ref<JsonInput::array_t&>();
            // Each call appends an element, so slot() may be called just once per value and only
            // after the depth check.
            return &elements.emplace_back();
        }
        return &frame.member->second;
    }

    template <class V>
    bool place(V&& v) {
        if (depth() >= m_max_depth) return too_deep();
        if (m_skipped) return true;
        *slot() = JsonInput(std::forward<V>(v));
        return true;
    }

    bool open(JsonInput::value_t type) {
        if (depth() >= m_max_depth) return too_deep();
        // Inside a kept array a container is only counted, so that close() can pair it.
        if (m_skipped) {
            ++m_skipped;
            return true;
        }
        JsonInput* at = slot();
        *at = JsonInput(type);
        m_frames.push_back({at});
        return true;
    }

    bool close() {
        if (m_skipped)
            --m_skipped;
        else
            m_frames.pop_back();
        return true;
    }

    std::string pointer_to(const std::string& key) const {
        std::string out;
        // Stops before the last frame, which is the object holding the repeated key and is covered
        // by the final segment.
        for (std::size_t i = 0; i + 1 < m_frames.size(); ++i) {
            const Frame& frame = m_frames[i];
            out += '/';
            // The element being read is the last one so far, hence size() - 1: a key repeated in
            // the second object of a root array gives "/1/a".
            if (frame.value->is_array())
                out += std::to_string(frame.value->size() - 1);
            else
                out += json_pointer_segment(frame.member->first);
        }
        return out + "/" + json_pointer_segment(key);
    }

    CheckedJson& m_out;
    std::size_t m_max_depth;
    std::vector<Frame> m_frames;
    std::string_view m_text;
    std::string_view m_keep_in;
    // Containers open within a kept array, the array itself included.
    std::size_t m_skipped = 0;
    std::size_t m_kept_from = 0;
};

// The grammar of JSON read straight into the builder, several times faster
// than the library's lexer on the megabyte lines an import sends. What it does
// not take (a syntax error, a number out of range) is read again by the
// library's parser, whose value and message are the reference.
class FastReader {
public:
    // `refused` is the builder's stop at the depth limit and is final; `not_taken` sends the text
    // to the library's parser.
    enum class Outcome { done, refused, not_taken };

    FastReader(std::string_view text, CheckedBuilder& out)
        : m_begin(text.data()), m_at(text.data()), m_end(text.data() + text.size()), m_out(out) {}

    // A loop with its own stack of brackets instead of recursion, so deep nesting does not use up
    // the call stack. `next` says what the grammar allows at the cursor.
    Outcome run() {
        enum class Next { value, member, after_value };
        std::vector<char> open;  // '{' or '[' for each container being read
        Next next = Next::value;
        for (;;) {
            skip_space();
            switch (next) {
                case Next::value: {
                    if (m_at == m_end) return Outcome::not_taken;
                    const char c = *m_at;
                    if (c == '{' || c == '[') {
                        const bool object = c == '{';
                        // Reported before the bracket is passed, so that offset() is the position
                        // of the '['.
                        if (!(object ? m_out.start_object(kUnknownSize) : m_out.open_array_at(offset())))
                            return Outcome::refused;
                        ++m_at;
                        skip_space();
                        // Empty containers are closed here, and only here may a closing bracket
                        // follow an opening one. After a comma a value or member is required, so
                        // "[1,]" is not taken.
                        if (m_at < m_end && *m_at == (object ? '}' : ']')) {
                            ++m_at;
                            object ? (void)m_out.end_object() : m_out.close_array_at(offset());
                            next = Next::after_value;
                        } else {
                            open.push_back(c);
                            next = object ? Next::member : Next::value;
                        }
                        continue;
                    }
                    const Outcome scalar = read_scalar();
                    if (scalar != Outcome::done) return scalar;
                    next = Next::after_value;
                    continue;
                }
                case Next::member: {
                    if (m_at == m_end || *m_at != '"' || !read_string()) return Outcome::not_taken;
                    if (!m_out.key(m_text)) return Outcome::refused;
                    skip_space();
                    if (m_at == m_end || *m_at != ':') return Outcome::not_taken;
                    ++m_at;
                    next = Next::value;
                    continue;
                }
                case Next::after_value: {
                    // The root value is complete and spaces are already skipped, so anything left,
                    // as in "1 2", is not taken.
                    if (open.empty()) return m_at == m_end ? Outcome::done : Outcome::not_taken;
                    if (m_at == m_end) return Outcome::not_taken;
                    const bool object = open.back() == '{';
                    if (*m_at == ',') {
                        ++m_at;
                        next = object ? Next::member : Next::value;
                    } else if (*m_at == (object ? '}' : ']')) {
                        // Passed before the builder is told, because close_array_at() wants the
                        // offset behind the ']'.
                        ++m_at;
                        open.pop_back();
                        object ? (void)m_out.end_object() : m_out.close_array_at(offset());
                    } else {
                        return Outcome::not_taken;
                    }
                    continue;
                }
            }
        }
    }

private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    std::size_t offset() const { return static_cast<std::size_t>(m_at - m_begin); }

    void skip_space() {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) ++m_at;
    }

    bool literal(std::string_view word) {
        // The length is compared first so that nothing is read beyond the end. Letters behind the
        // word, as in "truex", are caught by the after_value step.
        if (static_cast<std::size_t>(m_end - m_at) < word.size() ||
            std::string_view(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // Needs at least one byte at the cursor, which run() has checked.
    Outcome read_scalar() {
        bool taken = true;
        switch (*m_at) {
            case '"':
                if (!read_string()) return Outcome::not_taken;
                taken = m_out.string(m_text);
                break;
            case 't':
                if (!literal("true")) return Outcome::not_taken;
                taken = m_out.boolean(true);
                break;
            case 'f':
                if (!literal("false")) return Outcome::not_taken;
                taken = m_out.boolean(false);
                break;
            case 'n':
                if (!literal("null")) return Outcome::not_taken;
                taken = m_out.null();
                break;
            default:
                return read_number();
        }
        return taken ? Outcome::done : Outcome::refused;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    void skip_digits() {
        while (m_at < m_end && digit(*m_at)) ++m_at;
    }

    Outcome read_number() {
        const char* start = m_at;
        if (*m_at == '-') ++m_at;
        if (m_at == m_end || !digit(*m_at)) return Outcome::not_taken;
        // A leading zero ends the integer part: "01" leaves the 1 behind, and the after_value step
        // does not take it.
        if (*m_at++ != '0') skip_digits();
        bool integer = true;
        if (m_at < m_end && *m_at == '.') {
            ++m_at;
            if (m_at == m_end || !digit(*m_at)) return Outcome::not_taken;
            skip_digits();
            integer = false;
        }
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at < m_end && (*m_at == '+' || *m_at == '-')) ++m_at;
            if (m_at == m_end || !digit(*m_at)) return Outcome::not_taken;
            skip_digits();
            integer = false;
        }
        bool taken = true;
        // Negative integers are read as signed and the rest as unsigned, so 18446744073709551615
        // stays exact while one more falls through to the double.
        if (integer && *start == '-') {
            std::int64_t v = 0;
            if (const auto r = std::from_chars(start, m_at, v); r.ec == std::errc() && r.ptr == m_at)
                return m_out.number_integer(v) ? Outcome::done : Outcome::refused;
        } else if (integer) {
            std::uint64_t v = 0;
            if (const auto r = std::from_chars(start, m_at, v); r.ec == std::errc() && r.ptr == m_at)
                return m_out.number_unsigned(v) ? Outcome::done : Outcome::refused;
        }
        // An integer out of range is read as a float, as the library does.
        double v = 0;
        const auto r = std::from_chars(start, m_at, v);
        // 1e999 fits no double, so the library's parser decides on it.
        if (r.ec != std::errc() || r.ptr != m_at || !std::isfinite(v)) return Outcome::not_taken;
        static const std::string no_text;
        taken = m_out.number_float(v, no_text);
        return taken ? Outcome::done : Outcome::refused;
    }

    bool read_string() { return read_json_string(m_at, m_end, m_text); }

    const char* m_begin;
    const char* m_at;
    const char* m_end;
    CheckedBuilder& m_out;
    // Holds the string last read. The builder may move it away; read_json_string clears it before
    // filling it again.
    std::string m_text;
};

}  // namespace

// A value of type discarded marks failure, with too_deep or error telling why. An empty
// arrays_as_text_in keeps no array as text.
CheckedJson parse_json_checked(std::string_view text, std::size_t max_depth,
                               std::string_view arrays_as_text_in) {
    CheckedJson out;
    out.value = JsonInput();
    {
        CheckedBuilder builder(out, max_depth, text, arrays_as_text_in);
        switch (FastReader(text, builder).run()) {
            case FastReader::Outcome::done:
                return out;
            case FastReader::Outcome::refused:
                // Drops the half-built tree; the too_deep flag in `out` remains.
                out.value = JsonInput(JsonInput::value_t::discarded);
                return out;
            case FastReader::Outcome::not_taken:
                break;
        }
    }
    // The fast attempt may have left part of a tree, repeated keys and array texts, which would
    // otherwise mix with the second reading.
    out = CheckedJson{};
    out.value = JsonInput();
    // The handlers get no offsets from the library, so on this path arrays are built in full
    // whatever arrays_as_text_in says.
    CheckedBuilder builder(out, max_depth);
    if (!JsonInput::sax_parse(text, &builder)) out.value = JsonInput(JsonInput::value_t::discarded);
    return out;
}

// Needs the text of one well-formed array, as in array_texts; the syntax is not checked. The views
// point into array_text and live no longer than it. [1, {"a": [2, 3]} , "x,y"] gives three
// elements: the number, the whole object and the string with its quotes.
std::vector<std::string_view> json_array_elements(std::string_view array_text) {
    std::vector<std::string_view> out;
    const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    std::size_t at = array_text.find('[') + 1;
    std::size_t nested = 0;
    std::size_t start = std::string_view::npos;
    const auto element_ends = [&](std::size_t end) {
        while (end > start && space(array_text[end - 1])) --end;
        // `start` is still npos when no element has begun, so "[]" yields nothing.
        if (start != std::string_view::npos) out.push_back(array_text.substr(start, end - start));
        start = std::string_view::npos;
    };
    for (; at < array_text.size(); ++at) {
        const char c = array_text[at];
        if (space(c)) continue;
        if (start == std::string_view::npos && nested == 0 && c != ']') start = at;
        if (c == '"') {
            // To the closing quote: the first not escaped, that is with an
            // even run of backslashes before it.
            for (;;) {
                at = array_text.find('"', at + 1);
                // In "a\\" two backslashes precede the last quote, so it closes the string; in
                // "a\"b" one precedes the inner quote, so the search goes on. The opening quote
                // stops the count at the latest.
                std::size_t slashes = 0;
                while (array_text[at - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
            }
        } else if (c == '[' || c == '{') {
            ++nested;
        } else if (c == ']' || c == '}') {
            // With nothing nested open, this is the outer array's own bracket and ends the last
            // element.
            if (nested == 0) {
                element_ends(at);
                break;
            }
            // Commas at a deeper level belong to a nested value and part no elements.
            --nested;
        } else if (c == ',' && nested == 0) {
            element_ends(at);
        }
    }
    return out;
}

}  // namespace corvane::core
