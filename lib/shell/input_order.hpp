#pragma once
// Keeps keys and pointer clicks in the order the user made them. The web engine
// hands the page a key only once the page has taken the one before, but a click
// at once: on a loaded machine a click made right after typing reached the page
// before the last keys, which then went wherever the click had moved the focus.
// A click is held back while the page has not yet seen every key given to the
// view, and the pointer events after it with it; all go on, in order, once it has.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>

namespace corvane::shell {

class InputOrder {
public:
    explicit InputOrder(WebKitWebView* view);
    ~InputOrder();
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    // A new page counts its keys from zero.
    void page_loaded();

    // The page script's part: counts the keys the page has seen.
    static const char* page_script();

private:
    bool on_key(GdkEventKey* event);
    bool on_pointer(GdkEvent* event);
    void ask_page();
    void ask_later();
    void answered(std::int64_t seen);
    void release();

    WebKitWebView* m_view;
    std::uint64_t m_given = 0;  // key presses given to the view
    gint64 m_last_key_at = 0;
    std::deque<GdkEvent*> m_held;
    std::int64_t m_seen = -1;  // the page's last count while a click is held
    gint64 m_progress_at = 0;  // when that count last rose (or the click came)
    bool m_asking = false;
    bool m_caught_up = true;  // the page had taken every key when last asked
    bool m_replaying = false;
    guint m_timer = 0;
    // Cleared when this goes, so an answer arriving later finds nothing to do.
    struct Alive {
        InputOrder* self;
    };
    Alive* m_alive;
};

}  // namespace corvane::shell
