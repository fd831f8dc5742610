#pragma once

// HTTPS downloads on the main loop, for the updater. Main thread.

#include <libsoup/soup.h>
#include <expected>
#include <functional>
#include <string>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

class Downloader {
public:
    using Done = std::move_only_function<void(std::expected<std::string, std::string>)>;

    // GET over HTTPS; `done` gets the body, or the failure text when the URL is
    // not HTTPS, the transfer fails or the status is not 200.
    void fetch(const std::string& url, Done done);

private:
    SoupSession* session();

    GObjectPtr<SoupSession> m_session;  // made at the first download
};

}  // namespace corvane::shell
