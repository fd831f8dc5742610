#include "shell/page_reply.hpp"

#include <memory>
#include <string>
#include <utility>

#include "shell/g_handle.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main_thread.hpp"

namespace corvane::shell {

namespace {

using ScriptReplyPtr = GHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(GObjectPtr<JSCContext>::ref(context)) {}
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply() {
        if (m_reply) send(failure("the call ended without a reply"));
    }

    void send(const std::expected<Json, Json>& result) {
        if (m_reply) deliver(reply_text(result));
    }

    // The core's own JSON text goes into the reply as it is: no tree, no dump.
    void send(JsonText json) {
        if (m_reply) deliver(ok_reply_text(std::move(json).text()));
    }

private:
    void deliver(std::string text) {
        // The reply may come from any thread; WebKit is touched on the main loop only.
        post([reply = std::move(m_reply), context = m_context, text = std::move(text)]() mutable {
            // With its length given, an ASCII text is taken in one copy; read as a
            // C string, a listing of megabytes takes the engine ten times longer.
            auto* owned = new std::string(std::move(text));
            GBytesPtr bytes(g_bytes_new_with_free_func(
                owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                owned));
            auto value =
                GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes.get()));
            webkit_script_message_reply_return_value(reply.get(), value.get());
        });
    }

    ScriptReplyPtr m_reply;
    GObjectPtr<JSCContext> m_context;
};

}  // namespace

Reply make_page_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto page = std::make_shared<PageReply>(reply, context);
    return Reply([page](std::expected<Json, Json> result) { page->send(result); },
                 [page](JsonText json) { page->send(std::move(json)); });
}

}  // namespace corvane::shell
