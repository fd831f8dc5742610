/*
 * Works on slash-separated paths purely as text: join, parent and basename pass their input or
 * result through normalize, so parent and basename can cut at the last slash without meeting a
 * doubled or trailing one.
 */
#include "files/path.hpp"

namespace corvane::files::path {

std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    std::string out = path.front() == '/' ? "/" : "";
    const bool absolute = !out.empty();
    bool first = true;
    std::size_t start = 0;
    // For "/a//b/" the output starts as "/", "a" goes in without a separator, the empty piece is
    // skipped, "/b" follows, and the empty piece after the last slash adds nothing: "/a/b".
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) {
            if (!first) out += '/';
            out.append(path.substr(start, end - start));
            first = false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

std::string join(std::string_view base, std::string_view child) {
    if (!child.empty() && child.front() == '/') return normalize(child);
    if (base.empty()) return normalize(child);
    std::string joined(base);
    joined += '/';
    joined.append(child);
    return normalize(joined);
}

std::optional<std::string> parent(std::string_view path) {
    const std::string n = normalize(path);
    if (n == "." || n == "/") return std::nullopt;
    const auto slash = n.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // For "/a" the only slash is the root itself, and cutting there would give an empty string.
    if (slash == 0) return std::string("/");
    return n.substr(0, slash);
}

std::string basename(std::string_view path) {
    const std::string n = normalize(path);
    if (n == "/") return {};
    const auto slash = n.rfind('/');
    return slash == std::string::npos ? n : n.substr(slash + 1);
}

}  // namespace corvane::files::path
