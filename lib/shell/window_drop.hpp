#pragma once

// Files dragged over the window, as the page hears of them: "window:drag-enter"
// {paths, position} when a drag comes in, "window:drag-over" {position} as it moves,
// "window:drag-drop" {paths, position} and "window:drag-leave". Positions are in
// device pixels (the page divides by its pixel ratio). Main thread.
//
// GTK reports a leave just before every drop, so a leave is held until the loop's
// next turn (settle_leave()) and forgotten when a drop came in between.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane::shell {

class WindowDrop {
public:
    using Emit = std::function<void(std::string_view event, const corvane::Json& payload)>;

    explicit WindowDrop(Emit emit) : m_emit(std::move(emit)) {}

    // The pointer moved over the window; x and y in the view's logical pixels.
    void motion(double x, double y);
    // The drag's file list, once the view has asked for it.
    void data(std::vector<std::string> paths);
    // True when the caller must call settle_leave() on the loop's next turn.
    bool leave();
    void settle_leave();
    void drop(double x, double y);

    // Device pixels per logical pixel of the view.
    void set_scale(int scale) { m_scale = scale > 0 ? scale : 1; }

    // Local paths of a text/uri-list; anything but a local file is left out.
    static std::vector<std::string> paths_from_uris(const char* const* uris);

private:
    corvane::Json position(double x, double y) const;
    void reset();

    Emit m_emit;
    int m_scale = 1;
    bool m_inside = false;
    bool m_leave_pending = false;
    std::vector<std::string> m_paths;
};

}  // namespace corvane::shell
