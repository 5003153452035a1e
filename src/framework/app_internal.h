#pragma once
// The host's inner interface, for the framework's own plugins (GTK types).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "framework/app.h"

namespace plovrin::framework {

// Answers a request of the page's scheme with `bytes` (app.cpp).
void respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type,
             const char* csp, int status);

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
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const AppConfig& config() const { return spec_.config; }
  GtkApplication* gtk_app() const { return gtk_app_; }

  int run(int argc, char** argv);

  // Output streams (app_output.cpp).
  struct Flow;
  static constexpr size_t kHighWater = size_t{4} << 20;
  static constexpr size_t kLowWater = size_t{1} << 20;
  bool emit_flow(Flow& flow, std::string_view event, const Json& payload, size_t bytes);
  void close_flow(uint64_t key);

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
  GtkApplication* gtk_app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, Operation, std::less<>> operations_;

  // What the main thread runs next, in order.
  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  // Events toward the page (app_events.cpp), guarded by events_lock_.
  static constexpr size_t kEventBatch = size_t{1} << 20;  // about what one response holds
  static std::string new_token();
  void on_pull(WebKitURISchemeRequest* request);
  static gboolean flush_idle(gpointer self);
  void flush_events(bool even_empty);  // main thread
  void reset_events();                 // a new document
  uint64_t current_document();
  std::string reply_place(uint64_t document);  // the reply's place in the order, or ""

  std::string token_;
  std::mutex events_lock_;
  std::deque<std::string> event_chunks_;  // JSON arrays, the last one still open
  uint64_t sequence_ = 0;                 // of the last event or reply of the document
  uint64_t document_ = 0;
  WebKitURISchemeRequest* held_ = nullptr;  // the channel's request, until there are events
  bool flush_scheduled_ = false;
  static constexpr size_t kQuickBatch = size_t{8} << 10;  // at most, and the budget's cap
  static constexpr double kQuickRate = 32 << 10;          // bytes a second
  double quick_budget_ = kQuickBatch;
  std::chrono::steady_clock::time_point quick_refilled_ = std::chrono::steady_clock::now();
  struct QuickPull {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    void finish(const char* body);  // null: the document is gone
  };
  QuickPull quick_;  // the channel's message for small batches, until there are events
  // Sent through the web process extension (web_extension.cpp) once the
  // document's channel asked for it: a batch a message, two at a time, so one
  // waits in the web process while the page takes the other. More on their way
  // let the web process hold more of a flood at once: under bench/flood it
  // grew by 128-159 MiB with three or four, by 111-120 MiB with two.
  static constexpr int kPushesInFlight = 2;
  bool pushing_ = false;
  int pushes_in_flight_ = 0;
  void push_events(std::unique_lock<std::mutex>& hold);  // main thread, events_lock_ held
  static void on_pushed(GObject* view, GAsyncResult* result, gpointer sent);
  static gboolean on_quick_pull(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                gpointer self);

  std::mutex flows_lock_;
  std::map<uint64_t, std::shared_ptr<Flow>> flows_;
  uint64_t next_flow_ = 0;
  uint64_t generation_ = 0;  // of the document: acknowledgements of an older one are ignored

  mutable std::mutex dropped_lock_;
  std::set<std::filesystem::path> dropped_;
};

}  // namespace plovrin::framework
