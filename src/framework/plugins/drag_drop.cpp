// Files dragged onto the window from other programs reach the page as the
// event stream "plovrin://drag-drop": {type: "enter", paths, position},
// {type: "over", position}, {type: "drop", paths, position}, {type: "leave"}.
// Every dropped path is remembered: read_file_base64 reads only those.
// Drags that start inside the page are left to WebKit.
#include <memory>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

struct Drag {
  App* app = nullptr;
  Ref<GdkDragContext> context;  // the drag from outside being followed, if any
  bool entered = false;
  bool dropping = false;
  int x = 0;
  int y = 0;
  guint time = 0;

  void follow(GdkDragContext* c) {
    if (context.get() == c) return;
    forget();
    context = retain(c);
  }
  void forget() {
    context.reset();
    entered = dropping = false;
  }
  Json position() const { return {{"x", x}, {"y", y}}; }
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from another program.
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

Json paths_of(GtkSelectionData* data) {
  Json paths = Json::array();
  const auto uris = adopt(gtk_selection_data_get_uris(data));
  for (char** uri = uris.get(); uri && *uri; ++uri)
    if (const auto path = adopt(g_filename_from_uri(*uri, nullptr, nullptr)))
      paths.push_back(path.get());
  return paths;
}

gboolean on_motion(GtkWidget* view, GdkDragContext* context, int x, int y, guint time,
                   gpointer data) {
  if (!is_file_drag(context)) return FALSE;
  auto* drag = static_cast<Drag*>(data);
  bool fresh = drag->context.get() != context;
  drag->follow(context);
  drag->x = x;
  drag->y = y;
  drag->time = time;
  if (fresh)
    gtk_drag_get_data(view, context, uri_list(), time);  // "enter" once the paths are here
  else if (drag->entered)
    drag->app->emit(kDragDropEvent, Json{{"type", "over"}, {"position", drag->position()}});
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK leaves the widget just before a drop too: the leave is sent only when
// no drop followed in the same turn.
void on_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (drag->context.get() != context) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* drag = static_cast<Drag*>(data);
        if (drag->context && !drag->dropping) {
          if (drag->entered) drag->app->emit(kDragDropEvent, Json{{"type", "leave"}});
          drag->forget();
        }
        return G_SOURCE_REMOVE;
      },
      drag);
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, int x, int y, guint time,
                 gpointer data) {
  if (!is_file_drag(context)) return FALSE;
  auto* drag = static_cast<Drag*>(data);
  drag->follow(context);
  drag->dropping = true;
  drag->x = x;
  drag->y = y;
  gtk_drag_get_data(view, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, int, int, GtkSelectionData* selection, guint,
             guint time, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (drag->context.get() != context) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  Json paths = paths_of(selection);
  if (drag->dropping) {
    for (const auto& p : paths) drag->app->add_dropped(p.get<std::string>());
    drag->app->emit(kDragDropEvent,
                    Json{{"type", "drop"}, {"paths", paths}, {"position", drag->position()}});
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    drag->forget();
  } else if (!drag->entered) {
    drag->entered = true;
    drag->app->emit(kDragDropEvent,
                    Json{{"type", "enter"}, {"paths", paths}, {"position", drag->position()}});
  }
}

}  // namespace

Plugin drag_drop_plugin() {
  return {"drag-drop", [](App& app) {
            // One drag at a time, for the life of the window.
            static Drag drag;
            drag.app = &app;
            GtkWidget* view = GTK_WIDGET(app.view());
            g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), &drag);
            g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), &drag);
            g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), &drag);
            g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), &drag);
          }};
}

}  // namespace plovrin::framework
