#pragma once

// The queue of events for the page: held while no document has loaded, then
// run in emission order. Main thread.

#include <webkit2/webkit2.h>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::shell {

class PageEvents {
public:
    // Called once the page has taken a paced event (its script has run, and the
    // promise it answered, if any, has settled), or when the event is dropped
    // with its view or its document.
    using Done = std::move_only_function<void()>;

    // Events go into `view` once its document has loaded; nullptr holds them.
    void attach(WebKitWebView* view);
    void on_load_changed(WebKitLoadEvent event);
    // Runs one event script (event_script()) now or when the page is ready.
    void deliver(std::string script);
    // One event as its JSON message ({"event": …, "payload": …}), handed to the
    // page's receiver as an argument rather than as script text for the page to
    // parse; `done` learns when the page has taken it, so that a stream of events
    // (terminal output) keeps only a few at a time queued or in flight.
    void deliver_paced(std::string message, Done done);
    // A terminal output event, paced: to the page's module as bytes once the
    // module has said it is there, else as deliver_paced's JSON message with the
    // bytes in base64.
    void deliver_output(std::string event, std::string session_id, std::string bytes, Done done);

private:
    // A script, or with `done` a paced event's message; with `session_id` an
    // output event, `text` its bytes.
    struct Pending {
        std::string text;
        Done done;
        std::string event = {};
        std::string session_id = {};
    };

    void run(std::string text, Done done);
    void run_output(std::string event, std::string session_id, std::string bytes, Done done);
    std::shared_ptr<Done> take_later(Done done);
    static void on_output_answered(GObject* view, GAsyncResult* result, gpointer data);

    WebKitWebView* m_view = nullptr;  // owned by the window
    gulong m_module_signal = 0;
    bool m_ready = false;
    // The page's module takes output messages (it said so once loaded).
    bool m_module = false;
    std::deque<Pending> m_pending;
    // Paced events the page has not yet taken; a document that goes (reload,
    // closed view) takes them all.
    std::vector<std::shared_ptr<Done>> m_taking;

    void release_taking();
};

}  // namespace corvane::shell
