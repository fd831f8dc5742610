#include "shell/window_drop.hpp"

#include <glib.h>

#include <cmath>
#include <utility>

namespace corvane::shell {

corvane::Json WindowDrop::position(double x, double y) const {
    corvane::Json p = corvane::Json::object();
    p["x"] = std::lround(x * m_scale);
    p["y"] = std::lround(y * m_scale);
    return p;
}

void WindowDrop::reset() {
    m_inside = false;
    m_leave_pending = false;
    m_paths.clear();
}

void WindowDrop::motion(double x, double y) {
    // A leave followed by motion is GTK moving between the window's own widgets.
    m_leave_pending = false;
    corvane::Json payload = corvane::Json::object();
    if (!m_inside) {
        m_inside = true;
        payload["paths"] = m_paths;
        payload["position"] = position(x, y);
        m_emit("window:drag-enter", payload);
        return;
    }
    payload["position"] = position(x, y);
    m_emit("window:drag-over", payload);
}

void WindowDrop::data(std::vector<std::string> paths) {
    m_paths = std::move(paths);
}

bool WindowDrop::leave() {
    if (!m_inside || m_leave_pending) return false;
    m_leave_pending = true;
    return true;
}

void WindowDrop::settle_leave() {
    if (!m_leave_pending) return;
    reset();
    m_emit("window:drag-leave", nullptr);
}

void WindowDrop::drop(double x, double y) {
    corvane::Json payload = corvane::Json::object();
    payload["paths"] = m_paths;
    payload["position"] = position(x, y);
    reset();
    m_emit("window:drag-drop", payload);
}

std::vector<std::string> WindowDrop::paths_from_uris(const char* const* uris) {
    std::vector<std::string> out;
    if (!uris) return out;
    for (auto* u = uris; *u; ++u) {
        // Only local files: the page hands these to an upload, and a remote URI
        // or a hostname other than this machine is no path on this disk.
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*u, &host, nullptr);
        if (path && (!host || g_strcmp0(host, "localhost") == 0)) out.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return out;
}

}  // namespace corvane::shell
