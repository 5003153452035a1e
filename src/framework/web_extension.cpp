// The web process's side of the page's events (app_events.cpp). The host sends
// each batch as one message of bytes to the page; this hands it, as one
// ordinary string of the engine, to the function that the channel script
// defined in the bridge world of the top frame (bridge_script.h), and replies
// when it ran, which lets the host send the next one. The bridge world is out
// of reach of the page's scripts and of every frame inside the page. The
// extension also marks that world, so that the channel knows the host may
// send instead of being asked.
#include <webkit2/webkit-web-extension.h>

#include "framework/bridge_script.h"
#include "framework/glib_ref.h"

namespace plovrin::framework {
// The web process's types, held as the window's are (framework/gtk_ref.h).
template <>
struct RefTraits<JSCContext> : ObjectTraits<JSCContext> {};
template <>
struct RefTraits<JSCValue> : ObjectTraits<JSCValue> {};
template <>
struct RefTraits<WebKitUserMessage> : ObjectTraits<WebKitUserMessage> {};
}  // namespace plovrin::framework

namespace {

using plovrin::framework::adopt;
using plovrin::framework::kBridgeWorld;
using plovrin::framework::kEventsMessage;
using plovrin::framework::kPushMark;
using plovrin::framework::kTakeFunction;

WebKitScriptWorld* bridge_world() {
  // Kept for the life of the web process.
  static WebKitScriptWorld* world = webkit_script_world_new_with_name(kBridgeWorld);
  return world;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEventsMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  bool taken = false;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    const auto js = adopt(webkit_frame_get_js_context_for_script_world(frame, bridge_world()));
    const auto take = adopt(jsc_context_get_value(js.get(), kTakeFunction));
    if (jsc_value_is_function(take.get())) {
      const auto text = adopt(jsc_value_new_string_from_bytes(
          js.get(), adopt(g_variant_get_data_as_bytes(parameters)).get()));
      adopt(jsc_value_function_call(take.get(), JSC_TYPE_VALUE, text.get(), G_TYPE_NONE));
      taken = true;
    }
  }
  // No channel (a document that is gone or not yet ready): the host hears it.
  const auto answer = adopt(webkit_user_message_new(kEventsMessage, g_variant_new_boolean(taken)));
  webkit_user_message_send_reply(message, answer.get());
  return TRUE;
}

void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame) || webkit_web_page_get_main_frame(page) != frame) return;
  const auto js = adopt(webkit_frame_get_js_context_for_script_world(frame, bridge_world()));
  jsc_context_set_value(js.get(), kPushMark, adopt(jsc_value_new_boolean(js.get(), TRUE)).get());
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(bridge_world(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
