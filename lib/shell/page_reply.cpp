#include "shell/page_reply.hpp"

#include <memory>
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
        if (!m_reply) return;
        // The reply may come from any thread; WebKit is touched on the main loop only.
        post([reply = std::move(m_reply), context = m_context, text = reply_text(result)] {
            auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
            webkit_script_message_reply_return_value(reply.get(), value.get());
        });
    }

private:
    ScriptReplyPtr m_reply;
    GObjectPtr<JSCContext> m_context;
};

}  // namespace

Reply make_page_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    return [page = std::make_shared<PageReply>(reply, context)](std::expected<Json, Json> result) {
        page->send(result);
    };
}

}  // namespace corvane::shell
