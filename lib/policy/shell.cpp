#include "policy/shell.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::policy {

namespace {

// Stage verbs that are also Unix programs reading the files they are given.
constexpr std::array<std::string_view, 14> file_readers{
    "head", "tail", "wc", "sort", "uniq", "cat", "nl", "tac", "rev", "cut", "od", "strings", "less", "more"};
// Stage verbs that are Unix programs taking one pattern; a second word would
// name a file.
constexpr std::array<std::string_view, 4> pattern_takers{"grep", "egrep", "fgrep", "find"};
// Programs that run other programs, edit or write: no vendor CLI pipes into
// them under these names.
constexpr std::array<std::string_view, 24> runners{
    "ex",  "vi",  "vim",  "view",  "ed",  "sed",  "awk",  "perl", "python", "python3", "sh",   "bash",
    "zsh", "ksh", "dash", "xargs", "env", "exec", "eval", "tee",  "dd",     "nc",      "curl", "wget"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

struct Word {
    std::string text;  // quotes removed
    bool unquoted_glob = false;
};

// A stage's words as a shell splits them at unquoted spaces, quotes removed.
std::vector<Word> shell_words(std::string_view stage) {
    std::vector<Word> words;
    Word current;
    bool in_word = false;
    char quote = 0;
    for (const char c : stage) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                current.text += c;
            continue;
        }
        if (c == ' ') {
            if (in_word) words.push_back(std::move(current));
            current = {};
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (c == '*' || c == '?' || c == '[') current.unquoted_glob = true;
        current.text += c;
    }
    if (in_word) words.push_back(std::move(current));
    return words;
}

bool is_path(std::string_view word) {
    if (word.starts_with('/') || word.starts_with('~') || word.starts_with("./") || word.starts_with("../") ||
        word == "." || word == "..")
        return true;
    if (word.find(":/") != std::string_view::npos) return true;
    // A device file system: `bootflash:x`, `harddisk:x`.
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= word.size()) return false;
    const auto name = word.substr(0, colon);
    return (name.front() >= 'a' && name.front() <= 'z') &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }) &&
           word[colon + 1] != ':';
}

}  // namespace

std::optional<std::string> shell_hazard(std::string_view canonical) {
    for (const char c : std::string_view("!<{}$"))
        if (canonical.find(c) != std::string_view::npos)
            return fmt::format("blocked: '{}' means something else to a shell the line may reach", c);
    if (canonical.ends_with('\\'))
        return std::string("blocked: a trailing '\\' joins the next line to this one in a shell");

    std::size_t begin = canonical.find('|');
    while (begin != std::string_view::npos) {
        const std::size_t bar = canonical.find('|', begin + 1);
        const std::string_view stage = core::trim_unicode_space(canonical.substr(
            begin + 1, bar == std::string_view::npos ? std::string_view::npos : bar - begin - 1));
        begin = bar;
        const auto words = shell_words(stage);
        if (words.empty()) continue;  // the engine refuses empty stages
        const std::string& verb = words.front().text;
        if (among(runners, verb))
            return fmt::format("blocked: pipe stage '{}' is a program that runs commands or writes files",
                               verb);
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string& arg = words[i].text;
            if (arg.starts_with('-') || arg.starts_with('+'))
                return fmt::format("blocked: pipe stage argument '{}' reads as an option to a program", arg);
            if (is_path(arg)) return fmt::format("blocked: pipe stage argument '{}' names a file", arg);
        }
        if (among(file_readers, verb) && words.size() > 1)
            return fmt::format("blocked: '{} {}' would read a file of that name in a shell", verb,
                               words[1].text);
        if (among(pattern_takers, verb)) {
            if (words.size() > 2)
                return fmt::format("blocked: '{}' takes one pattern here; a further word would name a file",
                                   verb);
            if (stage.find('\\') != std::string_view::npos)
                return fmt::format("blocked: '\\' in a '{}' stage", verb);
            if (words.size() == 2 && words[1].unquoted_glob)
                return fmt::format("blocked: unquoted '*', '?' or '[' in a '{}' stage would name files",
                                   verb);
        }
    }
    return std::nullopt;
}

}  // namespace corvane::policy
