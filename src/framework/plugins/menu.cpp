// Context menus: the page describes a menu (plugin:menu|new), pops it up at
// the pointer (plugin:menu|popup, answering the chosen item's id or null) and
// frees it (plugin:resources|close).
#include <map>
#include <memory>
#include <utility>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

struct Item {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
};

// Shared by the three operations and both press handlers; menus maps each rid to its items, which
// are read again at every popup.
struct Menus {
  // Ids count up from 1, and close does not rewind the counter.
  uint32_t next = 1;
  std::map<uint32_t, std::vector<Item>> menus;
  // The press that opened the menu while its button is held: with it, GTK
  // keeps the menu up when that button is released.
  Ref<GdkEvent> press;
};

// Keeps its own copy because the event is only lent to the handler; returning FALSE lets the page
// still receive the press.
gboolean on_press(GtkWidget*, GdkEvent* event, gpointer data) {
  static_cast<Menus*>(data)->press = adopt(gdk_event_copy(event));
  return FALSE;
}

// The release ends the hold, so a menu popped up afterwards gets no trigger event.
gboolean on_release(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Menus*>(data)->press.reset();
  return FALSE;
}

// Each entry is a separator, whose other keys are then ignored, or it needs string id and text,
// with enabled defaulting to true; e.g. {"separator": true, "id": 3} makes a separator.
Result<std::vector<Item>> items_of(const Json& args) {
  auto list = args.find("items");
  if (list == args.end() || !list->is_array())
    return fail("invalid args `items`: expected a sequence");
  std::vector<Item> items;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return fail("invalid args `items`: expected a map");
    auto separator = flag_arg(entry, "separator");
    if (!separator) return fail(separator.error());
    if (separator->value_or(false)) {
      items.push_back({true, "", "", true});
      continue;
    }
    auto id = arg<std::string>(entry, "id");
    auto text = arg<std::string>(entry, "text");
    auto enabled = flag_arg(entry, "enabled");
    // All three are read before any is checked, so the error reported is the first of id, text and
    // enabled that failed.
    if (!id) return fail(id.error());
    if (!text) return fail(text.error());
    if (!enabled) return fail(enabled.error());
    items.push_back({false, *id, *text, enabled->value_or(true)});
  }
  return items;
}

// The menu's answer: the activated item's id, or null once the menu closed
// without one. GTK closes the menu before it activates the item, so the null
// waits for the main loop's next turn.
struct Popup {
  Reply reply;
  // Only the first call answers: the reply is moved out and cleared before r runs, so a later
  // activation, the queued null or a call made from inside r does nothing.
  void answer(Result<Json> value) {
    if (!reply) return;
    auto r = std::move(reply);
    reply = nullptr;
    r(std::move(value));
  }
};

// Each item's activate handler owns one of these, which holds the shared answer until the menu is
// destroyed and free_chosen drops it.
struct Chosen {
  std::shared_ptr<Popup> popup;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* chosen = static_cast<Chosen*>(data);
  chosen->popup->answer(Json(chosen->id));
}

void free_chosen(gpointer data, GClosure*) { take_back<Chosen>(data); }

GtkWidget* build_menu(const std::vector<Item>& items, const std::shared_ptr<Popup>& popup) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.separator)
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                            hand_over(std::make_unique<Chosen>(Chosen{popup, item.id})),
                            free_chosen, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Builds a fresh widget tree from the stored items on each call, so a stored menu can be popped up
// again until it is closed.
void popup(App& app, Menus& menus, const Json& args, Reply reply) {
  auto rid = arg<uint32_t>(args, "rid");
  if (!rid) return reply(fail(rid.error()));
  auto found = menus.menus.find(*rid);
  if (found == menus.menus.end()) return reply(fail("no menu with the id " + std::to_string(*rid)));

  auto answer = std::make_shared<Popup>(Popup{std::move(reply)});
  GtkWidget* menu = build_menu(found->second, answer);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(app.view()), nullptr);
  g_signal_connect_data(
      menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
        auto popup = *static_cast<std::shared_ptr<Popup>*>(data);
        // The two callbacks are ordered by priority, not by queueing: G_PRIORITY_DEFAULT runs
        // before G_PRIORITY_DEFAULT_IDLE, so the null answer is tried before the menu and its
        // items' holds are destroyed.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer m) -> gboolean {
              // Destroying the menu drops the items' holds on the answer.
              const auto menu = adopt(static_cast<GtkMenuShell*>(m));
              gtk_widget_destroy(GTK_WIDGET(menu.get()));
              return G_SOURCE_REMOVE;
            },
            retain(shell).release(), nullptr);
        // After any activation of this turn.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer p) -> gboolean {
              // Does nothing when an item has already answered with its id.
              take_back<std::shared_ptr<Popup>>(p)->get()->answer(Json(nullptr));
              return G_SOURCE_REMOVE;
            },
            hand_over(std::make_unique<std::shared_ptr<Popup>>(popup)), nullptr);
      }),
      hand_over(std::make_unique<std::shared_ptr<Popup>>(answer)),
      [](gpointer data, GClosure*) { take_back<std::shared_ptr<Popup>>(data); }, GConnectFlags(0));

  // At the pointer, over the page.
  GdkWindow* where = gtk_widget_get_window(GTK_WIDGET(app.view()));
  // If the view has no GDK window or the main window is hidden, this fails at once instead of
  // popping up.
  if (!where || !gtk_widget_is_visible(GTK_WIDGET(app.window()))) {
    answer->answer(fail("the menu could not be shown: the window is hidden"));
    gtk_widget_destroy(menu);
    return;
  }
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(where)));
  // A 1×1 rectangle at the pointer, in the view window's coordinates; both gravities are
  // north-west, which puts the menu's top-left corner there.
  GdkRectangle at{0, 0, 1, 1};
  gdk_window_get_device_position(where, pointer, &at.x, &at.y, nullptr);
  // The held press, if there is one, is the trigger event; without one, a null event is passed.
  gtk_menu_popup_at_rect(GTK_MENU(menu), where, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         menus.press.get());
  menus.press.reset();  // used up
  // GTK leaves the menu hidden when it could not pop it up; Popup ignores any answer that comes
  // after this failure.
  if (!gtk_widget_get_visible(menu)) {
    answer->answer(fail("the menu could not be shown"));
    gtk_widget_destroy(menu);
  }
}

}  // namespace

Plugin menu_plugin() {
  return {
      "menu", [](App& app) {
        auto menus = std::make_shared<Menus>();
        g_signal_connect(app.view(), "button-press-event", G_CALLBACK(on_press), menus.get());
        g_signal_connect(app.view(), "button-release-event", G_CALLBACK(on_release), menus.get());
        app.add_operation("plugin:menu|new", [menus](App&, const Json& args, Reply reply) {
          auto items = items_of(args);
          if (!items) return reply(fail(items.error()));
          uint32_t rid = menus->next++;
          menus->menus[rid] = std::move(*items);
          reply(Json{{"rid", rid}});
        });
        app.add_operation("plugin:menu|popup", [menus](App& a, const Json& args, Reply reply) {
          popup(a, *menus, args, std::move(reply));
        });
        app.add_operation("plugin:resources|close", [menus](App&, const Json& args, Reply reply) {
          auto rid = arg<uint32_t>(args, "rid");
          if (!rid) return reply(fail(rid.error()));
          // An unknown rid erases nothing and still answers null.
          menus->menus.erase(*rid);
          reply(Json(nullptr));
        });
      }};
}

}  // namespace plovrin::framework
