#include "ssh/dispatch.hpp"

#include <type_traits>
#include <utility>

#include "core/ascii.hpp"

namespace corvane::ssh::session {

namespace {

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && core::is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Invalid UTF-8 becomes U+FFFD, as a lenient decoder would leave it; only the
// line's length in bytes and its last character matter here.
std::string lenient_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        if (c < 0x80)
            len = 1;
        else if (c >= 0xc2 && c <= 0xdf)
            len = 2;
        else if (c >= 0xe0 && c <= 0xef)
            len = 3;
        else if (c >= 0xf0 && c <= 0xf4)
            len = 4;
        bool ok = len != 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
        if (ok && len == 3) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);  // overlong, surrogate
        } else if (ok && len == 4) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xef\xbf\xbd");
            ++i;
        }
    }
    return out;
}

}  // namespace

Outcome dispatch(ChannelMessage message) {
    return std::visit(
        [](auto&& m) -> Outcome {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, message::Data> || std::is_same_v<M, message::ExtendedData>)
                return outcome::Data{std::move(m.bytes)};
            else if constexpr (std::is_same_v<M, message::Eof> || std::is_same_v<M, message::Close>)
                return outcome::Closed{};
            else if constexpr (std::is_same_v<M, message::ExitStatus>)
                return outcome::ExitStatus{m.code};
            else
                return outcome::Ignored{};
        },
        std::move(message));
}

bool tail_looks_like_prompt(std::string_view tail) {
    const std::string text = lenient_utf8(tail);
    std::string_view rest = text;
    while (!rest.empty()) {
        // The last line: what follows the last line feed, or the whole rest.
        std::string_view line;
        const auto nl = rest.rfind('\n');
        if (nl == std::string_view::npos) {
            line = rest;
            rest = {};
        } else {
            line = rest.substr(nl + 1);
            rest = rest.substr(0, nl);
        }
        const std::string_view trimmed = trim_end(line);
        if (trimmed.empty()) continue;
        const char last = trimmed.back();
        return trimmed.size() <= 120 && (last == '#' || last == '$' || last == '%' || last == '>');
    }
    return false;
}

}  // namespace corvane::ssh::session
