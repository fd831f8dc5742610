#pragma once

// The redaction corpus (lib/redact/tests/corpus): excerpts of device and host
// output with their secrets marked "⟦name:secret⟧". Read by the catalogue's
// tests and by the end-to-end test that has a real session print them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::redact::corpus {

struct Mark {
    std::string name;    // the pattern name the marker must show
    std::string secret;  // the text the marker takes the place of
};

struct Excerpt {
    std::string file;  // the corpus file's stem, one per family
    std::string title;
    std::string text;      // what the device prints
    std::string redacted;  // what the standard filter must make of it
    std::vector<Mark> marks;
};

inline constexpr std::string_view kOpen = "⟦";
inline constexpr std::string_view kClose = "⟧";
inline constexpr std::string_view kHeading = "=== ";

// What must never be seen of a secret: its text without a type number before it
// or quotes around it, one canary per line.
inline std::vector<std::string> canaries(const Mark& mark) {
    std::string_view s = mark.secret;
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits > 0 && digits < s.size() && s[digits] == ' ') s.remove_prefix(digits + 1);
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    std::vector<std::string> out;
    std::istringstream lines{std::string(s)};
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

inline Excerpt parse_excerpt(std::string file, std::string title, std::string_view body) {
    Excerpt e{std::move(file), std::move(title), {}, {}, {}};
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t open = body.find(kOpen, at);
        const std::size_t copy_end = open == std::string_view::npos ? body.size() : open;
        e.text.append(body.substr(at, copy_end - at));
        e.redacted.append(body.substr(at, copy_end - at));
        if (open == std::string_view::npos) break;
        const std::size_t close = body.find(kClose, open);
        const std::size_t colon = body.find(':', open);
        if (close == std::string_view::npos || colon == std::string_view::npos || colon > close)
            throw std::runtime_error("corpus " + e.file + ": unclosed mark in \"" + e.title + "\"");
        Mark m{std::string(body.substr(open + kOpen.size(), colon - open - kOpen.size())),
               std::string(body.substr(colon + 1, close - colon - 1))};
        e.text += m.secret;
        e.redacted += "[REDACTED:" + m.name + "]";
        e.marks.push_back(std::move(m));
        at = close + kClose.size();
    }
    return e;
}

// Every excerpt of every file in `dir`, files in name order.
inline std::vector<Excerpt> load(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Excerpt> out;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string line, title, body;
        bool inside = false;
        const auto flush = [&] {
            if (inside) out.push_back(parse_excerpt(path.stem().string(), title, body));
            body.clear();
        };
        while (std::getline(in, line)) {
            if (line.starts_with(kHeading)) {
                flush();
                title = line.substr(kHeading.size());
                inside = true;
            } else if (inside) {
                body += line;
                body += '\n';
            }
        }
        flush();
    }
    return out;
}

inline std::filesystem::path directory() {
    return std::filesystem::path(CORVANE_SOURCE_DIR) / "lib/redact/tests/corpus";
}

}  // namespace corvane::redact::corpus
