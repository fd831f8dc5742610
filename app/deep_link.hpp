#pragma once

// Single instance and deep links: a later start of the program hands its
// arguments to the running one, which brings its window forward and announces
// each "corvane" URL on "deep-link://new-url".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// The URL in its normalised form (scheme lower-cased, characters a URL cannot hold
// percent-encoded) when `arg` is an absolute URL of the program's own scheme.
std::optional<std::string> own_scheme_url(std::string_view arg);

// A later start's arguments: the window comes forward (`present`), then one event
// per own-scheme URL, in argument order, each a one-element array.
void on_second_instance(const AppHandle& app_handle, const std::vector<std::string>& args,
                        const std::function<void()>& present);

// The in-process listener on "deep-link://new-url": each URL of a payload goes to
// every consumer as a task of its own. Consumers (the cloud sign-in) register here.
class DeepLinkListener {
public:
    static constexpr std::string_view state_name = "DeepLinkListener";
    using Consumer = std::function<asio::awaitable<void>(std::string url)>;

    void add_consumer(Consumer consumer);
    // A payload that is not an array of strings is ignored.
    void on_event(const Json& payload, const asio::any_io_executor& executor) const;

private:
    mutable std::mutex m_mutex;
    std::vector<Consumer> m_consumers;
};

}  // namespace corvane::app
