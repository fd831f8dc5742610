/*
 * Turns inventory text in TOML into typed records, or returns the first error met as an
 * InventoryError. A load from disk checks the path for a symlink, reads the file up to a size
 * limit and checks the encoding; the text then goes through a line scan for inline secrets, the
 * parser, a walk of the parsed tree for secret-shaped keys, the record reader and the checks that
 * compare records with one another. The secret checks run before the steps that read records, so a
 * secret is reported ahead of a record error. A second route takes an already parsed, edited
 * document with a baseline of its last accepted state, and repeats the scans and record reads only
 * where something changed. The compiled patterns are shared, built once on first use.
 */
#include "core/inventory/loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/file.hpp"
#include "core/inventory/record_reader.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

namespace corvane::core::inventory {

namespace {

namespace fs = std::filesystem;

// Unicode White_Space without the line feed: the patterns apply to one line at
// a time, and searching the whole text with a class that cannot cross a line
// feed finds the same lines.
#define CORVANE_WS       \
    "[\\t\\x{0B}\\f\\r " \
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
// The key must be a string literal, since it is joined with its neighbours at compile time. It may
// follow a line start, '#', '{' or ',', so commented-out assignments and inline tables match too:
// `# token = "` matches, `my_token = "` does not. The match ends at the opening quote, so an
// unclosed value is still found.
#define CORVANE_KEY_PATTERN(key) "(?im)(?:^|[#{,])" CORVANE_WS "*" key CORVANE_WS "*=" CORVANE_WS "*[\"']"

// The label is what an error shows in place of the matched text, so the secret itself stays out of
// the message.
struct PatternDef {
    std::string_view label;
    const char* expression;
};

// Order matters: when several entries match the same line, the earliest gives the label. An entry
// added here must also go into kAnyPattern, because the scan returns early when that one finds
// nothing.
constexpr std::array<PatternDef, 7> kPatterns{{
    {"password = \"...\"", CORVANE_KEY_PATTERN("password")},
    {"passphrase = \"...\"", CORVANE_KEY_PATTERN("passphrase")},
    {"private_key = \"...\"", CORVANE_KEY_PATTERN("private_key")},
    {"api_key = \"...\"", CORVANE_KEY_PATTERN("api_key")},
    {"token = \"...\"", CORVANE_KEY_PATTERN("token")},
    {"secret = \"...\"", CORVANE_KEY_PATTERN("secret")},
    {"PEM private key block", "-----BEGIN [A-Z ]+ PRIVATE KEY-----"},
}};

// All seven at once: the first line any of them matches is where this one
// first matches, since no match spans a line break.
constexpr const char* kAnyPattern =
    "(?m)(?i:(?:^|[#{,])" CORVANE_WS "*(?:password|passphrase|private_key|api_key|token|secret)" CORVANE_WS
    "*=" CORVANE_WS "*[\"'])|-----BEGIN [A-Z ]+ PRIVATE KEY-----";

// Captures the id between the quotes. It is anchored to the line start, so an id inside an inline
// table or under a quoted key is not seen; that costs only the line number in a duplicate-id
// error.
constexpr const char* kIdPattern =
    "(?m)^" CORVANE_WS "*id" CORVANE_WS "*=" CORVANE_WS "*['\"]([^'\"\\n]+)['\"]";

#undef CORVANE_KEY_PATTERN
#undef CORVANE_WS

// Names must be lower case, because the comparison folds only the document's key.
constexpr std::array<std::string_view, 6> kSecretKeyNames{"token",    "secret",     "api_key",
                                                          "password", "passphrase", "private_key"};

// The raw pointers in `patterns` refer to objects held by `owned`. These sit behind unique_ptr, so
// neither growth of the vector nor moving the struct changes their addresses.
struct Compiled {
    std::vector<std::unique_ptr<RE2>> owned;
    std::vector<InlineSecretPattern> patterns;
    std::unique_ptr<RE2> any;
    std::unique_ptr<RE2> id;
};

// The function-local static is initialised once, even when several threads make the first call
// together, and is const afterwards.
const Compiled& compiled() {
    static const Compiled c = [] {
        Compiled out;
        RE2::Options options;
        options.set_log_errors(false);
        for (const auto& def : kPatterns) {
            out.owned.push_back(std::make_unique<RE2>(def.expression, options));
            out.patterns.push_back({def.label, out.owned.back().get()});
        }
        out.any = std::make_unique<RE2>(kAnyPattern, options);
        out.id = std::make_unique<RE2>(kIdPattern, options);
        // A pattern that failed to compile would match nothing and let secrets through.
        for (const auto& re : out.owned)
            if (!re->ok()) std::abort();
        if (!out.any->ok() || !out.id->ok()) std::abort();
        return out;
    }();
    return c;
}

// Paths are raw bytes on POSIX and need not be valid UTF-8, so the name used in error messages
// goes through the lossy conversion.
std::string display(const fs::path& path) {
    return utf8_lossy(path.native());
}

// Call it directly after the failing system call, before anything else can overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// `lower` must already be lower case. Folding covers A-Z only and ignores the locale, so "API_Key"
// equals "api_key" on any system.
bool equals_ascii_lower(std::string_view key, std::string_view lower) {
    if (key.size() != lower.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Compares whole names: "Token" is a hit, "my_token" is not.
bool secret_key_name(std::string_view key) {
    for (auto name : kSecretKeyNames)
        if (equals_ascii_lower(key, name)) return true;
    return false;
}

// Whether a secret-shaped key holds a string anywhere in the document; in no
// particular order, so without sorting any table. Nearly every document has
// none, and only one that has is walked in order. Tables unchanged since the
// generation `since` passed this scan before and are skipped.
bool has_secret_key(toml_edit::TableRef root, std::optional<std::uint64_t> since = std::nullopt) {
    // Skipping a table drops everything beneath it, so this relies on changed_since also reporting
    // changes further down. Without `since` nothing is skipped. The root and tables reached as
    // values are opened without this test.
    const auto skip = [&](const toml_edit::TableRef& table) { return since && !table.changed_since(*since); };
    std::vector<toml_edit::TableRef> tables{root};
    std::vector<toml_edit::ArrayRef> arrays;
    // Scalars are dropped here: a string inside an array has no key of its own to compare.
    const auto take_value = [&](const toml_edit::ValueRef& value) {
        if (auto table = value.as_table())
            tables.push_back(*table);
        else if (auto array = value.as_array())
            arrays.push_back(*array);
    };
    while (!tables.empty() || !arrays.empty()) {
        if (!arrays.empty()) {
            const toml_edit::ArrayRef array = arrays.back();
            arrays.pop_back();
            for (std::size_t i = 0; i < array.size(); ++i) take_value(*array.at(i));
            continue;
        }
        const toml_edit::TableRef table = tables.back();
        tables.pop_back();
        for (std::size_t i = 0; i < table.size(); ++i) {
            const toml_edit::ItemRef item = table.item_at(i);
            if (auto value = item.as_value()) {
                // Only strings count, so `token = 5` is no hit, while a table stored under `token`
                // is still searched for keys inside it.
                if (value->type() == toml_edit::ValueType::string) {
                    if (secret_key_name(table.key_at(i))) return true;
                } else {
                    take_value(*value);
                }
            } else if (auto sub = item.as_table()) {
                if (!skip(*sub)) tables.push_back(*sub);
            } else if (auto entries = item.as_array_of_tables()) {
                for (std::size_t k = 0; k < entries->size(); ++k)
                    if (auto entry = *entries->at(k); !skip(entry)) tables.push_back(entry);
            }
        }
    }
    return false;
}

// The structural scan: secret-shaped keys holding strings anywhere in the
// document, depth first in ascending key order. Keys written quoted or dotted
// escape the line scan but not this one. The walk keeps its own stack, so no
// nesting the parser accepts can exhaust the thread's.
std::expected<void, InventoryError> walk_table(toml_edit::TableRef root, std::string_view source,
                                               std::optional<std::uint64_t> since = std::nullopt) {
    using records::ValueRef;
    // `since` narrows only this test. Once it finds a key, the walk below covers the whole
    // document, so the key reported is the first in walk order.
    if (!has_secret_key(root, since)) return {};
    // The key is a view taken in the for_each_entry callback and read after it returns, so it must
    // refer to storage that outlives the callback.
    struct Pending {
        std::string_view key;  // empty for array elements
        ValueRef node;
    };
    std::vector<Pending> stack;
    // Children go on in reverse, so they come off in document order.
    const auto push_table = [&](ValueRef table) {
        // Only the part above `base` is reversed, leaving pending siblings of outer tables
        // untouched. Entries a, b, c are pushed in that order, become c, b, a, and a is popped
        // first. The callback cannot fail, hence the ignored result.
        const std::size_t base = stack.size();
        std::ignore = table.for_each_entry([&](std::string_view key, const records::KeyPosition&,
                                               ValueRef node) -> std::expected<void, ReadError> {
            stack.push_back({key, node});
            return {};
        });
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    };
    push_table(ValueRef(root));
    while (!stack.empty()) {
        // Copied before the pop, because pushing children may reallocate the stack.
        const Pending next = stack.back();
        stack.pop_back();
        switch (next.node.kind()) {
            case ValueRef::Kind::string:
                if (secret_key_name(next.key))
                    return std::unexpected(InventoryError::inline_secret(
                        std::string(source), 0, fmt::format("{} = \"...\"", next.key)));
                break;
            case ValueRef::Kind::table:
                push_table(next.node);
                break;
            case ValueRef::Kind::array: {
                const std::size_t base = stack.size();
                // Elements get an empty key, which matches no secret name. Only tables and nested
                // arrays can lead to further keys, so the rest are not pushed.
                for (std::size_t i = 0; i < next.node.size(); ++i) {
                    ValueRef element = next.node.at(i);
                    const auto kind = element.kind();
                    if (kind == ValueRef::Kind::table || kind == ValueRef::Kind::array)
                        stack.push_back({{}, element});
                }
                std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
                break;
            }
            default:
                break;
        }
    }
    return {};
}

// The folder part of a path, as "everything but the last component"; none
// for the root alone or an empty path.
std::optional<std::string> parent_of(const std::string& text) {
    // "/etc/inv.toml" gives "/etc", and the test against "/" keeps it from becoming "//etc". A
    // bare "inv.toml" gives an empty string, not nullopt, and callers must treat that as the
    // working directory.
    auto parts = path_components(text);
    if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
    parts.pop_back();
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty() && out != "/") out += '/';
        out += p;
    }
    return out;
}

// With a null buffer realpath allocates the result using malloc, so it must be released with free.
// On failure errno is left for the caller to read.
std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Accepts a link only if its target lies in or below the folder that holds the link. From
// /etc/inv/a.toml, a target of ../b.toml resolves to /etc/b.toml, whose third component differs
// from "inv", so it is refused.
std::expected<void, InventoryError> check_symlink(const fs::path& path) {
    const std::string& text = path.native();
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(text.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(InventoryError::io(path, last_error()));
        // readlink neither terminates the text nor reports truncation. A result that fills the
        // buffer may have been cut short, so only a strictly smaller count is accepted; otherwise
        // the buffer doubles and the call is repeated.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const auto parent = parent_of(text);
    std::string joined = target;
    // A relative target is relative to the link's folder, not to the working directory. With an
    // empty parent the two are the same and nothing needs joining.
    if (!target.empty() && target[0] != '/' && parent && !parent->empty())
        joined = (*parent == "/" ? *parent : *parent + "/") + target;
    // A target that realpath cannot resolve, as with a dangling link, is compared in its joined
    // form, and the error shows that form.
    const std::string resolved = canonical(joined).value_or(joined);

    if (!parent)
        return std::unexpected(InventoryError::io(path, std::make_error_code(std::errc::invalid_argument),
                                                  "inventory path has no parent directory"));
    // realpath fails on an empty string, so a bare file name uses "." for its folder.
    const std::string folder = parent->empty() ? "." : *parent;
    const auto folder_canonical = canonical(folder);
    if (!folder_canonical) return std::unexpected(InventoryError::io(folder, last_error()));

    // Comparing components rather than characters keeps /data/inventory/x from passing as being
    // inside /data/inv. The size test must come first, since std::equal reads as many elements
    // from the second range as the first one has.
    const auto inside = path_components(*folder_canonical);
    const auto resolved_parts = path_components(resolved);
    if (resolved_parts.size() < inside.size() ||
        !std::equal(inside.begin(), inside.end(), resolved_parts.begin()))
        return std::unexpected(InventoryError::symlink_not_allowed(path, resolved));
    return {};
}

// The hint depends on the wording of the reader's message: if the phrase "unknown field" changes
// there, the hint silently disappears.
InventoryError parse_error(std::string_view source, const ReadError& e) {
    std::string message = e.message();
    if (message.find("unknown field") != std::string::npos) message += upgrade_hint;
    return InventoryError::parse(std::string(source), e.line(), std::move(message));
}

// Missing, empty and whitespace-only text all count as blank, so a host of " " does not satisfy a
// required field.
bool blank(const std::optional<std::string>& text) {
    return !text || trim_unicode_space(*text).empty();
}

// Runs in passes over all devices: fields, auth profiles, unique ids, then jump hosts. An empty
// host on the last device is therefore reported before an unknown auth profile on the first. The
// later passes keep views into `file`, which must not change meanwhile.
std::expected<void, InventoryError> check_devices(const InventoryFile& file, std::string_view text) {
    for (const auto& d : file.device) {
        if (d.id.empty())
            return std::unexpected(
                InventoryError::invalid_device(fmt::format("device with host '{}' has an empty id", d.host)));
        if (d.host.empty())
            return std::unexpected(
                InventoryError::invalid_device(fmt::format("device '{}' has an empty host", d.id)));
        if (d.port == 0)
            return std::unexpected(InventoryError::invalid_device(
                fmt::format("device '{}' has port 0 (must be 1-65535)", d.id)));
    }
    for (const auto& d : file.device)
        if (!file.auth.contains(d.auth))
            return std::unexpected(InventoryError::unknown_auth_profile(d.id, d.auth));

    std::unordered_set<std::string_view> ids;
    ids.reserve(file.device.size());
    for (const auto& d : file.device) {
        if (ids.insert(d.id).second) continue;
        // Line numbers only matter for the error, so the text is searched only now.
        const auto lines = find_id_lines(text);
        // Zero means no line was found, for instance when the id is written under a quoted key
        // that the line pattern does not see.
        std::size_t first = 0, second = 0;
        if (auto it = lines.find(d.id); it != lines.end()) {
            if (!it->second.empty()) first = it->second[0];
            if (it->second.size() > 1) second = it->second[1];
        }
        return std::unexpected(InventoryError::duplicate_device_id(d.id, first, second));
    }

    // Ids are known to be unique by now, so emplace never drops an entry.
    std::unordered_map<std::string_view, std::string_view> jump;
    jump.reserve(file.device.size());
    for (const auto& d : file.device)
        if (d.jump_via) jump.emplace(d.id, *d.jump_via);
    for (const auto& d : file.device) {
        if (!d.jump_via) continue;
        // Only this device's own jump host is looked up here. An unknown host further along the
        // chain merely ends the walk, and is reported when the loop reaches the device naming it.
        if (!ids.contains(*d.jump_via))
            return std::unexpected(InventoryError::unknown_jump_host(d.id, *d.jump_via));
        // Views while walking; the chain is copied out only for an error.
        std::array<std::string_view, max_jump_depth + 2> chain{d.id};
        std::size_t length = 1;
        const auto chain_text = [&] {
            return std::vector<std::string>(chain.begin(), chain.begin() + length);
        };
        std::string_view current = *d.jump_via;
        for (;;) {
            chain[length++] = current;
            // The cycle test comes before the depth test, so a repeat found at the last permitted
            // slot is still reported as a cycle. A device that jumps via itself yields the chain
            // a, a.
            if (std::find(chain.begin(), chain.begin() + length - 1, current) != chain.begin() + length - 1)
                return std::unexpected(InventoryError::jump_host_cycle(chain_text()));
            // The starting device occupies one slot. With a limit of 2, a-b-c reaches length 3 and
            // passes, while a-b-c-d reaches length 4 and fails. This also stops the loop before it
            // could write past the array.
            if (length >= max_jump_depth + 2)
                return std::unexpected(InventoryError::jump_chain_too_deep(max_jump_depth, chain_text()));
            auto next = jump.find(current);
            if (next == jump.end()) break;
            current = next->second;
        }
    }
    return {};
}

// Checks each session in file order and stops at the first problem; duplicate ids are looked for
// only after every session has passed on its own.
std::expected<void, InventoryError> check_api_sessions(const InventoryFile& file) {
    auto invalid = [](std::string reason) {
        return std::unexpected(InventoryError::invalid_api_session(reason));
    };
    for (const auto& s : file.api_session) {
        if (s.id.empty()) return invalid(fmt::format("api session with name '{}' has an empty id", s.name));
        if (s.kind == ApiEndpointKind::network_local && blank(s.host))
            return invalid(fmt::format("api session '{}' (network_local) needs a non-empty host", s.id));
        if (s.kind == ApiEndpointKind::connector_proxy && blank(s.console_id))
            return invalid(
                fmt::format("api session '{}' (connector_proxy) needs a non-empty console_id", s.id));
        // Every scheme except None requires a secret. A secret given alongside None is allowed,
        // but the backend test below still applies to it.
        if (!std::holds_alternative<scheme::None>(s.auth.value) && !s.secret)
            return invalid(fmt::format("api session '{}' auth scheme needs a secret, but none is set", s.id));
        if (s.kind == ApiEndpointKind::generic && blank(s.base_url))
            return invalid(fmt::format("api session '{}' is generic but has no base_url", s.id));
        if (s.secret && (std::holds_alternative<secret::SshAgent>(s.secret->value()) ||
                         std::holds_alternative<secret::SshKey>(s.secret->value())))
            return invalid(
                fmt::format("api session '{}' uses a sign-only key backend (ssh_agent/ssh_key); an API "
                            "key needs a value backend (keyring, op, env, or encrypted_file)",
                            s.id));
    }
    std::unordered_set<std::string_view> ids;
    for (const auto& s : file.api_session)
        if (!ids.insert(s.id).second) return std::unexpected(InventoryError::duplicate_api_session_id(s.id));
    return {};
}

// parse_and_validate after its line scan: one parse, by our own parser, whose
// document is both what the typed records are read from and what is kept.
std::expected<ValidatedInventory, InventoryError> validate_scanned(std::string_view text,
                                                                   std::string_view source,
                                                                   KnownDevice known = nullptr) {
    // Callers must run the line scan first; it also covers comments, which the tree walk does not
    // look at.
    auto document = toml_edit::Document::parse(text);
    if (!document)
        return std::unexpected(
            InventoryError::parse(std::string(source), document.error().line(), document.error().detail()));
    // Runs before the record reader, so a document with both an inline secret and a bad record is
    // reported for the secret.
    TRY(walk_table(document->root(), source));
    auto file = known ? records::read_inventory_document(*document, std::move(known))
                      : records::read_inventory_document(*document);
    if (!file) return std::unexpected(parse_error(source, file.error()));
    TRY(check_records(*file, text));
    return ValidatedInventory{std::move(*document), std::move(*file)};
}

}  // namespace

// The reference and the expression pointers in it refer to the function-local static, so callers
// may keep them while the program runs.
const std::vector<InlineSecretPattern>& inline_secret_patterns() {
    return compiled().patterns;
}

// One pass with the combined pattern settles the usual case of no match. Otherwise the match
// offset is widened to its line: in `a = 1`, newline, `token = "x"`, the match starts at offset 6,
// the newline before it is at 5, so the line starts at 6 and is number 2.
std::expected<void, InventoryError> prescan_inline_secrets(std::string_view text, std::string_view source) {
    re2::StringPiece first;
    if (!compiled().any->Match(text, 0, text.size(), RE2::UNANCHORED, &first, 1)) return {};
    const auto offset = static_cast<std::size_t>(first.data() - text.data());
    // At offset 0 the subtraction would wrap round and search the whole text, so that case is
    // split off.
    const auto before = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
    const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
    const auto after = text.find('\n', offset);
    const std::size_t line_end = after == std::string_view::npos ? text.size() : after;
    // On that line, the first pattern in list order names the finding.
    std::string_view label = inline_secret_patterns().front().label;
    for (const auto& p : inline_secret_patterns()) {
        if (p.expression->Match(text, line_start, line_end, RE2::UNANCHORED, nullptr, 0)) {
            label = p.label;
            break;
        }
    }
    const auto line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));
    return std::unexpected(InventoryError::inline_secret(std::string(source), line, std::string(label)));
}

// Maps each captured id to its 1-based line numbers in ascending order.
std::map<std::string, std::vector<std::size_t>, std::less<>> find_id_lines(std::string_view text) {
    std::map<std::string, std::vector<std::size_t>, std::less<>> out;
    const RE2& id = *compiled().id;
    re2::StringPiece rest(text);
    re2::StringPiece captured;
    std::size_t line = 1;
    const char* counted = text.data();
    while (RE2::FindAndConsume(&rest, id, &captured)) {
        line += static_cast<std::size_t>(std::count(counted, captured.data(), '\n'));
        counted = captured.data();
        out[std::string(captured.data(), captured.size())].push_back(line);
    }
    return out;
}

// `text` serves only to find line numbers for a duplicate device id; the rules themselves are
// checked on the records.
std::expected<void, InventoryError> check_records(const InventoryFile& file, std::string_view text) {
    TRY(check_devices(file, text));
    return check_api_sessions(file);
}

namespace {

// Whether a line of `text` that differs from `before` matches the line scan.
// No pattern match spans a line break, and every line of `before` passed.
bool changed_lines_match(std::string_view before, std::string_view text) {
    // Finds the common head and tail, then widens what lies between to whole lines of the new
    // text. Changing `b=2` to `b=5` between lines `a=1` and `c=3` gives head 6 and tail 4 of 11
    // bytes, and the range 4 to 7 is exactly `b=5`.
    const std::size_t shorter = std::min(before.size(), text.size());
    // Compared a block at a time: the texts are megabytes long.
    constexpr std::size_t block = 4096;
    std::size_t head = 0;
    while (head + block <= shorter && std::memcmp(before.data() + head, text.data() + head, block) == 0)
        head += block;
    while (head < shorter && before[head] == text[head]) ++head;
    // The tail is limited to what the head left of the shorter text, so the two never overlap.
    // Growing "aa" to "aaa" gives head 2 and tail 0.
    std::size_t tail = 0;
    while (tail + block <= shorter - head &&
           std::memcmp(before.data() + before.size() - tail - block, text.data() + text.size() - tail - block,
                       block) == 0)
        tail += block;
    while (tail < shorter - head && before[before.size() - 1 - tail] == text[text.size() - 1 - tail]) ++tail;
    if (head == text.size() && head == before.size()) return false;
    // Widening is needed because an edit of one character can complete a match with unchanged text
    // around it, and removing a line break joins two lines into one.
    const auto line_start = head == 0 ? std::string_view::npos : text.rfind('\n', head - 1);
    const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
    const auto line_end = text.find('\n', text.size() - tail);
    const std::size_t to = line_end == std::string_view::npos ? text.size() : line_end;
    // Only whether there was a finding matters here. The caller repeats the scan on the full text
    // to get the proper source and line number, so an empty source is enough.
    return !prescan_inline_secrets(text.substr(from, to - from), {});
}

}  // namespace

// Records the state that validate_edited compares against. The result keeps a pointer to `file`
// and a view of the text, so both must outlive it unchanged. Returns nullopt when the document's
// device entries cannot be paired one to one with the records.
std::optional<RecordBaseline> record_baseline(toml_edit::Document& document, const InventoryFile& file,
                                              std::optional<std::string_view> text) {
    RecordBaseline baseline{document.generation(), &file, {}, text};
    auto item = document.root().get("device");
    if (!item) {
        if (!file.device.empty()) return std::nullopt;
        return baseline;
    }
    auto entries = item->as_array_of_tables();
    if (!entries || entries->size() != file.device.size()) return std::nullopt;
    baseline.devices.reserve(entries->size());
    // Position i here must correspond to file.device[i], because validate_edited uses one index
    // for both.
    for (std::size_t i = 0; i < entries->size(); ++i) baseline.devices.push_back(*entries->at(i));
    return baseline;
}

std::expected<InventoryFile, InventoryError> validate_edited(toml_edit::Document& document,
                                                             std::string_view text, std::string_view source,
                                                             const RecordBaseline& baseline) {
    // Without a baseline text there is nothing to compare, so the whole text is scanned.
    if (!baseline.text || changed_lines_match(*baseline.text, text))
        TRY(prescan_inline_secrets(text, source));
    TRY(walk_table(document.root(), source, baseline.generation));
    // Entries come in order; once an edit added or removed one before them,
    // they are matched by identity.
    std::size_t next = 0;
    std::unordered_map<std::uint32_t, std::size_t> index;
    const auto& devices = baseline.devices;
    // Hands the reader the record an entry already has, or null when there is none to reuse. The
    // pointers lead into the baseline, which must stay alive during the read.
    const auto known = [&](const toml_edit::TableRef& entry) -> const Device* {
        if (entry.changed_since(baseline.generation)) {
            // An entry newer than the baseline may still have a record stored in `added`. It is
            // reused only if the handle is the same and the entry has not changed since that
            // record's own generation.
            const auto added = baseline.added.find(entry.identity());
            if (added == baseline.added.end() || added->second.entry != entry ||
                entry.changed_since(added->second.generation))
                return nullptr;
            return &added->second.record;
        }
        std::size_t at = next;
        // With B removed from A, B, C, A is found at 0 and C is then compared with B at 1. The
        // mismatch builds the index, which finds C at 2, and `next` becomes 3. Unedited sequences
        // never pay for the index.
        if (at >= devices.size() || devices[at] != entry) {
            if (index.empty())
                for (std::size_t i = 0; i < devices.size(); ++i) index.emplace(devices[i].identity(), i);
            const auto it = index.find(entry.identity());
            if (it == index.end() || devices[it->second] != entry) return nullptr;
            at = it->second;
        }
        next = at + 1;
        return &baseline.file->device[at];
    };
    auto file = records::read_inventory_document(document, known);
    if (!file) return std::unexpected(parse_error(source, file.error()));
    // Runs over all records, reused ones included, since editing one device can break another's
    // jump host or duplicate its id.
    TRY(check_records(*file, text));
    return std::move(*file);
}

std::expected<InventoryFile, InventoryError> parse_and_validate(std::string_view text,
                                                                std::string_view source) {
    auto checked = TRY(validate_document(text, source));
    return std::move(checked.file);
}

std::expected<ValidatedInventory, InventoryError> validate_document(std::string_view text,
                                                                    std::string_view source) {
    // Scanned before parsing, so a secret is reported even when the text is not valid TOML.
    TRY(prescan_inline_secrets(text, source));
    return validate_scanned(text, source);
}

std::expected<ValidatedInventory, InventoryError> validate_document(std::string_view text,
                                                                    std::string_view source,
                                                                    KnownDevice known) {
    TRY(prescan_inline_secrets(text, source));
    return validate_scanned(text, source, std::move(known));
}

std::expected<InventoryFile, InventoryError> load_from_bytes(std::string_view bytes,
                                                             std::string_view source) {
    // The length of the valid prefix is also the zero-based offset of the first bad byte: after
    // two good bytes the error says byte 2. Invalid text is still scanned in its lossy form, so an
    // inline secret takes precedence over the encoding error.
    const std::size_t valid = utf8_valid_up_to(bytes);
    if (valid == bytes.size()) return parse_and_validate(bytes, source);
    TRY(prescan_inline_secrets(utf8_lossy(bytes), source));
    return std::unexpected(InventoryError::parse(std::string(source), 0,
                                                 fmt::format("file is not valid UTF-8 (at byte {})", valid)));
}

InventoryError file_error(const core::FileError& e) {
    using core::FileStep;
    switch (e.step) {
        case FileStep::too_large:
            return InventoryError::too_large(e.size, e.limit);
        case FileStep::not_regular:
            // A directory keeps the plain system error, which already says what is wrong; other
            // non-regular files need the extra text.
            if (e.errc == std::errc::is_a_directory) return InventoryError::io(e.path, e.errc);
            return InventoryError::io(e.path, e.errc, "not a regular file");
        case FileStep::create_temp:
            // The layer names the folder itself once every temporary name was taken.
            if (e.errc == std::errc::file_exists)
                return InventoryError::io(e.path, e.errc, "too many temporary files exist");
            // The failure concerns the folder in which the temporary file was to be created, so
            // the error names the folder.
            return InventoryError::io(e.path.parent_path(), e.errc, e.message());
        case FileStep::write:
            return InventoryError::io(e.path, e.errc, e.message());
        default:
            return InventoryError::io(e.path, e.errc);
    }
}

// lstat looks at the link itself rather than its target, which is what lets links be told apart. A
// missing path gets its own error kind, and anything that is not a link passes here.
std::expected<void, InventoryError> check_link(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(InventoryError::not_found(path));
        return std::unexpected(InventoryError::io(path, last_error()));
    }
    if (S_ISLNK(st.st_mode)) return check_symlink(path);
    return {};
}

std::expected<InventoryFile, InventoryError> load(const fs::path& path) {
    // The link check has to come before the read, since opening the path would follow the link.
    TRY(check_link(path));
    auto bytes = core::read_bounded(path, max_file_size);
    if (!bytes) return std::unexpected(file_error(bytes.error()));
    return load_from_bytes(*bytes, display(path));
}

}  // namespace corvane::core::inventory
