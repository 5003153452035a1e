#pragma once
// The host's inner interface, for the framework's own plugins (GTK types).
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "framework/app.h"
#include "framework/flow_control.h"
#include "framework/gtk_ref.h"
#include "framework/page_events.h"

namespace plovrin::framework {

// Answers a request of the page's scheme with `bytes` (app.cpp).
void respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type,
             const char* csp, int status);

// One batch of the page's events as the message that carries it to the web
// process (app_events.cpp); the bytes are let go of with the message.
Ref<WebKitUserMessage> events_message(Ref<GBytes> body);

class App final : public Host {
 public:
  explicit App(AppSpec spec);
  ~App() override;

  // Host
  void emit(std::string_view event, const Json& payload) override;
  std::unique_ptr<OutputStream> open_output(std::string id, std::function<void()> resume) override;
  std::filesystem::path cache_dir() const override;
  bool was_dropped(const std::filesystem::path& path) const override;

  // For plugins.
  void add_operation(std::string name, Operation op);
  void add_dropped(const std::filesystem::path& path);
  void post_main(std::function<void()> fn);  // runs fn on the main thread, in order
  // Borrowed: the App holds them as long as it lives.
  GtkWindow* window() const { return window_.get(); }
  WebKitWebView* view() const { return view_.get(); }
  const AppConfig& config() const { return spec_.config; }

  int run(int argc, char** argv);

  // Output streams (app_output.cpp).
  FlowControl& flows() { return flows_; }
  bool emit_flow(FlowControl::Key key, std::string_view event, const Json& payload, size_t bytes);

 private:
  static void on_activate(GtkApplication*, gpointer self);
  static void on_shutdown(GApplication*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static void on_scheme(WebKitURISchemeRequest*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);  // context_menu.cpp
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean drain_main_queue(gpointer self);

  void create_window();
  // Queues `[seq, event, payload{tail}]` for the page, in order with every other emit.
  void emit_event(std::string_view event, const Json& payload, std::string_view tail);
  void acknowledge(const Json& acks);  // the page's acknowledgement of stream bytes
  void reset_flows();                  // a new document: nothing is pending any more
  void handle_call(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js);
  void install_bench_hooks(WebKitUserContentManager* content);  // bench_hooks.cpp
  bool handle_bench_call(const Call& call, Reply& answer);
  void restore_window_state();
  void save_window_state_now();
  std::filesystem::path state_file() const;

  AppSpec spec_;
  CommandHandler commands_;
  Ref<GtkApplication> gtk_app_;
  Ref<GtkWindow> window_;
  Ref<WebKitWebView> view_;
  Ref<WebKitWebContext> context_;
  std::map<std::string, Operation, std::less<>> operations_;

  // What the main thread runs next, in order.
  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  // Events toward the page (app_events.cpp, framework/page_events.h).
  static std::string new_token();
  std::unique_ptr<PageEvents> new_page_events();
  void watch_events();  // the main loop flushes when the queue's descriptor wakes it
  void on_pull(WebKitURISchemeRequest* request);
  void reset_events();  // a new document
  uint64_t current_document();
  std::string reply_place(uint64_t document);  // the reply's place in the order, or ""
  static void on_pushed(GObject* view, GAsyncResult* result, gpointer sent);
  static gboolean on_quick_pull(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                gpointer self);

  std::string token_;
  std::unique_ptr<PageEvents> events_;
  guint events_watch_ = 0;

  FlowControl flows_;  // acknowledgements of an older document are ignored

  mutable std::mutex dropped_lock_;
  std::set<std::filesystem::path> dropped_;
};

}  // namespace plovrin::framework
