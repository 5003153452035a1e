// Measuring hooks, present only under --automation: the bare WebKit
// mechanisms that the bridge is built on, so a benchmark can compare our
// invoke and events against them in the same web view and the same run.
//   window.webkit.messageHandlers.benchEcho.postMessage(x)  -> x   (bare echo)
//   invoke("__bench_emit", {count, size})  -> `count` "bench-event" events of `size` bytes
//   invoke("__bench_eval", {count, size})  -> the same payloads through bare
//                                            evaluate_javascript calls of window.__benchSink
#include "framework/app_internal.h"

namespace plovrin::framework {

namespace {
gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
              gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}
}  // namespace

void App::install_bench_hooks(WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-with-reply-received::benchEcho", G_CALLBACK(echo),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchEcho",
                                                                         nullptr);
}

bool App::handle_bench_call(const Call& call, Reply& answer) {
  if (call.name != "__bench_emit" && call.name != "__bench_eval") return false;
  int count = call.args.value("count", 0);
  size_t size = call.args.value("size", size_t{0});
  Json payload = {{"data", std::string(size, 'x')}};
  if (call.name == "__bench_emit") {
    for (int i = 0; i < count; ++i) emit("bench-event", payload);
  } else {
    // A bare emitter still writes each payload into its script.
    for (int i = 0; i < count; ++i) {
      std::string script = "window.__benchSink(" + to_wire(payload) + ")";
      webkit_web_view_evaluate_javascript(view(), script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  answer(Json(nullptr));
  return true;
}

}  // namespace plovrin::framework
