/*
 * Answers WebKit's requests for one custom scheme out of the embedded asset table. `install` gives
 * WebKit a callback with a bare pointer to this object. From then on `serve` looks up each
 * request, wraps the result in a stream and a response with headers, and finishes the request
 * once, either with an error or with that response.
 */
#include "shell/asset_scheme.hpp"

#include <libsoup/soup.h>

#include "shell/g_handle.hpp"
#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

AssetScheme::AssetScheme(std::span<const Asset> assets, std::string scheme,
                         std::string content_security_policy)
    : m_assets(assets),
      m_scheme(std::move(scheme)),
      m_origin(m_scheme + "://localhost"),
      m_policy(std::move(content_security_policy)) {
}

void AssetScheme::install(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(
        context, m_scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<const AssetScheme*>(data)->serve(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, m_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m_scheme.c_str());
}

void AssetScheme::serve(WebKitURISchemeRequest* request) const {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = m_assets.serve(path ? path : "");
    if (!response) {
        GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, err.get());
        return;
    }
    // The decoded body goes to WebKit as it is, without a second copy of it.
    auto* body = new std::string(std::move(response->body));
    // `bytes` owns the string from here and the stream takes its own reference, so the body lives
    // until the stream is dropped, which may be after this function has returned.
    GBytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto r = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    // The status is 200 also where the table answered an unknown path with a fallback document.
    webkit_uri_scheme_response_set_status(r.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(r.get(), response->mime.c_str());
    GHandle<SoupMessageHeaders, soup_message_headers_unref> headers(
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", m_origin.c_str());
    if (response->is_html)
        soup_message_headers_append(headers.get(), "Content-Security-Policy", m_policy.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(r.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, r.get());
}

}  // namespace corvane::shell
