#include "shell/page_events.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "core/base64.hpp"
#include "shell/bridge.hpp"
#include "shell/g_handle.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main/web_messages.hpp"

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

// An output message on its way: who waits for the page to take it, and the
// bytes, kept for the script route should the module not take the message.
struct OutputSlot {
    PageEvents* events;
    std::shared_ptr<PageEvents::Done> done;
    std::string event;
    std::string session_id;
    GVariant* bytes;  // owned
};

std::string output_json(std::string_view event, std::string_view session_id, std::string_view bytes) {
    return dump_json(
        Json{{"event", event},
             {"payload", {{"session_id", session_id}, {"data_b64", core::base64_encode_unpadded(bytes)}}}});
}

}  // namespace

void PageEvents::attach(WebKitWebView* view) {
    if (m_view && m_module_signal) g_signal_handler_disconnect(m_view, m_module_signal);
    m_module_signal = 0;
    m_view = view;
    if (view) {
        m_module_signal = g_signal_connect(
            view, "user-message-received",
            G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                if (std::strcmp(webkit_user_message_get_name(message), web_module::output_ready_message) != 0)
                    return FALSE;
                static_cast<PageEvents*>(data)->m_module = true;
                return TRUE;
            }),
            this);
        return;
    }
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
        if (next.session_id.empty())
            run(std::move(next.text), std::move(next.done));
        else
            run_output(std::move(next.event), std::move(next.session_id), std::move(next.text),
                       std::move(next.done));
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

void PageEvents::deliver_output(std::string event, std::string session_id, std::string bytes, Done done) {
    if (m_view && m_ready)
        run_output(std::move(event), std::move(session_id), std::move(bytes), std::move(done));
    else
        m_pending.push_back({std::move(bytes), std::move(done), std::move(event), std::move(session_id)});
}

void PageEvents::run_output(std::string event, std::string session_id, std::string bytes, Done done) {
    if (!m_module) {
        run(output_json(event, session_id, bytes), std::move(done));
        return;
    }
    auto* held = new std::string(std::move(bytes));
    GVariant* data = g_variant_ref_sink(g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, held->data(), held->size(), TRUE,
        +[](gpointer p) { delete static_cast<std::string*>(p); }, held));
    GVariant* params = g_variant_new("(ss@ay)", event.c_str(), session_id.c_str(), data);
    auto* slot =
        new OutputSlot{this, take_later(std::move(done)), std::move(event), std::move(session_id), data};
    webkit_web_view_send_message_to_page(m_view, webkit_user_message_new(web_module::output_message, params),
                                         nullptr, &PageEvents::on_output_answered, slot);
}

void PageEvents::on_output_answered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<OutputSlot> slot(static_cast<OutputSlot*>(data));
    GErrorOut err;
    auto answer = GObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, err.out()));
    const bool unhandled = !answer && err.get() && err.get()->domain == WEBKIT_USER_MESSAGE_ERROR &&
                           err.get()->code == WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE;
    // Released already when the view or its document went; the events object
    // is only looked at while it is not.
    auto done = std::exchange(*slot->done, nullptr);
    if (unhandled && done && slot->events->m_view == WEBKIT_WEB_VIEW(view)) {
        // No module took it after all: the script route from here on.
        slot->events->m_module = false;
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(slot->bytes, &size, 1));
        slot->events->run(output_json(slot->event, slot->session_id, std::string_view(bytes, size)),
                          std::move(done));
    } else if (done) {
        done();
    }
    g_variant_unref(slot->bytes);
}

std::shared_ptr<PageEvents::Done> PageEvents::take_later(Done done) {
    std::erase_if(m_taking, [](const auto& slot) { return !*slot; });
    return m_taking.emplace_back(std::make_shared<Done>(std::move(done)));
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
    auto slot = take_later(std::move(done));
    webkit_web_view_call_async_javascript_function(m_view, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   &on_taken, new std::shared_ptr<Done>(std::move(slot)));
}

void PageEvents::release_taking() {
    for (auto& slot : std::exchange(m_taking, {}))
        if (auto done = std::exchange(*slot, nullptr)) done();
}

}  // namespace corvane::shell
