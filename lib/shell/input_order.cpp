#include "shell/input_order.hpp"

namespace corvane::shell {

namespace {

// A click waits while the page takes the keys before it, however slowly; when
// the page has taken none for this long, it goes on all the same (a key the
// engine kept to itself) and the count starts again from what the page saw.
constexpr gint64 stall_limit_us = 500'000;
constexpr guint ask_again_ms = 5;
// Only a click this soon after a key waits: later ones go straight on (a held
// click is replayed, which the engine's own double-click counting does not
// always take as the original).
constexpr gint64 recent_key_us = 2'000'000;

const char* const seen_expression = "window.__corvaneKeysSeen | 0";

}  // namespace

const char* InputOrder::page_script() {
    return "window.__corvaneKeysSeen = 0;"
           "window.addEventListener('keydown', () => { window.__corvaneKeysSeen++; }, true);";
}

InputOrder::InputOrder(WebKitWebView* view) : m_view(view), m_alive(new Alive{this}) {
    g_object_ref(m_view);
    g_signal_connect(m_view, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
                         return static_cast<InputOrder*>(d)->on_key(e) ? TRUE : FALSE;
                     }),
                     this);
    for (const char* signal :
         {"button-press-event", "button-release-event", "motion-notify-event", "scroll-event"}) {
        g_signal_connect(m_view, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer d) -> gboolean {
                             return static_cast<InputOrder*>(d)->on_pointer(e) ? TRUE : FALSE;
                         }),
                         this);
    }
}

InputOrder::~InputOrder() {
    g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_timer) g_source_remove(m_timer);
    for (GdkEvent* e : m_held) gdk_event_free(e);
    if (m_asking) {
        m_alive->self = nullptr;  // the pending answer frees it
    } else {
        delete m_alive;
    }
    g_object_unref(m_view);
}

void InputOrder::page_loaded() {
    m_given = 0;
    m_caught_up = true;
}

// Each key asks the page, in the background, whether it has taken them all:
// a click made once it has goes straight on, so a double-click after typing
// on a quiet machine stays the engine's own.
bool InputOrder::on_key(GdkEventKey*) {
    ++m_given;
    m_last_key_at = g_get_monotonic_time();
    m_caught_up = false;
    if (!m_asking && !m_timer) ask_page();
    return false;
}

bool InputOrder::on_pointer(GdkEvent* event) {
    if (m_replaying) return false;
    if (m_held.empty()) {
        const bool click = event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS ||
                           event->type == GDK_3BUTTON_PRESS;
        const gint64 now = g_get_monotonic_time();
        if (!click || m_given == 0 || m_caught_up || now - m_last_key_at > recent_key_us) return false;
        m_progress_at = now;
        m_seen = -1;
    }
    m_held.push_back(gdk_event_copy(event));
    // An answer on its way (or a timer about to ask) serves this click too.
    if (m_held.size() == 1 && !m_asking && !m_timer) ask_page();
    return true;
}

void InputOrder::ask_page() {
    m_asking = true;
    webkit_web_view_evaluate_javascript(
        m_view, seen_expression, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* alive = static_cast<Alive*>(data);
            std::int64_t seen = -1;
            GError* error = nullptr;
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
                if (jsc_value_is_number(value)) seen = jsc_value_to_int32(value);
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            if (!alive->self) {
                delete alive;
                return;
            }
            alive->self->m_asking = false;
            alive->self->answered(seen);
        },
        m_alive);
}

void InputOrder::answered(std::int64_t seen) {
    const bool caught_up = seen < 0 || static_cast<std::uint64_t>(seen) >= m_given;
    const gint64 now = g_get_monotonic_time();
    if (m_held.empty()) {
        // Asked after a key: remember the answer, and ask again while a click
        // could still be held for those keys.
        m_caught_up = caught_up;
        if (!caught_up && now - m_last_key_at <= recent_key_us) ask_later();
        return;
    }
    if (seen > m_seen) {
        m_seen = seen;
        m_progress_at = now;
    }
    if (caught_up || now - m_progress_at >= stall_limit_us) {
        if (seen >= 0) m_given = static_cast<std::uint64_t>(seen);
        m_caught_up = true;
        release();
        return;
    }
    ask_later();
}

void InputOrder::ask_later() {
    if (m_timer) return;
    m_timer = g_timeout_add(
        ask_again_ms,
        +[](gpointer d) -> gboolean {
            auto* self = static_cast<InputOrder*>(d);
            self->m_timer = 0;
            self->ask_page();
            return G_SOURCE_REMOVE;
        },
        this);
}

void InputOrder::release() {
    std::deque<GdkEvent*> held;
    held.swap(m_held);
    m_replaying = true;
    for (GdkEvent* e : held) {
        gtk_widget_event(GTK_WIDGET(m_view), e);
        gdk_event_free(e);
    }
    m_replaying = false;
}

}  // namespace corvane::shell
