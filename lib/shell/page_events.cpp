#include "shell/page_events.hpp"

#include <memory>
#include <utility>

#include "shell/g_handle.hpp"
#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

namespace {

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageEvents::Done> done(static_cast<PageEvents::Done*>(data));
    GErrorOut err;
    // The value (an event script returns nothing of use) and any error are
    // only released here: a failed script counts as run.
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, err.out()));
    (*done)();
}

}  // namespace

void PageEvents::attach(WebKitWebView* view) {
    m_view = view;
    if (view) return;
    m_ready = false;
    // No page will run these any more; their senders must not wait for it.
    for (auto& event : m_pending)
        if (event.done) event.done();
    m_pending.clear();
}

void PageEvents::on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) m_ready = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    m_ready = true;
    while (!m_pending.empty()) {
        auto next = std::move(m_pending.front());
        m_pending.pop_front();
        run(next.script, std::move(next.done));
    }
}

void PageEvents::deliver(std::string script, Done done) {
    if (m_view && m_ready)
        run(script, std::move(done));
    else
        m_pending.push_back({std::move(script), std::move(done)});
}

void PageEvents::run(const std::string& script, Done done) {
    if (!done) {
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &on_evaluated, new Done(std::move(done)));
}

}  // namespace corvane::shell
