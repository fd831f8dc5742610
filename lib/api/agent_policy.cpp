/*
 * Decides whether an agent's GET would do more than read, and words the refusal if so. The checks
 * run in a fixed order and the first refusal wins: action words in the path, method-override keys
 * in the query, the PAN-OS rules when the request is flagged for them, then action words in the
 * query's keys and values. For a PAN-OS operational command the XML is flattened to CLI words,
 * which the caller's judge accepts or rejects. An empty optional means "allowed" from the refusal
 * functions but "not a command" from the XML reader.
 */
#include "api/agent_policy.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::api {

namespace {

// Words that name an action wherever they stand in a path or a query: a GET
// that ends the session, restarts or changes the controller.
constexpr std::array<std::string_view, 28> action_words{
    "logout",  "logoff", "signout", "reboot",     "restart", "shutdown",  "poweroff",
    "halt",    "commit", "upgrade", "downgrade",  "install", "uninstall", "reset",
    "factory", "delete", "remove",  "destroy",    "revert",  "rollback",  "provision",
    "adopt",   "forget", "kick",    "disconnect", "exec",    "execute",   "keygen"};

// Query keys that make a server treat a GET as another method.
constexpr std::array<std::string_view, 7> override_keys{
    "_method",     "method",     "x-http-method-override", "x-http-method", "x-method-override",
    "_httpmethod", "http_method"};

// Folds ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding, as servers read a query.
std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A '%' without two hex digits after it stays as text, so "100%" is unchanged, while "%6C"
    // becomes 6 * 16 + 12 = 108, the letter 'l'. Decoding happens once: "%2541" yields "%41".
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits a query at '&' or ';' into decoded pairs, in order and with repeated keys kept, which the
// duplicate check in single relies on. Empty parts are skipped, and a part without '=' becomes a
// key with an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find_first_of("&;");
        const auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        // Decoding comes after the split, so an escaped "%26" or "%3D" stays inside its key or
        // value. Only the first '=' separates: "a=b=c" gives "a" and "b=c".
        out.emplace_back(decode(part.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1)));
    }
    return out;
}

// The first action word among the letters-only words of `text`.
std::optional<std::string> action_in(std::string_view text) {
    const std::string l = lower(text);
    std::size_t i = 0;
    // Whole runs of letters are compared, not substrings: "/preset" passes because its word is
    // "preset", while "/v1/logout2" is caught since the digit ends the word "logout".
    while (i < l.size()) {
        while (i < l.size() && !(l[i] >= 'a' && l[i] <= 'z')) ++i;
        const std::size_t start = i;
        while (i < l.size() && l[i] >= 'a' && l[i] <= 'z') ++i;
        const std::string_view word(l.data() + start, i - start);
        if (std::find(action_words.begin(), action_words.end(), word) != action_words.end())
            return std::string(word);
    }
    return std::nullopt;
}

// Finds the value of a key, ignoring letter case, so "Type" and "type" count as a repeat. The
// result points into `pairs` and is null when the key is absent. `repeated` is set but never
// cleared, which lets one flag cover several lookups.
const std::string* single(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key,
                          bool& repeated) {
    const std::string* found = nullptr;
    for (const auto& [k, v] : pairs) {
        if (lower(k) != key) continue;
        if (found) repeated = true;
        found = &v;
    }
    return found;
}

std::optional<std::string> pan_os_refusal(const std::vector<std::pair<std::string, std::string>>& pairs,
                                          const CliJudge& pan_os_cli) {
    bool repeated = false;
    const std::string* type = single(pairs, "type", repeated);
    const std::string* cmd = single(pairs, "cmd", repeated);
    const std::string* action = single(pairs, "action", repeated);
    // With a parameter given twice, the copy judged here might not be the one the server obeys, so
    // this is settled before any value is read.
    if (repeated) return "a PAN-OS API parameter (type, cmd or action) is given twice";
    if (!type)
        return "a PAN-OS XML API request must name its type: only type=op with a show command, or "
               "type=config with action=get or show, is read-only";
    const std::string t = lower(*type);
    if (t == "op") {
        if (!cmd) return "type=op without a cmd";
        // The judge sees the flattened words, so XML that cannot be flattened is refused before it
        // is asked.
        const auto cli = pan_os_cli_words(*cmd);
        if (!cli) return "the cmd of a type=op request is not a PAN-OS command in XML";
        if (!pan_os_cli(*cli))
            return fmt::format("the operational command '{}' is not a show command the PAN-OS policy allows",
                               *cli);
        return std::nullopt;
    }
    if (t == "config") {
        // A missing action is refused just like an unlisted one.
        const std::string a = action ? lower(*action) : std::string();
        if (a == "get" || a == "show") return std::nullopt;
        return "type=config is read-only only with action=get or action=show";
    }
    return fmt::format(
        "PAN-OS API requests of type '{}' change or export state; only type=op (show) and "
        "type=config (get, show) are allowed",
        *type);
}

}  // namespace

// Walks the XML once, adding each opening tag's name and each text to the words while a stack
// checks the nesting. `<show><interface>ethernet1/1</interface></show>` gives "show interface
// ethernet1/1". Whatever the words could not show faithfully makes the whole text fail instead of
// being skipped, because the caller judges the words while the server receives the XML.
std::optional<std::string> pan_os_cli_words(std::string_view xml) {
    std::string words;
    std::vector<std::string> open;
    std::size_t i = 0;
    const auto add = [&](std::string_view w) {
        if (!words.empty()) words += ' ';
        words += w;
    };
    while (i < xml.size()) {
        if (xml[i] == '<') {
            const auto end = xml.find('>', i);
            if (end == std::string_view::npos) return std::nullopt;
            std::string_view tag = xml.substr(i + 1, end - i - 1);
            i = end + 1;
            const bool closing = tag.starts_with('/');
            const bool empty = tag.ends_with('/');
            if (closing) tag.remove_prefix(1);
            if (empty) tag.remove_suffix(1);
            // Attributes, comments and declarations could carry what the
            // words do not show.
            if (tag.empty() || !std::all_of(tag.begin(), tag.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
                }))
                return std::nullopt;
            if (closing) {
                // A closing tag must match the innermost open element, so crossed or surplus tags
                // fail.
                if (open.empty() || open.back() != tag) return std::nullopt;
                open.pop_back();
            } else {
                if (open.empty() && !words.empty()) return std::nullopt;  // a second command
                add(tag);
                // A self-closing element adds its word but has no closing tag to wait for, so it
                // is not put on the stack.
                if (!empty) open.emplace_back(tag);
            }
        } else {
            const auto next = xml.find('<', i);
            std::string_view text = xml.substr(i, next == std::string_view::npos ? xml.npos : next - i);
            i = next == std::string_view::npos ? xml.size() : next;
            while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
            while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
            // Only spaces are trimmed above, so a tab or line break between tags still counts as
            // text.
            if (text.empty()) continue;
            // Text must stand inside an element; before or after the command it fails.
            if (open.empty()) return std::nullopt;
            // An entity such as "&lt;" would read differently here than after the server decodes
            // it, and quotes could change how the words divide.
            if (text.find_first_of("&\"'") != std::string_view::npos) return std::nullopt;
            add(text);
        }
    }
    // Elements left open, or input without a single word, are not a command.
    if (!open.empty() || words.empty()) return std::nullopt;
    return words;
}

std::optional<std::string> agent_request_refusal(const AgentRequest& request, const CliJudge& pan_os_cli) {
    if (auto word = action_in(request.path))
        return fmt::format(
            "the path names an action ('{}'): the agent reads, it never acts or ends the session", *word);
    const auto pairs = request.query ? query_pairs(*request.query) : decltype(query_pairs("")){};
    for (const auto& [key, value] : pairs) {
        // Keys are already decoded, so "%5Fmethod" and "_METHOD" both match "_method" here.
        const std::string k = lower(key);
        if (std::find(override_keys.begin(), override_keys.end(), k) != override_keys.end())
            return fmt::format("the query parameter '{}' would make the request another method than GET",
                               key);
    }
    // Runs before the general word scan so that its more specific refusal is the one reported. A
    // flagged request without a query is refused here too, for want of a type.
    if (request.pan_os_xml) {
        if (auto refused = pan_os_refusal(pairs, pan_os_cli)) return refused;
    }
    // This scan also covers the PAN-OS parameters, so a cmd the judge allowed is still refused
    // when it contains an action word.
    for (const auto& [key, value] : pairs) {
        if (auto word = action_in(key))
            return fmt::format("the query names an action ('{}'): the agent reads, it never acts", *word);
        if (auto word = action_in(value))
            return fmt::format("the query names an action ('{}'): the agent reads, it never acts", *word);
    }
    return std::nullopt;
}

}  // namespace corvane::api
