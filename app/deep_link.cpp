/*
 * Picks the program's own URLs out of a later launch's arguments and hands such URLs to in-process
 * consumers. on_second_instance runs each argument through own_scheme_url and emits one event per
 * match. DeepLinkListener::on_event takes a payload of the same shape, an array of strings, and
 * starts one coroutine per URL and consumer. The consumer list is the only shared state here; its
 * mutex is released before a task is started.
 */
#include "app/deep_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cctype>

#include "app/app_context.hpp"
#include "core/log.hpp"

namespace corvane::app {

std::optional<std::string> own_scheme_url(std::string_view arg) {
    // Leading and trailing controls and blanks go, as do tabs and line breaks inside.
    while (!arg.empty() && static_cast<unsigned char>(arg.front()) <= 0x20) arg.remove_prefix(1);
    while (!arg.empty() && static_cast<unsigned char>(arg.back()) <= 0x20) arg.remove_suffix(1);
    std::string text;
    for (char c : arg)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    // An argument without a colon, such as --flag, or one that does not start with a letter has no
    // scheme and is turned away.
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme += static_cast<char>(std::tolower(c));
    }
    // A Windows path such as C:\dir parses as scheme "c" and is dropped only by this comparison.
    if (scheme != deep_link_scheme) return std::nullopt;

    std::string out = scheme + ":";
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A space inside becomes %20 (high nibble 2, low nibble 0), and a UTF-8 character is
        // escaped byte by byte. An existing % is kept as it is, so text that is already encoded is
        // not encoded twice.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

std::string url_path(std::string_view url) {
    std::string_view rest = url.substr(url.find(':') + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace

void on_second_instance(const AppHandle& app_handle, const std::vector<std::string>& args,
                        const std::function<void()>& present) {
    CORVANE_LOG_INFO("app::single_instance", "single-instance: second-instance launch detected",
                     field("argv_len", args.size()));
    if (present) present();
    for (const auto& arg : args) {
        auto url = own_scheme_url(arg);
        if (!url) continue;
        CORVANE_LOG_INFO("app::single_instance", "single-instance: forwarding corvane:// URL",
                         field("scheme", deep_link_scheme), field("path", url_path(*url)));
        app_handle.emit(deep_link_event, Json::array({*url}));
    }
}

void DeepLinkListener::add_consumer(Consumer consumer) {
    std::lock_guard lock(m_mutex);
    m_consumers.push_back(std::move(consumer));
}

void DeepLinkListener::on_event(const Json& payload, const asio::any_io_executor& executor) const {
    if (!payload.is_array()) return;
    // One element that is not a string rejects the whole payload before a task has started.
    for (const auto& u : payload)
        if (!u.is_string()) return;
    std::vector<Consumer> consumers;
    {
        std::lock_guard lock(m_mutex);
        // A consumer added after this copy does not see the current payload.
        consumers = m_consumers;
    }
    for (const auto& u : payload)
        for (const auto& consumer : consumers)
            // The task owns its copy of the consumer, whose captures the coroutine uses.
            asio::co_spawn(
                executor,
                [consumer, url = u.get<std::string>()]() -> asio::awaitable<void> { co_await consumer(url); },
                asio::detached);
}

}  // namespace corvane::app
