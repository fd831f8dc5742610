#pragma once

// The model servers' loopback fake: a route that streams the given pieces of
// body one write at a time, recording what the client sent.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/llm/llm.hpp"
#include "http/testing/loopback_server.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"

namespace corvane::agent::llm::testing {

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> paths;
    std::vector<std::string> authorization;
    std::vector<std::string> accept;
    // Set when a held piece was sent only because the gate's wait ran out:
    // the client did not see the first piece while the server was waiting.
    std::atomic<bool> gate_timed_out = false;
};

struct Route {
    std::string method = "POST";
    std::string path;
    int status = 200;
    std::string content_type;
    std::vector<std::string> pieces;
    // When set, the fake stops after the first piece until the gate opens.
    http::testing::Gate* hold_after_first = nullptr;
};

inline void add_route(http::testing::LoopbackServer& fake, Recorded& rec, Route route) {
    auto handler = [&rec, route](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(rec.mutex);
            rec.bodies.push_back(req.body);
            rec.paths.push_back(req.path);
            rec.authorization.push_back(req.get_header_value("Authorization"));
            rec.accept.push_back(req.get_header_value("Accept"));
        }
        res.status = route.status;
        res.set_chunked_content_provider(
            route.content_type, [route, &rec](std::size_t, httplib::DataSink& sink) {
                for (std::size_t i = 0; i < route.pieces.size(); ++i) {
                    if (!sink.write(route.pieces[i].data(), route.pieces[i].size())) return false;
                    if (i == 0 && route.hold_after_first && !route.hold_after_first->wait())
                        rec.gate_timed_out = true;
                }
                sink.done();
                return true;
            });
    };
    if (route.method == "GET")
        fake.server().Get(route.path, handler);
    else
        fake.server().Post(route.path, handler);
}

// Everything a stream yields, in order.
inline asio::awaitable<std::vector<LlmItem>> drain(LlmStream& stream,
                                                   http::testing::Gate* on_first_delta = nullptr) {
    std::vector<LlmItem> items;
    while (auto item = co_await stream.next()) {
        if (on_first_delta && *item && std::holds_alternative<event::TextDelta>(**item))
            on_first_delta->open();
        items.push_back(std::move(*item));
    }
    co_return items;
}

inline std::string describe(const LlmItem& item) {
    if (!item) return "error: " + item.error().message();
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::TextDelta>) return "text: " + e.text;
            if constexpr (std::is_same_v<T, event::ToolUse>)
                return "tool: " + e.block.id + " " + e.block.name + " " + e.block.input.dump();
            if constexpr (std::is_same_v<T, event::Completed>)
                return "completed: " + std::to_string(e.usage.input_uncached) + "/" +
                       std::to_string(e.usage.input_cache_write) + "/" +
                       std::to_string(e.usage.input_cache_read) + "/" + std::to_string(e.usage.output);
        },
        *item);
}

inline std::vector<std::string> describe_all(const std::vector<LlmItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(describe(i));
    return out;
}

}  // namespace corvane::agent::llm::testing
