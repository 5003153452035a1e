#pragma once
// The host's inner interface, for the framework's own plugins (GTK types).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "framework/app.h"

namespace plovrin::framework {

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
  static gboolean drain_main_queue(gpointer self);

  void create_window();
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

  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  mutable std::mutex dropped_lock_;
  std::set<std::filesystem::path> dropped_;
};

}  // namespace plovrin::framework
