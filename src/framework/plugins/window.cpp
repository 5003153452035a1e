// Window operations of the page: dragging the window by a page element,
// minimising, maximising, closing, hiding, full screen and the window's state
// flags. The page draws the window's title bar itself (its top strip with the
// window buttons), so the window is client-side decorated without a bar of
// GTK's: GTK keeps the frame, its shadow and the resize edges.
#include <memory>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

// The last button press on the page, for moving the window from it: the page
// asks to drag only after WebKit has handled the press.
struct Press {
  bool held = false;
  int button = 0;
  int x_root = 0;
  int y_root = 0;
  guint32 time = 0;
};

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS)
    *static_cast<Press*>(data) = {true, static_cast<int>(event->button),
                                  static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                                  event->time};
  return FALSE;  // WebKit still gets the press
}

gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Press*>(data)->held = false;
  return FALSE;
}

GdkWindowState state_of(App& app) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(app.window()));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Where the desktop wants the window buttons ("icon,menu:minimize,maximize,close"
// style, as GTK's own title bars read it) and how quickly two clicks make a
// double click.
Json decorations(App& app) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(app.window()));
  Ref<char> layout;
  gint double_click = 400;
  g_object_get(settings, "gtk-decoration-layout", layout.out(), "gtk-double-click-time",
               &double_click, nullptr);
  return Json{{"layout", layout ? layout.get() : ""}, {"doubleClickMs", double_click}};
}

using Query = Json (*)(App&);

struct QueryRow {
  const char* name;
  Query query;
};

const QueryRow kQueries[] = {
    {"plugin:window|is_fullscreen",
     [](App& a) { return Json(bool(state_of(a) & GDK_WINDOW_STATE_FULLSCREEN)); }},
    {"plugin:window|is_maximized",
     [](App& a) { return Json(bool(state_of(a) & GDK_WINDOW_STATE_MAXIMIZED)); }},
    {"plugin:window|is_visible",
     [](App& a) { return Json(bool(gtk_widget_get_visible(GTK_WIDGET(a.window())))); }},
    {"plugin:window|is_focused",
     [](App& a) { return Json(bool(gtk_window_is_active(a.window()))); }},
    {"plugin:window|title", [](App& a) { return Json(gtk_window_get_title(a.window())); }},
    {"plugin:window|decorations", decorations},
};

void set_fullscreen(App& app, const Json& args, Reply reply) {
  auto value = flag_arg(args, "value");
  if (!value) return reply(fail(value.error()));
  if (!*value) return reply(fail("missing required key value"));
  if (**value)
    gtk_window_fullscreen(app.window());
  else
    gtk_window_unfullscreen(app.window());
  reply(Json(nullptr));
}

void hide(App& app, const Json&, Reply reply) {
  gtk_widget_hide(GTK_WIDGET(app.window()));
  reply(Json(nullptr));
}

void minimize(App& app, const Json&, Reply reply) {
  gtk_window_iconify(app.window());
  reply(Json(nullptr));
}

// The same request as the desktop's own close button: vetoed by the host and
// handed to the page, so the window is never destroyed from the page.
void close(App& app, const Json&, Reply reply) {
  gtk_window_close(app.window());
  reply(Json(nullptr));
}

// An empty title bar that is never shown: the window becomes client-side
// decorated (no title bar from the window manager) and the page's strip takes
// its place. A window manager that ignores the request keeps its own bar, with
// which the window moves and closes as before.
void decorate_client_side(GtkWindow* window) {
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(bar, TRUE);
  gtk_window_set_titlebar(window, bar);
}

void toggle_maximize(App& app, const Json&, Reply reply) {
  if (state_of(app) & GDK_WINDOW_STATE_MAXIMIZED)
    gtk_window_unmaximize(app.window());
  else
    gtk_window_maximize(app.window());
  reply(Json(nullptr));
}

}  // namespace

Plugin window_plugin() {
  return {
      "window", [](App& app) {
        decorate_client_side(app.window());
        // Lives as long as the application's table of operations.
        auto press = std::make_shared<Press>();
        g_signal_connect(app.view(), "button-press-event", G_CALLBACK(on_press), press.get());
        g_signal_connect(app.view(), "button-release-event", G_CALLBACK(on_release), press.get());
        app.add_operation("plugin:window|start_dragging",
                          [press](App& a, const Json&, Reply reply) {
                            if (!press->held)
                              return reply(fail("no mouse button is held on the window"));
                            press->held = false;
                            gtk_window_begin_move_drag(a.window(), press->button, press->x_root,
                                                       press->y_root, press->time);
                            reply(Json(nullptr));
                          });
        app.add_operation("plugin:window|hide", hide);
        app.add_operation("plugin:window|minimize", minimize);
        app.add_operation("plugin:window|close", close);
        app.add_operation("plugin:window|set_fullscreen", set_fullscreen);
        app.add_operation("plugin:window|internal_toggle_maximize", toggle_maximize);
        for (const auto& row : kQueries)
          app.add_operation(
              row.name, [query = row.query](App& a, const Json&, Reply reply) { reply(query(a)); });
      }};
}

}  // namespace plovrin::framework
