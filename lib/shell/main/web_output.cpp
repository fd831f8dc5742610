// Terminal output reaches the page as bytes. The window sends each output event
// as a message to this module, which hands it to the page's event receiver with
// the bytes in a Uint8Array. As a script argument the event is a string a third
// larger (base64 in JSON) that the program encodes, the engine converts and
// copies, and the page parses and decodes again.

#include <cstring>

#include "web_messages.hpp"
#include "web_module.hpp"

namespace corvane::web_module {

namespace {

void reply(WebKitUserMessage* message) {
    webkit_user_message_send_reply(message, webkit_user_message_new(output_message, nullptr));
}

// The page has taken the event: its receiver's promise settled, either way.
void on_settled(gpointer message) {
    reply(static_cast<WebKitUserMessage*>(message));
}

void set(JSCValue* object, const char* name, JSCValue* value) {
    jsc_value_object_set_property(object, name, value);
    g_object_unref(value);
}

// Runs the page's receiver on one event; answers the message once the page has
// taken it. A page without a receiver (none loaded yet, or a failed script)
// takes it at once, as a script argument would be taken.
void deliver(WebKitWebPage* page, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssay)"))) {
        reply(message);
        return;
    }
    const char* event = nullptr;
    const char* session = nullptr;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(&s&s@ay)", &event, &session, &bytes);
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    JSCContext* context = frame ? webkit_frame_get_js_context(frame) : nullptr;
    JSCValue* receiver = context ? jsc_context_get_value(context, "__corvaneEvent") : nullptr;
    JSCValue* result = nullptr;
    if (receiver && jsc_value_is_function(receiver)) {
        // A copy the page owns: the message's bytes are the engine's, and the
        // page's array may outlive the message.
        JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
        if (size) std::memcpy(jsc_value_typed_array_get_data(array, nullptr), data, size);
        JSCValue* payload = jsc_value_new_object(context, nullptr, nullptr);
        set(payload, "session_id", jsc_value_new_string(context, session));
        set(payload, "data", array);
        JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
        set(value, "event", jsc_value_new_string(context, event));
        set(value, "payload", payload);
        result = jsc_value_function_call(receiver, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        g_object_unref(value);
        jsc_context_clear_exception(context);
    }
    g_variant_unref(bytes);

    JSCValue* then =
        result && jsc_value_is_object(result) ? jsc_value_object_get_property(result, "then") : nullptr;
    if (then && jsc_value_is_function(then)) {
        // One function for both outcomes; a promise calls one of them once.
        JSCValue* settle = jsc_value_new_function(context, nullptr, G_CALLBACK(on_settled),
                                                  g_object_ref(message), g_object_unref, G_TYPE_NONE, 0);
        JSCValue* chained = jsc_value_object_invoke_method(result, "then", JSC_TYPE_VALUE, settle,
                                                           JSC_TYPE_VALUE, settle, G_TYPE_NONE);
        if (chained) g_object_unref(chained);
        g_object_unref(settle);
        jsc_context_clear_exception(context);
    } else {
        reply(message);
    }
    if (then) g_object_unref(then);
    if (result) g_object_unref(result);
    if (receiver) g_object_unref(receiver);
    if (context) g_object_unref(context);
}

}  // namespace

void start_output(WebKitWebExtension* extension) {
    g_signal_connect(
        extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
            g_signal_connect(
                page, "user-message-received",
                G_CALLBACK(+[](WebKitWebPage* p, WebKitUserMessage* message, gpointer) -> gboolean {
                    if (std::strcmp(webkit_user_message_get_name(message), output_message) != 0) return FALSE;
                    deliver(p, message);
                    return TRUE;
                }),
                nullptr);
            webkit_web_page_send_message_to_view(page, webkit_user_message_new(output_ready_message, nullptr),
                                                 nullptr, nullptr, nullptr);
        }),
        nullptr);
}

}  // namespace corvane::web_module
