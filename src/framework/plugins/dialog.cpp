// Message and open dialogs. Each is modal to the window but shown without a
// nested loop: the answer is sent from the dialog's response.
#include <map>
#include <memory>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

// GTK's own translations of the button labels.
const char* gtk_text(const char* label) { return g_dgettext("gtk30", label); }

// Owned by the dialog: the answer goes out once, also when the dialog is
// destroyed without a response (the window went away).
struct Pending {
  // `answer` empties this, so the caller gets only one answer even though the destructor checks it
  // as well.
  Reply reply;
  // This is sent for any response missing from `answers`.
  Json dismissed;
  // Maps each response id to its answer; the open dialog adds its accept entry only when that
  // response arrives.
  std::map<int, Json> answers;
  // The reply is moved out and cleared before it runs, so the destructor that follows
  // gtk_widget_destroy finds nothing left to send.
  void answer(int response) {
    if (!reply) return;
    auto it = answers.find(response);
    auto r = std::move(reply);
    reply = nullptr;
    r(it == answers.end() ? dismissed : it->second);
  }
  ~Pending() {
    if (reply) reply(dismissed);
  }
};

// Hands ownership to the dialog object under the key that `pending_of` reads; the returned pointer
// stays valid until the dialog is destroyed.
Pending* attach(GtkWidget* dialog, Reply reply, Json dismissed) {
  // Filled in place: a Pending answers when it goes, so no temporary is made.
  auto pending = std::make_unique<Pending>();
  pending->reply = std::move(reply);
  pending->dismissed = std::move(dismissed);
  Pending* kept = pending.get();
  g_object_set_data_full(G_OBJECT(dialog), "plovrin-pending", hand_over(std::move(pending)),
                         [](gpointer p) { take_back<Pending>(p); });
  return kept;
}

Pending* pending_of(GtkWidget* dialog) {
  return static_cast<Pending*>(g_object_get_data(G_OBJECT(dialog), "plovrin-pending"));
}

// ---- message, ask, confirm -------------------------------------------------

struct Button {
  // A mnemonic label, passed through `gtk_text` for GTK's translation.
  const char* label;
  int response;
  // The string sent back, or turned into a bool when `as_bool` is set.
  const char* answer;
};

struct ButtonSet {
  const char* name;
  std::vector<Button> buttons;  // the last one is the default
  const char* dismissed;        // the answer to Escape or closing the dialog
};

// Built once; the names are distinct, so the lookup in `show_message` matches at most one set.
const std::vector<ButtonSet>& button_sets() {
  static const std::vector<ButtonSet> sets = {
      {"Ok", {{"_OK", GTK_RESPONSE_OK, "Ok"}}, "Ok"},
      {"OkCancel",
       {{"_Cancel", GTK_RESPONSE_CANCEL, "Cancel"}, {"_OK", GTK_RESPONSE_OK, "Ok"}},
       "Cancel"},
      {"YesNo", {{"_No", GTK_RESPONSE_NO, "No"}, {"_Yes", GTK_RESPONSE_YES, "Yes"}}, "No"},
  };
  return sets;
}

Result<GtkMessageType> message_type(const std::optional<std::string>& kind) {
  // An absent kind means info; any string other than info, warning or error fails.
  if (!kind || *kind == "info") return GTK_MESSAGE_INFO;
  if (*kind == "warning") return GTK_MESSAGE_WARNING;
  if (*kind == "error") return GTK_MESSAGE_ERROR;
  return fail("unknown dialog kind \"" + *kind + "\"");
}

// `as_bool`: ask and confirm answer true for Yes and Ok, false otherwise.
void show_message(App& app, const Json& args, Reply reply, const char* default_buttons,
                  bool as_bool) {
  // All four arguments are parsed before any is checked, and the first failure in this order is
  // the one reported.
  auto text = arg<std::string>(args, "message");
  auto title = arg<std::optional<std::string>>(args, "title");
  auto kind = arg<std::optional<std::string>>(args, "kind");
  auto buttons = arg<std::optional<std::string>>(args, "buttons");
  if (!text) return reply(fail(text.error()));
  if (!title) return reply(fail(title.error()));
  if (!kind) return reply(fail(kind.error()));
  if (!buttons) return reply(fail(buttons.error()));
  auto type = message_type(*kind);
  if (!type) return reply(fail(type.error()));
  // Absent buttons take the operation's default: Ok for message, YesNo for ask, OkCancel for
  // confirm.
  std::string set_name = buttons->value_or(default_buttons);
  const ButtonSet* set = nullptr;
  for (const auto& s : button_sets())
    if (set_name == s.name) set = &s;
  if (!set) return reply(fail("unknown dialog buttons \"" + set_name + "\""));

  // No built-in buttons, because the set adds its own; the text goes through "%s" so that a '%' in
  // it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      app.window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), *type,
      GTK_BUTTONS_NONE, "%s", text->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title->value_or(app.config().product_name).c_str());
  auto answer = [as_bool](const char* a) {
    // Example: confirm's Cancel gives false, ask's Yes gives true, and message keeps the string
    // "Ok".
    return as_bool ? Json(std::string(a) == "Ok" || std::string(a) == "Yes") : Json(a);
  };
  // Attached before the buttons so their answers land in this Pending; for confirm, the dismissed
  // answer is false.
  Pending* pending = attach(dialog, std::move(reply), answer(set->dismissed));
  for (const auto& b : set->buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), gtk_text(b.label), b.response);
    pending->answers[b.response] = answer(b.answer);
  }
  // The last button is the default: OK for OkCancel and Yes for YesNo.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), set->buttons.back().response);
  // The '+' turns the captureless lambda into a plain function. A response id outside the set, as
  // from Escape or closing, yields the dismissed answer; the destroy then frees a Pending whose
  // reply is already spent.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer) {
                     pending_of(GTK_WIDGET(d))->answer(response);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  // Returns at once; the answer leaves from the response handler.
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---- open -------------------------------------------------------------------

struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// Absent or null filters give none. An entry that is not an object is checked as an empty one, so
// its missing name is what fails.
Result<std::vector<Filter>> filters_of(const Json& args) {
  std::vector<Filter> out;
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("invalid args `filters`: expected a sequence");
  for (const auto& f : *it) {
    auto name = arg<std::string>(f.is_object() ? f : Json::object(), "name");
    auto extensions =
        arg<std::vector<std::string>>(f.is_object() ? f : Json::object(), "extensions");
    if (!name) return fail("invalid args `filters`: " + name.error());
    if (!extensions) return fail("invalid args `filters`: " + extensions.error());
    out.push_back({*name, *extensions});
  }
  return out;
}

// Example: {name: "Keys", extensions: ["pub", "*"]} gives the patterns "*.pub" and "*".
GtkFileFilter* make_filter(const Filter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& ext : f.extensions) {
    // "*" is any name, also one without an extension (id_ed25519).
    std::string pattern = ext == "*" ? "*" : "*." + ext;
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  return filter;
}

// Each chosen path is added to the files read_text_file may read. No files gives null, and a
// single choice gives the first path rather than an array.
Json chosen_files(GtkFileChooser* chooser, bool multiple) {
  Json paths = Json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    auto* name = static_cast<char*>(f->data);
    allow_picked_file(name);
    paths.push_back(name);
  }
  g_slist_free_full(files, g_free);
  if (paths.empty()) return Json(nullptr);
  return multiple ? paths : paths[0];
}

void open_dialog(App& app, const Json& args, Reply reply) {
  auto multiple = flag_arg(args, "multiple");
  auto directory = flag_arg(args, "directory");
  auto title = arg<std::optional<std::string>>(args, "title");
  auto default_path = arg<std::optional<std::string>>(args, "defaultPath");
  auto filters = filters_of(args);
  if (!multiple) return reply(fail(multiple.error()));
  if (!directory) return reply(fail(directory.error()));
  if (!title) return reply(fail(title.error()));
  if (!default_path) return reply(fail(default_path.error()));
  if (!filters) return reply(fail(filters.error()));
  bool many = multiple->value_or(false);
  bool folders = directory->value_or(false);

  // The button list is label and response pairs ended by nullptr.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title->value_or("").c_str(), app.window(),
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      gtk_text("_Cancel"), GTK_RESPONSE_CANCEL, gtk_text("_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, many);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Key files live in hidden folders (~/.ssh).
  gtk_file_chooser_set_show_hidden(chooser, TRUE);
  for (const auto& f : *filters) gtk_file_chooser_add_filter(chooser, make_filter(f));
  // An existing folder opens the chooser in it; any other path is treated as a file to preselect.
  if (*default_path) {
    if (g_file_test(default_path->value().c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, default_path->value().c_str());
    else
      gtk_file_chooser_set_filename(chooser, default_path->value().c_str());
  }
  // Cancel and closing answer null; the accept answer is added when it comes.
  attach(dialog, std::move(reply), Json(nullptr));
  // `many` travels in the handler's data pointer, since a plain function pointer can capture
  // nothing.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer many) {
                     Pending* pending = pending_of(GTK_WIDGET(d));
                     // The files are read here, while the chooser still exists; it is destroyed
                     // just below.
                     if (response == GTK_RESPONSE_ACCEPT)
                       pending->answers[response] =
                           chosen_files(GTK_FILE_CHOOSER(d), GPOINTER_TO_INT(many));
                     pending->answer(response);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   GINT_TO_POINTER(many));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Message answers with strings, while ask and confirm answer with booleans through the same
// show_message.
Plugin dialog_plugin() {
  return {"dialog", [](App& app) {
            app.add_operation("plugin:dialog|message", [](App& a, const Json& args, Reply r) {
              show_message(a, args, std::move(r), "Ok", false);
            });
            app.add_operation("plugin:dialog|ask", [](App& a, const Json& args, Reply r) {
              show_message(a, args, std::move(r), "YesNo", true);
            });
            app.add_operation("plugin:dialog|confirm", [](App& a, const Json& args, Reply r) {
              show_message(a, args, std::move(r), "OkCancel", true);
            });
            app.add_operation("plugin:dialog|open", open_dialog);
          }};
}

}  // namespace plovrin::framework
