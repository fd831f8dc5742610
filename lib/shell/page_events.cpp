#include "shell/page_events.hpp"

namespace corvane::shell {

void PageEvents::attach(WebKitWebView* view) {
    m_view = view;
    if (!view) m_ready = false;
}

void PageEvents::on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) m_ready = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    m_ready = true;
    while (!m_pending.empty()) {
        run(m_pending.front());
        m_pending.pop_front();
    }
}

void PageEvents::deliver(std::string script) {
    if (m_view && m_ready)
        run(script);
    else
        m_pending.push_back(std::move(script));
}

void PageEvents::run(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace corvane::shell
