#include <glib-unix.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "framework/app_internal.h"
#include "framework/assets.h"
#include "framework/bridge_script.h"
#include "framework/envelope.h"
#include "framework/window_state.h"

namespace plovrin::framework {

namespace {

constexpr const char* kScheme = "orvella";
constexpr const char* kOrigin = "orvella://app";
constexpr const char* kPluginPrefix = "plugin:";
// The page's acknowledgement of stream output (see app_output.cpp).
constexpr std::string_view kAckCommand = "__plovrin_ack";

bool is_own_page(const char* uri) {
  std::string_view u = uri ? uri : "";
  return u.rfind(std::string(kOrigin) + "/", 0) == 0 || u == kOrigin;
}

std::string envelope_ok(const Json& value) { return to_wire(Json{{"ok", true}, {"value", value}}); }
std::string envelope_error(const std::string& error) {
  return to_wire(Json{{"ok", false}, {"error", error}});
}

// The web view keeps the page's storage (local storage and its write-ahead
// log among it) under the user's data and cache directories, named after the
// program. Others may not read it: the directories are made the user's alone
// before the web view opens them, and what an earlier run left there is
// made private too.
void make_web_storage_private() {
  namespace fs = std::filesystem;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    fs::path dir = fs::path(base) / g_get_prgname();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || fs::is_symlink(dir, ec)) continue;
    // Only what others may do is taken away; the user's own bits stay.
    const auto others = fs::perms::group_all | fs::perms::others_all;
    fs::permissions(dir, others, fs::perm_options::remove, ec);
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      auto status = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_directory(status) || fs::is_regular_file(status))
        fs::permissions(it->path(), others, fs::perm_options::remove, ec);
      ec.clear();
    }
  }
}

// Why the web view will not be able to keep the page's local storage (its
// folder cannot be made or written), or empty. The web view then keeps it in
// memory without a word, and it is lost at exit; the page is told instead.
std::string web_storage_problem() {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(g_get_user_data_dir()) / g_get_prgname() / "localstorage";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  fs::path probe = dir / ".write-test";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write in " + dir.string() + ": " + std::strerror(errno);
  bool written = write(fd, "x", 1) == 1;
  int saved = errno;
  close(fd);
  unlink(probe.c_str());
  if (!written) return "cannot write in " + dir.string() + ": " + std::strerror(saved);
  return {};
}

}  // namespace

App::App(AppSpec spec) : spec_(std::move(spec)), events_(new_page_events()) {}

App::~App() {
  if (events_watch_) g_source_remove(events_watch_);
  // The window owns the view; destroyed, it lets go of it, and the web
  // process with the view.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

// ---- Host ------------------------------------------------------------------

std::filesystem::path App::cache_dir() const { return g_get_user_cache_dir(); }

bool App::was_dropped(const std::filesystem::path& path) const {
  std::lock_guard hold(dropped_lock_);
  return dropped_.count(path) > 0;
}

void App::add_dropped(const std::filesystem::path& path) {
  std::lock_guard hold(dropped_lock_);
  dropped_.insert(path);
}

void App::add_operation(std::string name, Operation op) {
  operations_[std::move(name)] = std::move(op);
}

// One idle source drains a FIFO, so replies from worker threads reach the
// page in the order they were posted.
void App::post_main(std::function<void()> fn) {
  std::lock_guard hold(queue_lock_);
  queue_.push_back(std::move(fn));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // An idle source, not g_main_context_invoke: that would run at once when
    // called on the main thread, inside this lock.
    g_idle_add_full(G_PRIORITY_DEFAULT, &App::drain_main_queue, this, nullptr);
  }
}

gboolean App::drain_main_queue(gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard hold(self->queue_lock_);
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

// ---- Command bridge --------------------------------------------------------

gboolean App::on_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  // Only our own page may call: a navigation elsewhere is refused anyway, but a
  // stray document must never reach the commands.
  if (!self->view_ || !is_own_page(webkit_web_view_get_uri(self->view_.get())) ||
      !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  const auto text = adopt(jsc_value_to_string(value));
  self->handle_call(text ? text.get() : "", reply, jsc_value_get_context(value));
  return TRUE;
}

void App::handle_call(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js) {
  // Held until the answer is given on the main thread (the GLib objects are
  // touched only there).
  auto send = [this, reply = retain(reply), js = retain(js)](std::string wire) {
    post_main([reply, js, wire = std::move(wire)] {
      webkit_script_message_reply_return_value(
          reply.get(), adopt(jsc_value_new_string(js.get(), wire.c_str())).get());
    });
  };
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The reply takes its place among the events when it is given: the page
  // sees what the command emitted before it first, and what follows it after.
  Reply answer = [this, send, answered, document = current_document()](Result<Json> result) {
    if (answered->exchange(true)) return;  // each call is answered exactly once
    send(reply_place(document) + "\n" +
         (result ? envelope_ok(*result) : envelope_error(result.error())));
  };

  auto message = parse_message(text);
  if (!message) return answer(fail(message.error()));
  auto parsed = to_call(*message);
  if (!parsed) return answer(fail(parsed.error()));
  Call call = std::move(*parsed);

  if (call.name == kAckCommand) {
    acknowledge(call.args);
    // Out of the order: nothing waits for it, and events need not wait for it.
    answered->store(true);
    return send("\n" + envelope_ok(Json(nullptr)));
  }
  if (spec_.automation && handle_bench_call(call, answer)) return;
  if (call.name.rfind(kPluginPrefix, 0) == 0) {
    if (!spec_.config.granted.count(call.name)) {
      answer(fail(call.name + " not allowed: the window \"" + spec_.config.window.label +
                  "\" has no permission for this command"));
      return;
    }
    auto op = operations_.find(call.name);
    if (op == operations_.end()) {
      answer(fail("Command " + call.name + " not found"));
      return;
    }
    // A plugin that throws on arguments it did not expect answers with the
    // error; the call is answered once whatever it did before.
    try {
      op->second(*this, call.args, answer);
    } catch (...) {
      answer(fail(internal_error(std::current_exception())));
    }
    return;
  }
  std::string name = call.name;
  if (!commands_ || !commands_(std::move(call), answer))
    answer(fail("Command " + name + " not found"));
}

// ---- Embedded page ---------------------------------------------------------

void respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type,
             const char* csp, int status) {
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  const auto response = adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  webkit_uri_scheme_response_set_status(response.get(), status, status == 200 ? nullptr : "Gone");
  auto headers = adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  if (csp) soup_message_headers_append(headers.get(), "Content-Security-Policy", csp);
  // The headers replace the response's own: the type must be among them, or
  // "nosniff" makes WebKit refuse the stylesheet.
  soup_message_headers_append(headers.get(), "Content-Type", content_type);
  soup_message_headers_append(headers.get(), "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void App::on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::string_view(path) == kEventsPath) return self->on_pull(request);
  auto asset = find_asset(embedded_assets(), path && *path ? path : "/");
  if (!asset) {
    const auto error = adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  respond(request, bytes_of(std::make_unique<std::string>(std::move(asset->bytes))).get(),
          asset->content_type.c_str(), self->spec_.config.content_security_policy.c_str(), 200);
}

gboolean App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);  // the window shows our page and nothing else
  }
  return TRUE;
}

// A new document (a reload, the first load): nothing of the old one is
// pending any more, and nobody is left to use what it opened.
void App::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<App*>(self_ptr);
  self->reset_events();
  self->reset_flows();
  if (self->spec_.document_replaced) self->spec_.document_replaced();
}

// ---- Automation (WebKitWebDriver) -----------------------------------------

namespace {
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  gtk_widget_show_all(GTK_WIDGET(self->window()));
  return self->view();
}
}  // namespace

void App::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  const auto info = adopt(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), self->spec_.config.product_name.c_str());
  webkit_application_info_set_version(info.get(), 1, 0, 5);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
}

// ---- Window ----------------------------------------------------------------

gboolean App::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  self->save_window_state_now();
  // The close is vetoed; what it means is the page's decision.
  self->emit("app:close-requested", Json(nullptr));
  return TRUE;
}

std::filesystem::path App::state_file() const {
  return std::filesystem::path(g_get_user_config_dir()) / spec_.config.identifier /
         "window-state.json";
}

void App::restore_window_state() {
  auto state = load_window_state(state_file());
  if (!state) {
    gtk_window_set_default_size(window(), spec_.config.window.width, spec_.config.window.height);
    return;
  }
  gtk_window_set_default_size(window(), state->width, state->height);
  if (state->has_position) gtk_window_move(window(), state->x, state->y);
  if (state->maximized) gtk_window_maximize(window());
  if (state->fullscreen) gtk_window_fullscreen(window());
  // A window saved hidden is shown anyway: nothing else could bring it back.
}

void App::save_window_state_now() {
  if (!window()) return;
  WindowState s;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  s.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window()));
  s.decorated = gtk_window_get_decorated(window());
  if (s.maximized || s.fullscreen) {
    // Keep the normal geometry saved earlier, so leaving maximised restores it.
    if (auto previous = load_window_state(state_file())) {
      s.width = previous->width;
      s.height = previous->height;
      s.x = previous->x;
      s.y = previous->y;
      s.has_position = previous->has_position;
    }
  }
  if (s.width <= 0) {
    gtk_window_get_size(window(), &s.width, &s.height);
    gtk_window_get_position(window(), &s.x, &s.y);
    s.has_position = true;
  }
  save_window_state(state_file(), s);
}

void App::create_window() {
  const auto& config = spec_.config;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", config.window.dark,
               nullptr);
  // The terminal's hidden input holds the focus whenever the terminal is shown,
  // and its caret, invisible as it is, blinking woke the web process and the
  // display's frame clock in this one about twice a second while nothing
  // happened. (The terminal draws a cursor of its own that does not blink.)
  // Turning blinking off is worse: the web view then asks for every frame.
  // So the caret blinks, once in a very long while.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", G_MAXINT, nullptr);

  make_web_storage_private();
  context_ = adopt(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, &App::on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (spec_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&App::on_automation_started),
                     this);
  }

  // The web process extension takes the page's events in one message a
  // batch; without it the page pulls them, slower (bridge_script.h).
  std::error_code failed;
  const auto extensions =
      std::filesystem::read_symlink("/proc/self/exe", failed).parent_path() / "web-extensions";
  if (std::filesystem::exists(extensions / "libplovrin-web-extension.so", failed)) {
    webkit_web_context_set_web_extensions_directory(context_.get(), extensions.c_str());
  } else {
    std::fprintf(stderr, "plovrin: no web process extension in %s: the page pulls its events\n",
                 extensions.c_str());
  }

  const auto content = adopt(webkit_user_content_manager_new());
  // The channel exists only in a script world of its own, set up in the top
  // frame alone: neither the page's scripts nor a frame inside the page can
  // post to it (see bridge_script.h).
  // The channel's requests for events carry a secret of this run (bridge_script.h).
  token_ = new_token();
  const std::string channel = channel_script(token_);
  const std::string bridge(bridge_script());
  for (auto [source, world] :
       {std::pair{channel.c_str(), kBridgeWorld}, {bridge.c_str(), nullptr}}) {
    const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    const auto script = adopt(
        world ? webkit_user_script_new_for_world(source, frames, time, world, nullptr, nullptr)
              : webkit_user_script_new(source, frames, time, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  if (auto problem = web_storage_problem(); !problem.empty()) {
    // Read by the page's store (ui/src/store/storage.ts) when it opens web storage.
    std::string source = "window.__PLOVRIN_STORAGE_PROBLEM__ = " + Json(problem).dump() + ";";
    const auto script = adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  g_signal_connect(content.get(), "script-message-with-reply-received::plovrin",
                   G_CALLBACK(&App::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "plovrin",
                                                                         kBridgeWorld);
  g_signal_connect(content.get(), "script-message-with-reply-received::plovrinEvents",
                   G_CALLBACK(&App::on_quick_pull), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), "plovrinEvents", kBridgeWorld);
  if (spec_.automation) install_bench_hooks(content.get());

  // Ours besides the window's: the view outlives nothing that points at it.
  view_ = adopt(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                   content.get(), "is-controlled-by-automation", spec_.automation, nullptr)));
  watch_events();
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_enable_developer_extras(settings, spec_.automation);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&App::on_decide_policy), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&App::on_load_changed), this);
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(&App::on_context_menu), this);

  // GTK's list of windows holds the window until it is destroyed; this one
  // more reference keeps the pointer good until the App lets go of it.
  window_ = retain(GTK_WINDOW(gtk_application_window_new(gtk_app_.get())));
  gtk_window_set_title(window(), config.window.title.c_str());
  gtk_widget_set_name(GTK_WIDGET(window()), config.window.label.c_str());
  if (!spec_.icon_png.empty()) {
    const auto loader = adopt(gdk_pixbuf_loader_new());
    const bool read = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(spec_.icon_png.data()), spec_.icon_png.size(),
        nullptr);
    if (gdk_pixbuf_loader_close(loader.get(), nullptr) && read) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
        gtk_window_set_default_icon(icon);
        gtk_window_set_icon(window(), icon);
      }
    }
  }
  g_signal_connect(window(), "delete-event", G_CALLBACK(&App::on_delete), this);
  gtk_container_add(GTK_CONTAINER(window()), GTK_WIDGET(view()));
  restore_window_state();

  for (auto& plugin : spec_.plugins) plugin.install(*this);

  webkit_web_view_load_uri(view(), (std::string(kOrigin) + "/" + "index.html").c_str());
  gtk_widget_show_all(GTK_WIDGET(window()));
}

void App::on_activate(GtkApplication*, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  if (!self->window_) {
    self->create_window();
    return;
  }
  // A second launch: bring the running window back.
  gtk_widget_show(GTK_WIDGET(self->window()));
  gtk_window_present(self->window());
}

void App::on_shutdown(GApplication*, gpointer self_ptr) {
  static_cast<App*>(self_ptr)->save_window_state_now();
}

namespace {
gboolean quit_on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}
void quit_action(GSimpleAction*, GVariant*, gpointer app) {
  g_application_quit(G_APPLICATION(app));
}
}  // namespace

int App::run(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "error while building the application: cannot open the display\n";
    return 101;
  }
  commands_ = spec_.commands ? spec_.commands(*this) : CommandHandler{};
  // Under automation several instances run side by side (tests); otherwise a
  // second launch activates the running instance.
  auto flags = spec_.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  gtk_app_ = adopt(gtk_application_new(spec_.config.identifier.c_str(), flags));
  GtkApplication* gtk_app = gtk_app_.get();
  g_signal_connect(gtk_app, "activate", G_CALLBACK(&App::on_activate), this);
  g_signal_connect(gtk_app, "shutdown", G_CALLBACK(&App::on_shutdown), this);
  // The primary instance stays alive while its window is hidden. ("startup"
  // runs only there: a second launch just activates it and ends.)
  g_signal_connect(gtk_app, "startup",
                   G_CALLBACK(+[](GApplication* app, gpointer) { g_application_hold(app); }),
                   nullptr);

  const auto quit = adopt(g_simple_action_new("quit", nullptr));
  g_signal_connect(quit.get(), "activate", G_CALLBACK(quit_action), gtk_app);
  g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(quit.get()));
  const char* quit_accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(gtk_app, "app.quit", quit_accels);
  g_unix_signal_add(SIGTERM, quit_on_signal, gtk_app);
  g_unix_signal_add(SIGINT, quit_on_signal, gtk_app);

  // Only argv[0] goes on: our own flags are not GApplication's.
  int status = g_application_run(G_APPLICATION(gtk_app), 1, argv);
  if (spec_.stopped) spec_.stopped();
  return status;
}

int run_app(int argc, char** argv, AppSpec spec) {
  int status = 0;
  {
    App app(std::move(spec));
    status = app.run(argc, argv);
  }
#ifdef __SANITIZE_ADDRESS__
  // Everything the host held is gone now; the program ends with _Exit, which
  // skips the sanitizer's own check at exit.
  __lsan_do_leak_check();
#endif
  return status;
}

}  // namespace plovrin::framework
