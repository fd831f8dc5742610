/*
 * Reduces a command to one spelling, so that case, spacing, composed or decomposed accents and
 * abbreviated verbs make no difference when commands are compared. The public entry points that
 * take a command all run through canonical(), and differ in whether verbs after a pipe are
 * expanded and whether the arguments are lower-cased too. Pure ASCII text is handled byte by byte;
 * other text goes through ICU, and both paths must agree on what separates words.
 */
#include "policy/canonicalize.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "core/utf8.hpp"

namespace corvane::policy {

namespace {

bool is_ascii(std::string_view s) {
    // The cast matters where char is signed: the byte 0xC3 would be negative there and pass as
    // ASCII. An empty text counts as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text in NFC, as ICU holds it; as it came where ICU cannot compose it.
icu::UnicodeString nfc_of(std::string_view text) {
    // fromUTF8 puts U+FFFD in place of malformed bytes, so what comes back is well-formed even
    // where the input was not.
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(s, status);
        if (U_SUCCESS(status)) s = std::move(composed);
    }
    return s;
}

// NFC and the full lower-case mapping, through ICU.
std::string normalize_and_lower(std::string_view text) {
    icu::UnicodeString s = nfc_of(text);
    // The root locale keeps the result independent of the host's language; under Turkish rules "I"
    // would not become "i".
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Words of a text at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    // start is npos between words and otherwise holds the offset where the current word began.
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        UChar32 c;
        const std::size_t at = i;
        int32_t pos = static_cast<int32_t>(i);
        // U8_NEXT moves pos past one whole character and sets c negative on a malformed one, which
        // then counts as part of a word.
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
        i = static_cast<std::size_t>(pos);
        const bool space = c >= 0 && is_unicode_space(static_cast<char32_t>(c));
        if (space) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A text that does not end in white space still has its last word open here.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

}  // namespace

// Must accept the same ASCII characters as ascii_space, or the two paths would split words
// differently. Above ASCII the Unicode White_Space property decides: U+00A0 and U+3000 separate
// words, the zero-width space U+200B does not.
bool is_unicode_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Changes case only and does not compose, so an e followed by a combining accent stays two code
// points.
std::string lower_unicode(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// NFC only.
std::string normalize(std::string_view text) {
    const icu::UnicodeString s = nfc_of(text);
    std::string out;
    s.toUTF8String(out);
    return out;
}

// A verb lower-cased and replaced by its alias.
std::string verb(std::string_view word, const AliasMap& aliases) {
    // The lookup uses the lower-cased word, so alias keys must be in lower case to be found. The
    // alias text is returned exactly as stored.
    std::string lowered = is_ascii(word) ? lower_ascii(word) : lower_unicode(word);
    const auto alias = aliases.find(lowered);
    return alias != aliases.end() ? alias->second : lowered;
}

std::string canonical(std::string_view command, const AliasMap& aliases, const AliasMap* pipe_aliases,
                      bool lower_all) {
    const std::string_view trimmed = core::trim_unicode_space(command);
    std::string text;
    // These are views into text, which must not be modified or go out of scope while they are in
    // use.
    std::vector<std::string_view> words;
    if (is_ascii(trimmed)) {
        // Pure ASCII is already NFC and lower-cases byte by byte.
        text = lower_all ? lower_ascii(trimmed) : std::string(trimmed);
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && ascii_space(text[i])) ++i;
            const std::size_t start = i;
            while (i < text.size() && !ascii_space(text[i])) ++i;
            if (i > start) words.emplace_back(text.data() + start, i - start);
        }
    } else {
        text = lower_all ? normalize_and_lower(trimmed) : normalize(trimmed);
        words = split_words(text);
    }
    // An empty or all-blank command gives an empty string, and words.front() below needs at least
    // one word.
    if (words.empty()) return {};

    std::string out;
    out.reserve(text.size());
    out += verb(words.front(), aliases);
    for (std::size_t i = 1; i < words.size(); ++i) {
        out += ' ';
        out += words[i];
    }
    if (!pipe_aliases) return out;

    // Every `|` cuts a stage, quoted or not, as the gate cuts them; each
    // later stage's verb is expanded, and nothing else moves, so `||` stays
    // what it is.
    std::string expanded;
    expanded.reserve(out.size() + 16);
    // With inc standing for include, "show run|inc x" is copied up to the pipe, "inc" is read and
    // "include" written, and " x" follows unchanged. In "a || b" the first pipe finds no word
    // before the second, which the next round copies before looking at "b".
    std::size_t i = 0;
    while (i < out.size()) {
        const char c = out[i++];
        expanded += c;
        if (c != '|') continue;
        while (i < out.size() && out[i] == ' ') expanded += out[i++];
        const std::size_t start = i;
        while (i < out.size() && out[i] != ' ' && out[i] != '|') ++i;
        // Skips a stage without a verb, as at the end of the text or between two pipes, so that no
        // empty word is looked up.
        if (i > start) expanded += verb(std::string_view(out).substr(start, i - start), *pipe_aliases);
    }
    return expanded;
}

}  // namespace

// Without pipe aliases the later stages are still lower-cased and respaced, but their verbs stay
// as typed.
std::string canonicalize(std::string_view command, const AliasMap& aliases) {
    return canonical(command, aliases, nullptr, true);
}

std::string canonicalize(std::string_view command, const AliasMap& aliases, const AliasMap& pipe_aliases) {
    return canonical(command, aliases, &pipe_aliases, true);
}

// Arguments keep their case, while verbs are still lower-cased and expanded: with sh for show, "SH
// ip route vrf CustA" becomes "show ip route vrf CustA".
std::string sendable_form(std::string_view command, const AliasMap& aliases, const AliasMap& pipe_aliases) {
    return canonical(command, aliases, &pipe_aliases, false);
}

}  // namespace corvane::policy
