// The system clipboard for the page, where WebKitGTK falls short: its paste
// hands the page no image data, and its copy turns no-break spaces into
// spaces. Reading is asynchronous in both steps (the offered types, then the
// bytes): the window never waits on the clipboard's owner.
#include <memory>
#include <string>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

// Larger images are refused rather than carried through the bridge.
constexpr gint kMaxImageBytes = 64 << 20;

struct Request {
  Reply reply;
};

// image/png when offered, else the first image type.
std::string image_target(const GdkAtom* atoms, gint count) {
  std::string first;
  for (gint i = 0; i < count; ++i) {
    const auto name = adopt(gdk_atom_name(atoms[i]));
    std::string type(name ? name.get() : "");
    if (type == "image/png") return type;
    if (first.empty() && type.rfind("image/", 0) == 0) first = type;
  }
  return first;
}

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer request_ptr) {
  const auto request = take_back<Request>(request_ptr);
  gint length = 0;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  if (!bytes || length <= 0) return request->reply(Json(nullptr));
  if (length > kMaxImageBytes) return request->reply(fail("the clipboard's image is too large"));
  const auto type = adopt(gdk_atom_name(gtk_selection_data_get_target(data)));
  const auto base64 = adopt(g_base64_encode(bytes, static_cast<gsize>(length)));
  request->reply(Json{{"type", type ? type.get() : "image/png"}, {"data", base64.get()}});
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer request_ptr) {
  std::string target = atoms ? image_target(atoms, count) : std::string();
  if (target.empty()) return take_back<Request>(request_ptr)->reply(Json(nullptr));
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE), on_contents,
                                 request_ptr);
}

void read_image(App& app, const Json&, Reply reply) {
  GtkClipboard* clipboard =
      gtk_widget_get_clipboard(GTK_WIDGET(app.window()), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(clipboard, on_targets,
                                hand_over(std::make_unique<Request>(Request{std::move(reply)})));
}

void write_text(App& app, const Json& args, Reply reply) {
  auto text = arg<std::string>(args, "text");
  if (!text) return reply(fail(text.error()));
  GtkClipboard* clipboard =
      gtk_widget_get_clipboard(GTK_WIDGET(app.window()), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
  reply(Json(nullptr));
}

}  // namespace

Plugin clipboard_plugin() {
  return {"clipboard", [](App& app) {
            app.add_operation("plugin:clipboard|read_image", read_image);
            app.add_operation("plugin:clipboard|write_text", write_text);
          }};
}

}  // namespace plovrin::framework
