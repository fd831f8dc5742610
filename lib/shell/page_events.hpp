#pragma once

// The queue of events for the page: held while no document has loaded, then
// run in emission order. Main thread.

#include <webkit2/webkit2.h>
#include <deque>
#include <functional>
#include <string>

namespace corvane::shell {

class PageEvents {
public:
    // Called once the page has run a paced event's script, or when the script
    // is dropped with its view.
    using Done = std::move_only_function<void()>;

    // Events go into `view` once its document has loaded; nullptr holds them.
    void attach(WebKitWebView* view);
    void on_load_changed(WebKitLoadEvent event);
    // Runs one event script (event_script()) now or when the page is ready;
    // `done`, when given, learns when the page has run it, so that a stream of
    // events (terminal output) keeps only a few at a time queued or in flight.
    void deliver(std::string script, Done done = nullptr);

private:
    struct Pending {
        std::string script;
        Done done;
    };

    void run(const std::string& script, Done done);

    WebKitWebView* m_view = nullptr;  // owned by the window
    bool m_ready = false;
    std::deque<Pending> m_pending;
};

}  // namespace corvane::shell
