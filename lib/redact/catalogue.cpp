#include "redact/catalogue.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/secret_string.hpp"
#include "redact/expression.hpp"
#include "redact/pem.hpp"
#include "redact/terminal.hpp"
#include "redact/values.hpp"

namespace corvane::redact {

namespace {

[[noreturn]] void pem_defect(const RE2& regex) {
    std::fprintf(stderr, "PEM regex must compile: %s\n", regex.error().c_str());
    std::abort();
}

std::size_t next_char(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

std::size_t previous_char(std::string_view text, std::size_t at) {
    if (at == 0) return 0;
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::size_t offset(std::string_view text, re2::StringPiece piece) {
    return static_cast<std::size_t>(piece.data() - text.data());
}

// What the prefilter looks for, in the text's lower-cased copy. A marker can
// give a row a match that the text before it had none for only by standing in
// front of it: its closing bracket is the non-word character that a row
// beginning "(^|[...])" wants before a token or a blob. Those rows are looked
// for without that leading character, which every later text that matches them
// still contains. The rows that keep their letters' case are looked for in any
// case, which finds every match of theirs in the copy.
std::string prefilter_form(const Pattern& p) {
    std::string_view text = p.regex->pattern();
    const std::string flags = p.any_case ? "" : "(?i)";
    if (text.starts_with("(^|[")) {
        const std::size_t close = text.find("])");
        if (close != std::string::npos) return flags + "()" + std::string(text.substr(close + 2));
    }
    return flags + std::string(text);
}

// ASCII letters in lower case, every other byte as it is: the byte offsets of
// the copy are those of the text.
// Plain pointers, so that the compiler sees the two never overlap and folds
// many bytes per step: a whole scrollback is folded again after each row that
// changes it.
void fold_bytes(const unsigned char* __restrict from, unsigned char* __restrict to, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = from[i];
        to[i] = static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
    }
}

void fold_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    fold_bytes(reinterpret_cast<const unsigned char*>(text.data()),
               reinterpret_cast<unsigned char*>(out.data()), text.size());
}

// The rows match their keywords in any case, so a keyword standing where the
// secret would is recognised in any case too.
bool same_letters(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// Room for the combined expression's DFA states, so a long mixed text does not
// keep flushing its cache.
RE2::Options prefilter_options() {
    RE2::Options options(RE2::Quiet);
    options.set_max_mem(std::int64_t{64} << 20);
    return options;
}

}  // namespace

struct Catalogue::Engine {
    RE2 block{pem::kBlock, RE2::Quiet};
    RE2 truncated{pem::kTruncated, RE2::Quiet};
    RE2 word{kWordClass, RE2::Quiet};
    // Every pattern at once: one scan tells which rows can match, so a row
    // without a match costs nothing beyond it.
    RE2::Set prefilter{prefilter_options(), RE2::UNANCHORED};
    bool prefilter_ok = false;
};

Catalogue::Catalogue() : m_patterns(patterns::standard()), m_engine(std::make_unique<Engine>()) {
    if (!m_engine->block.ok()) pem_defect(m_engine->block);
    if (!m_engine->truncated.ok()) pem_defect(m_engine->truncated);
    bool added = true;
    for (const Pattern& p : m_patterns)
        added = added && m_engine->prefilter.Add(prefilter_form(p), nullptr) >= 0;
    m_engine->prefilter_ok = added && m_engine->prefilter.Compile();
}

Catalogue::~Catalogue() = default;

std::shared_ptr<const Catalogue> Catalogue::standard() {
    static const std::shared_ptr<const Catalogue> shared(new Catalogue());
    return shared;
}

namespace {

// Markers are usually longer than what they replace: room for that, so the two
// buffers of a pass are allocated once.
std::size_t room_for(std::size_t size) {
    return size + size / 8 + 64;
}

// The second buffer of a pass and the text's lower-cased copy stay with the
// thread between calls: fresh pages for a whole scrollback cost more than
// scanning it. They hold the input's secrets while a pass runs, so they are
// wiped after each call, and buffers grown by an unusually large text are let go.
// A marker function that redacts again on the same thread gets buffers of its own.
class Scratch {
public:
    Scratch() : m_buffers(in_use() ? &m_own : &shared()) {
        if (m_buffers == &shared()) in_use() = true;
    }
    ~Scratch() {
        for (std::string& b : *m_buffers) {
            b.resize(b.capacity());
            core::detail::wipe(b.data(), b.size());
            b.clear();
            if (b.capacity() > kRetained) std::string().swap(b);
        }
        if (m_buffers == &shared()) in_use() = false;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string& get() { return (*m_buffers)[0]; }
    std::string& folded() { return (*m_buffers)[1]; }

private:
    using Buffers = std::array<std::string, 2>;
    static constexpr std::size_t kRetained = std::size_t{16} << 20;
    static Buffers& shared() {
        thread_local Buffers b;
        return b;
    }
    static bool& in_use() {
        thread_local bool used = false;
        return used;
    }

    Buffers m_own;
    Buffers* m_buffers;
};

void prepare(std::string_view text, std::string& current, Scratch& spare) {
    current.reserve(room_for(text.size()));
    current.assign(text);
    for (std::string* b : {&spare.get(), &spare.folded()})
        if (b->capacity() < room_for(text.size())) b->reserve(room_for(text.size()));
}

// Byte classes of the blob rows: bit 0 hexadecimal digit, bit 1 base64 character.
constexpr std::array<unsigned char, 256> kBlobClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        const bool b64 = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         c == '+' || c == '/';
        t[static_cast<std::size_t>(c)] = static_cast<unsigned char>((hex ? 1 : 0) | (b64 ? 2 : 0));
    }
    return t;
}();
bool is_base64(char c) {
    return (kBlobClass[static_cast<unsigned char>(c)] & 2) != 0;
}

// The blob rows' search: "(^|[^A-Za-z0-9+/])" then a run of the class at least
// blob_min long (base64 then takes up to two '='), found as the engine finds it.
// Only a whole run of the class can match, and only one that a character
// outside the base64 class (or the start of the text) precedes; a non-ASCII
// character before it is left to the engine itself to judge. The search looks
// at every blob_min-th byte until one falls inside the class.
bool find_blob(std::string_view text, std::size_t from, const Pattern& p, const RE2& regex,
               std::array<re2::StringPiece, 4>& match) {
    const unsigned char bit = p.blob_hex ? 1 : 2;
    const auto in_class = [&](std::size_t at) {
        return (kBlobClass[static_cast<unsigned char>(text[at])] & bit) != 0;
    };
    const std::size_t n = text.size();
    std::size_t i = from;
    while (i + p.blob_min <= n) {
        const std::size_t probe = i + p.blob_min - 1;
        if (!in_class(probe)) {
            i = probe + 1;
            continue;
        }
        std::size_t start = probe;
        while (start > i && in_class(start - 1)) --start;
        std::size_t end = probe + 1;
        while (end < n && in_class(end)) ++end;
        i = end;
        if (end - start < p.blob_min) continue;
        // A run that began before the probe's window was judged already, or
        // began before `from`.
        if (start > 0 && in_class(start - 1)) continue;
        std::size_t prefix = start;
        if (start > 0) {
            const auto before = static_cast<unsigned char>(text[start - 1]);
            if (before >= 0x80) {
                const std::size_t lead = previous_char(text, start);
                if (lead >= from && regex.Match(text, lead, text.size(), RE2::ANCHOR_START, match.data(), 3))
                    return true;
                continue;
            }
            if (is_base64(static_cast<char>(before)) || start - 1 < from) continue;
            prefix = start - 1;
        } else if (from > 0) {
            continue;
        }
        if (!p.blob_hex)
            for (int pad = 0; pad < 2 && end < n && text[end] == '='; ++pad) ++end;
        match[0] = re2::StringPiece(text.data() + prefix, end - prefix);
        match[1] = re2::StringPiece(text.data() + prefix, start - prefix);
        match[2] = re2::StringPiece(text.data() + start, end - start);
        return true;
    }
    return false;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The C library's search for a short word skips ahead by pairs of bytes; the
// string's own find stops at every place of the word's first letter, which
// in a scrollback is nearly everywhere.
std::size_t find_word(std::string_view text, std::string_view word, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, word.data(), word.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The search of a row with a keyword (Pattern::keyword), found as the engine
// finds it from `from`: the keyword's next place tells where the only match
// that can hold it begins, or which line it lies in, and the engine is asked
// there alone. A match that began earlier would hold an earlier place of the
// keyword. Where a non-ASCII character may be white space before the keyword,
// the engine searches from `from` as it would without the keyword.
bool find_by_keyword(std::string_view text, std::size_t from, const Pattern& p, const RE2& regex,
                     re2::StringPiece* match, int groups) {
    for (std::size_t at = from;;) {
        const std::size_t k = find_word(text, p.keyword, at);
        if (k == std::string_view::npos) return false;
        if (p.reach == Pattern::Reach::within_line) {
            const std::size_t line_break = k == 0 ? std::string_view::npos : text.rfind('\n', k - 1);
            const std::size_t start = std::max(line_break == std::string_view::npos ? 0 : line_break, from);
            std::size_t end = text.find('\n', k + p.keyword.size());
            if (end == std::string_view::npos) end = text.size();
            if (regex.Match(text, start, end, RE2::UNANCHORED, match, groups)) return true;
            at = end;
            continue;
        }
        std::size_t start = k;
        while (start > from &&
               (p.keyword_after_lines ? is_space(text[start - 1]) : is_blank(text[start - 1])))
            --start;
        if (start > from && static_cast<unsigned char>(text[start - 1]) >= 0x80)
            return regex.Match(text, from, text.size(), RE2::UNANCHORED, match, groups);
        const auto line_start = [&](std::size_t i) { return i == 0 || text[i - 1] == '\n'; };
        while (start < k && !line_start(start)) ++start;
        if (line_start(start) && regex.Match(text, start, text.size(), RE2::ANCHOR_START, match, groups))
            return true;
        at = k + 1;
    }
}

// Whether a marker in place of `secret` may give a row a match that the text
// had none for: a marker has no blank, no quote and no backslash, so taking
// out a secret that had one can join words or move where a quoted or JSON
// string ends. A value right after its keyword only loses its type word, unless
// a line break stood between the two.
bool may_join(std::string_view secret, bool value_after_keyword) {
    for (const char c : secret) {
        if (c == '"' || c == '\\' || c == '\n') return true;
        const auto u = static_cast<unsigned char>(c);
        if (!value_after_keyword && (u >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r'))) return true;
    }
    return false;
}

// Whether the run at `at` is labelled as what is no secret: a digest
// ("sha256:", "commit ") or an SSH public key's body after its key type.
bool labelled_public(std::string_view text, std::size_t at) {
    static constexpr std::string_view kLabels[] = {"sha256:",
                                                   "sha1:",
                                                   "sha384:",
                                                   "sha512:",
                                                   "md5:",
                                                   "commit ",
                                                   "ssh-rsa ",
                                                   "ssh-dss ",
                                                   "ssh-ed25519 ",
                                                   "ssh-ed448 ",
                                                   "ecdsa-sha2-nistp256 ",
                                                   "ecdsa-sha2-nistp384 ",
                                                   "ecdsa-sha2-nistp521 ",
                                                   "sk-ssh-ed25519@openssh.com ",
                                                   "sk-ecdsa-sha2-nistp256@openssh.com "};
    for (std::string_view label : kLabels) {
        if (at < label.size()) continue;
        if (same_letters(text.substr(at - label.size(), label.size()), label)) return true;
    }
    return false;
}

// Replaces every match of `regex` in `text`, scanning left to right without
// overlap. The new text is built in `scratch` and swapped in, so a whole pass
// reuses two buffers (a fresh 4 MiB buffer costs more in page faults than the
// scan). Returns whether the text changed.
// `scanned` is what the expression searches: the text or its lower-cased copy.
bool replace_all(std::string& text, std::string_view scanned, std::string& scratch, const RE2& regex,
                 const Pattern* pattern, std::string_view name, const RE2& word,
                 const Catalogue::Marker& marker, bool fast_search, bool& joined) {
    const std::string_view current(text);
    // The groups found in `scanned`, at the same offsets in the text.
    const auto in_text = [&](re2::StringPiece piece) {
        return piece.data() ? std::string_view(current.data() + offset(scanned, piece), piece.size())
                            : std::string_view();
    };
    const int groups = std::min(regex.NumberOfCapturingGroups(), 3);
    std::array<re2::StringPiece, 4> match;
    std::string& out = scratch;
    bool any = false;
    bool changed = false;
    // Whether what was written since `from` differs from the text it replaced.
    const auto differs = [&](std::size_t written, std::size_t from, std::size_t to) {
        return std::string_view(out).substr(written) != current.substr(from, to - from);
    };
    std::size_t copied = 0;  // everything before this is in `out`
    std::size_t search = 0;
    while (search <= current.size()) {
        bool found = false;
        if (fast_search && pattern && pattern->blob_min > 0)
            found = find_blob(current, search, *pattern, regex, match);
        else if (fast_search && pattern && !pattern->keyword.empty())
            found = find_by_keyword(scanned, search, *pattern, regex, match.data(), groups + 1);
        else
            found = regex.Match(scanned, search, scanned.size(), RE2::UNANCHORED, match.data(), groups + 1);
        if (!found) break;
        const std::size_t start = offset(scanned, match[0]);
        const std::size_t end = start + match[0].size();
        if (pattern) {
            const std::string_view secret = in_text(match[2]);
            const bool word_follows = pattern->boundary_end && end < current.size() &&
                                      word.Match(current, end, current.size(), RE2::ANCHOR_START, nullptr, 0);
            const bool keyword = std::ranges::any_of(
                pattern->keyword_values, [&](std::string_view k) { return same_letters(k, secret); });
            const bool public_blob =
                pattern->blob_min > 0 && labelled_public(current, offset(scanned, match[2]));
            if (word_follows || keyword || public_blob) {
                search = next_char(current, start);
                continue;
            }
        }
        if (!any) {
            out.clear();
            if (out.capacity() < current.size()) out.reserve(room_for(current.size()));
            any = true;
        }
        if (start > copied) out.append(current.substr(copied, start - copied));
        const std::size_t written = out.size();
        const std::size_t replaced_from = std::max(start, copied);
        if (pattern) {
            // A boundary row may begin one character early: that character was
            // the end of the previous secret and is already replaced.
            if (match[1].data()) {
                const std::size_t g1 = std::max(offset(scanned, match[1]), copied);
                const std::size_t g1_end = offset(scanned, match[1]) + match[1].size();
                if (g1_end > g1) out.append(current.substr(g1, g1_end - g1));
            }
            const std::string_view secret = in_text(match[2]);
            joined = joined || may_join(secret, pattern->value_after_keyword);
            out += marker(pattern->name, secret);
            if (groups >= 3 && match[3].data()) out.append(in_text(match[3]));
        } else {
            joined = true;
            out += marker(name, in_text(match[0]));
        }
        changed = changed || differs(written, replaced_from, end);
        copied = std::max(copied, end);
        if (pattern && pattern->continuation) {
            // Further secrets that the same expression would only reach once
            // this one is a marker.
            std::array<re2::StringPiece, 3> more;
            while (copied < current.size() &&
                   pattern->continuation->Match(scanned, copied, scanned.size(), RE2::ANCHOR_START,
                                                more.data(), 3)) {
                const std::string_view secret = in_text(more[2]);
                const std::size_t more_written = out.size();
                out.append(in_text(more[1]));
                joined = joined || may_join(secret, pattern->value_after_keyword);
                out += marker(pattern->name, secret);
                const std::size_t more_end = offset(scanned, more[0]) + more[0].size();
                changed = changed || differs(more_written, copied, more_end);
                copied = more_end;
            }
            search = copied;
            continue;
        }
        if (end == start) {
            // No standard expression matches empty text; step on regardless.
            search = next_char(current, end);
            continue;
        }
        search = end;
        // "(\b)" looks at the character before the secret, which may be the last
        // character of this match.
        if (pattern && pattern->boundary_start) search = previous_char(current, end);
    }
    if (!any) return false;
    out.append(current.substr(copied));
    std::swap(text, scratch);
    return changed;
}

}  // namespace

std::string Catalogue::redact_with_skipping(std::string_view text, std::span<const std::string_view> skip,
                                            const Marker& marker, Prefilter prefilter) const {
    Scratch spare;
    std::string current;
    prepare(text, current, spare);
    std::vector<bool> candidate(m_patterns.size(), true);
    Buffers buffers{spare.get(), spare.folded()};
    pass(current, buffers, skip, marker, prefilter, candidate, true);
    return current;
}

bool Catalogue::pass(std::string& current, Buffers& buffers, std::span<const std::string_view> skip,
                     const Marker& marker, Prefilter prefilter, std::vector<bool>& candidate,
                     bool first) const {
    std::string& scratch = buffers.scratch;
    std::string& folded = buffers.folded;
    bool joined = false;
    bool changed = replace_all(current, current, scratch, m_engine->block, nullptr, pem::kName,
                               m_engine->word, marker, false, joined);
    changed = replace_all(current, current, scratch, m_engine->truncated, nullptr, pem::kName, m_engine->word,
                          marker, false, joined) ||
              changed;
    // The lower-cased copy, made again only when a row has changed the text.
    bool folded_stale = true;
    const auto fold = [&]() -> std::string_view {
        if (folded_stale) fold_into(current, folded);
        folded_stale = false;
        return folded;
    };

    // Markers stop every value (a value never begins with '[' and no class
    // holds both brackets), so apart from the rows prefilter_form relaxes, a
    // row that matches no part of the current text matches nothing later
    // either, in this pass or the next, as long as no replaced secret joins
    // words (may_join). After one that does, the rows are found again.
    const bool use_prefilter = prefilter == Prefilter::use && m_engine->prefilter_ok;
    const auto find_candidates = [&] {
        std::vector<int> hits;
        RE2::Set::ErrorInfo error{};
        if (m_engine->prefilter.Match(fold(), &hits, &error) || error.kind == RE2::Set::kNoError) {
            std::fill(candidate.begin(), candidate.end(), false);
            for (int i : hits) candidate[static_cast<std::size_t>(i)] = true;
        } else {
            std::fill(candidate.begin(), candidate.end(), true);
        }
    };
    if (use_prefilter && (first || joined)) find_candidates();

    for (std::size_t i = 0; i < m_patterns.size(); ++i) {
        const Pattern& p = m_patterns[i];
        if (!candidate[i]) continue;
        if (std::ranges::find(skip, p.name) != skip.end()) continue;
        joined = false;
        const std::string_view scanned = p.any_case ? fold() : std::string_view(current);
        if (replace_all(current, scanned, scratch, *p.regex, &p, p.name, m_engine->word, marker,
                        prefilter == Prefilter::use, joined)) {
            changed = true;
            folded_stale = true;
        }
        if (use_prefilter && joined) find_candidates();
    }
    return changed;
}

namespace {

// "[REDACTED:" + name + "]" or "[REDACTED:" + name + "#" + number + "]".
bool is_marker(std::string_view text) {
    constexpr std::string_view kOpen = "[REDACTED:";
    if (!text.starts_with(kOpen) || !text.ends_with(']')) return false;
    const std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
    const std::size_t hash = inner.find('#');
    const std::string_view name = inner.substr(0, hash);
    if (name.empty() || !std::ranges::all_of(name, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        }))
        return false;
    if (hash == std::string_view::npos) return true;
    const std::string_view number = inner.substr(hash + 1);
    return !number.empty() && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

// From the second pass on, a secret that is one whole marker already is
// written back as it is, so numbered markers keep their numbers.
Catalogue::Marker keeping_markers(const Catalogue::Marker& marker) {
    return [&marker](std::string_view name, std::string_view secret) {
        return is_marker(secret) ? std::string(secret) : marker(name, secret);
    };
}

}  // namespace

std::string Catalogue::settle(std::string_view text, std::span<const std::string_view> skip,
                              const Marker& marker, Prefilter prefilter) const {
    Scratch spare;
    std::string current;
    prepare(text, current, spare);
    std::vector<bool> candidate(m_patterns.size(), true);
    Buffers buffers{spare.get(), spare.folded()};
    bool changed = pass(current, buffers, skip, marker, prefilter, candidate, true);
    const Marker keep_markers = keeping_markers(marker);
    for (int n = 1; changed && n < kMaxPasses; ++n) {
        changed = pass(current, buffers, skip, keep_markers, prefilter, candidate, false);
    }
    return current;
}

std::string Catalogue::settle_both_forms(std::string_view text, std::span<const std::string_view> skip,
                                         const Marker& marker, Prefilter prefilter, Form form) const {
    const std::string shown = shown_text(text);
    const std::string_view primary = form == Form::as_shown ? std::string_view(shown) : text;
    const std::string_view secondary = form == Form::as_shown ? text : std::string_view(shown);
    std::string out = settle(primary, skip, marker, prefilter);

    // Every secret the other form shows is replaced by value in the returned
    // one, those the returned form's own pass found too: the same value can
    // stand elsewhere where only the other form reveals it (a keyword split by
    // a control the terminal drops).
    std::vector<std::pair<std::string_view, core::SecretString>> seen;
    const Marker collecting = [&](std::string_view name, std::string_view secret) {
        if (!is_marker(secret) &&
            std::ranges::none_of(seen, [&](const auto& s) { return s.second.view() == secret; }))
            seen.emplace_back(name, core::SecretString(secret));
        std::string m = "[REDACTED:";
        m += name;
        m += ']';
        return m;
    };
    (void)settle(secondary, skip, collecting, prefilter);
    if (!seen.empty()) {
        std::vector<NamedValue> values;
        for (const auto& [name, secret] : seen) values.push_back({name, secret.view()});
        replace_values(out, values, marker, ValueBounds::token);
    }
    return out;
}

std::string Catalogue::redact_settled(std::string_view text, std::span<const std::string_view> skip,
                                      const Marker& marker, Prefilter prefilter, Form form) const {
    std::string out;
    if (!has_terminal_controls(text)) {
        out = settle(text, skip, marker, prefilter);
    } else {
        // A value replaced where its bytes stand can leave a shorter match for
        // a row (a marker stops a value that ran on), so the rounds go on
        // until the text stays as it is, as settle's passes do.
        out = settle_both_forms(text, skip, marker, prefilter, form);
        const Marker keep_markers = keeping_markers(marker);
        for (int n = 1; n < kMaxPasses; ++n) {
            std::string next = has_terminal_controls(out)
                                   ? settle_both_forms(out, skip, keep_markers, prefilter, Form::as_sent)
                                   : settle(out, skip, keep_markers, prefilter);
            if (next == out) break;
            out = std::move(next);
        }
    }
    KnownSecrets::process().apply(out, marker);
    return out;
}

}  // namespace corvane::redact
