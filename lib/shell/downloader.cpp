/*
 * Fetches a URL's whole body into memory with libsoup and hands it, or an error text, to a
 * callback. `fetch` turns down a bad URL by calling back before it returns; otherwise `on_read`
 * answers later from the main loop, using the message kept in `PendingDownload` to read the HTTP
 * status.
 */
#include "shell/downloader.hpp"

#include <fmt/format.h>
#include <memory>

#include "shell/g_handle.hpp"

namespace corvane::shell {

namespace {

struct PendingDownload {
    GObjectPtr<SoupMessage> message;
    Downloader::Done done;
};

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingDownload> p(static_cast<PendingDownload*>(data));
    GErrorOut err;
    GBytesPtr bytes(soup_session_send_and_read_finish(SOUP_SESSION(source), result, err.out()));
    if (!bytes) return p->done(std::unexpected("updater: " + err.text("download failed")));
    gsize size = 0;
    auto* body = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // A completed transfer may still carry an error page, so the status decides: 404 answers
    // "updater: HTTP status 404".
    const auto status = soup_message_get_status(p->message.get());
    if (status != SOUP_STATUS_OK)
        return p->done(std::unexpected(fmt::format("updater: HTTP status {}", static_cast<int>(status))));
    p->done(std::string(body ? body : "", size));
}

}  // namespace

SoupSession* Downloader::session() {
    if (!m_session) m_session = GObjectPtr<SoupSession>::adopt(soup_session_new());
    return m_session.get();
}

void Downloader::fetch(const std::string& url, Done done) {
    if (!url.starts_with("https://"))
        return done(std::unexpected("updater: refusing a non-HTTPS URL " + url));
    auto message = GObjectPtr<SoupMessage>::adopt(soup_message_new("GET", url.c_str()));
    if (!message) return done(std::unexpected("updater: invalid URL " + url));
    // Read before the call below, whose arguments are evaluated in no fixed order: the move there
    // could empty `message` first.
    SoupMessage* raw = message.get();
    soup_session_send_and_read_async(session(), raw, G_PRIORITY_DEFAULT, nullptr, on_read,
                                     new PendingDownload{std::move(message), std::move(done)});
}

}  // namespace corvane::shell
