// The web view's own context menu. The page draws the menus it wants (the
// terminal's Copy and Paste, the tabs' menu) and prevents the default; what
// reaches the web view here is a right click anywhere else. A browser's items
// (Back, Forward, Stop, Reload, open or download a link, inspect) have no place
// in this window: a reload would leave the old page's sessions behind it. Only
// the editing items of a text field stay.
#include "framework/app_internal.h"

namespace plovrin::framework {

namespace {

bool is_editing(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

gboolean App::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                              WebKitHitTestResult*, gpointer) {
  // Copied first: removing an item changes the menu's own list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool separator_due = false;  // kept only between two kept items
  bool any = false;
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    if (webkit_context_menu_item_is_separator(item)) {
      separator_due = any;
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (!is_editing(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (separator_due) {
      webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                 g_list_index(webkit_context_menu_get_items(menu), item));
      separator_due = false;
    }
    any = true;
  }
  g_list_free(items);
  // Nothing left: no menu at all, rather than an empty one.
  return any ? FALSE : TRUE;
}

}  // namespace plovrin::framework
