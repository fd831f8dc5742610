/*
 * Serves scripted chat completions over loopback HTTP. Each POST takes the next answer off the
 * queue under the mutex and hands it to a chunked content provider, which writes the events one at
 * a time from a server thread. Handlers and the test thread share the queue, the request log, the
 * release flag and the hang-up count, all guarded by the mutex, and the condition variable wakes
 * the test when a request or hang-up comes in. A test scripts its answers before the client asks,
 * since a request that finds the queue empty gets a stock reply.
 */
#pragma once

// An OpenAI-compatible model server on loopback for end-to-end tests: it
// answers each POST /v1/chat/completions with the next scripted answer as a
// server-sent-event stream, in the real wire format, and records every request
// body. An answer may stop part-way and hold the stream open until released,
// sending keep-alive comments meanwhile, so a test can tell when the client
// hung up.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/json.hpp"

namespace corvane::e2e {

class FakeModelServer {
public:
    struct Answer {
        std::vector<std::string> events;  // the JSON texts of "data:" lines, "[DONE]" added at the end
        // After this many events the stream holds until release() or the client leaves.
        std::optional<std::size_t> hold_after;
    };

    static std::string text_chunk(const std::string& text) {
        return Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}}.dump();
    }
    static std::string tool_call_chunk(int index, const std::string& id, const std::string& name,
                                       const Json& arguments) {
        // The arguments are dumped to a string first, because the wire format carries them as JSON
        // text inside JSON: {"a":1} goes out as "{\"a\":1}". The whole call travels in one chunk.
        Json call{{"index", index},
                  {"id", id},
                  {"type", "function"},
                  {"function", Json{{"name", name}, {"arguments", arguments.dump()}}}};
        return Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({call})}}}}})}}
            .dump();
    }
    static std::string finish_chunk(const std::string& reason) {
        return Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", reason}}})}}
            .dump();
    }
    static std::string usage_chunk(int prompt, int completion) {
        // Usage has a chunk of its own with an empty `choices`, so a client cannot count on
        // choices[0] being there.
        return Json{{"choices", Json::array()},
                    {"usage", Json{{"prompt_tokens", prompt}, {"completion_tokens", completion}}}}
            .dump();
    }

    FakeModelServer() {
        m_server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            Answer answer;
            {
                // Logging the body and taking the answer under one lock pairs the nth request with
                // the nth scripted answer, even when requests overlap.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(req.body);
                if (!m_script.empty()) {
                    answer = std::move(m_script.front());
                    m_script.pop_front();
                } else {
                    answer.events = {text_chunk("(no scripted answer)"), finish_chunk("stop")};
                }
                m_cv.notify_all();
            }
            // httplib calls the provider again after each true return until sink.done(), so `sent`
            // lives in the mutable closure to keep the position between calls. `answer` is
            // captured by value because the handler has returned by the time the stream is
            // written.
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, answer, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    for (; sent < answer.events.size(); ++sent) {
                        // With three events and hold_after = 1, event 0 goes out, then `sent`
                        // stays at 1 and each call writes one ping until release(). A hold_after
                        // of 3 would not hold at all, since the loop ends first.
                        if (answer.hold_after && sent == *answer.hold_after && !hold_released()) {
                            const std::string ping = ": keep-alive\n\n";
                            if (!sink.write(ping.data(), ping.size())) {
                                note_hangup();
                                return false;
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                            return true;
                        }
                        const std::string line = "data: " + answer.events[sent] + "\n\n";
                        if (!sink.write(line.data(), line.size())) {
                            note_hangup();
                            return false;
                        }
                    }
                    const std::string done = "data: [DONE]\n\n";
                    sink.write(done.data(), done.size());
                    // Without done() httplib would call the provider again, and each call would
                    // write another [DONE].
                    sink.done();
                    return true;
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeModelServer() {
        // A stream still on hold is let go first, so its provider stops pinging and can finish
        // while the server winds down.
        release();
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

    void script(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(answer));
    }
    void release() {
        std::lock_guard lock(m_mutex);
        // The flag stays set, so answers scripted later with a hold stream straight through.
        m_released = true;
        m_cv.notify_all();
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Waits until `n` requests have arrived.
    bool wait_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_requests.size() >= n; });
    }
    // Waits until a held stream's client has gone.
    bool wait_hangup(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        // The count is not reset, so one failed write in any earlier stream satisfies this at
        // once.
        return m_cv.wait_for(lock, limit, [&] { return m_hangups > 0; });
    }

private:
    bool hold_released() {
        std::lock_guard lock(m_mutex);
        return m_released;
    }
    void note_hangup() {
        std::lock_guard lock(m_mutex);
        ++m_hangups;
        m_cv.notify_all();
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Answer> m_script;
    std::vector<std::string> m_requests;
    bool m_released = false;
    int m_hangups = 0;
};

}  // namespace corvane::e2e
