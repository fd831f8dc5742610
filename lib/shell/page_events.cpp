#include "shell/page_events.hpp"

#include <memory>
#include <utility>

#include "shell/g_handle.hpp"
#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

namespace {

void on_taken(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<PageEvents::Done>> slot(
        static_cast<std::shared_ptr<PageEvents::Done>*>(data));
    GErrorOut err;
    // The value (an event returns nothing of use) and any error are only
    // released here: a failed script counts as taken.
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, err.out()));
    if (auto done = std::exchange(**slot, nullptr)) done();
}

}  // namespace

void PageEvents::attach(WebKitWebView* view) {
    m_view = view;
    if (view) return;
    m_ready = false;
    release_taking();
    // No page will run these any more; their senders must not wait for it.
    for (auto& event : m_pending)
        if (event.done) event.done();
    m_pending.clear();
}

void PageEvents::on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
        m_ready = false;
        // The old document will settle nothing more.
        release_taking();
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    m_ready = true;
    while (!m_pending.empty()) {
        auto next = std::move(m_pending.front());
        m_pending.pop_front();
        run(std::move(next.text), std::move(next.done));
    }
}

void PageEvents::deliver(std::string script) {
    if (m_view && m_ready)
        run(std::move(script), nullptr);
    else
        m_pending.push_back({std::move(script), nullptr});
}

void PageEvents::deliver_paced(std::string message, Done done) {
    if (m_view && m_ready)
        run(std::move(message), std::move(done));
    else
        m_pending.push_back({std::move(message), std::move(done)});
}

void PageEvents::run(std::string text, Done done) {
    if (!done) {
        webkit_web_view_evaluate_javascript(m_view, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return;
    }
    // The body never changes, so the page compiles it once; the message comes
    // as a string argument, which costs the page far less than parsing it as
    // script text. The async function's promise settles once the page's own
    // answer has: a paced event is taken when the page says so, not when its
    // script returns.
    static constexpr std::string_view body = "return window.__corvaneEvent(message);";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "message",
                          g_variant_new_take_string(g_strndup(text.data(), text.size())));
    std::erase_if(m_taking, [](const auto& slot) { return !*slot; });
    auto slot = m_taking.emplace_back(std::make_shared<Done>(std::move(done)));
    webkit_web_view_call_async_javascript_function(m_view, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   &on_taken, new std::shared_ptr<Done>(std::move(slot)));
}

void PageEvents::release_taking() {
    for (auto& slot : std::exchange(m_taking, {}))
        if (auto done = std::exchange(*slot, nullptr)) done();
}

}  // namespace corvane::shell
