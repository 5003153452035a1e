// Opening addresses in the user's default browser or mail program.
#include <memory>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

// Only what a browser or mail program shows: file: and other schemes can run
// programs or open local files.
constexpr const char* kOpenableSchemes[] = {"http", "https", "mailto"};

bool openable(const std::string& url) {
  // Text that does not parse as an absolute URI is refused.
  const auto uri = adopt(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return false;
  // The scheme is compared ignoring case, so "HTTPS:" addresses pass and "file:" ones do not.
  for (const char* scheme : kOpenableSchemes)
    if (g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), scheme) == 0) return true;
  return false;
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back the reply that open handed over and answers it once, with null or with the launch
  // error.
  const auto reply = take_back<Reply>(data);
  Ref<GError> error;
  if (g_app_info_launch_default_for_uri_finish(result, error.out()))
    (*reply)(Json(nullptr));
  else
    (*reply)(fail(error->message));
}

// The checks run in order: the path argument, then the with key, then the scheme; the launch
// starts only after all three pass.
void open(App& app, const Json& args, Reply reply) {
  auto url = arg<std::string>(args, "path");
  if (!url) return reply(fail(url.error()));
  // Any non-null "with" is refused; an absent or null value means the default handler.
  if (auto with = args.find("with"); with != args.end() && !with->is_null())
    return reply(fail("plugin:shell|open: opening with a chosen program is not allowed"));
  if (!openable(*url))
    return reply(fail("plugin:shell|open: only http, https and mailto addresses may be opened"));
  const auto launch =
      adopt(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(app.window()))));
  g_app_info_launch_default_for_uri_async(url->c_str(), G_APP_LAUNCH_CONTEXT(launch.get()), nullptr,
                                          on_launched,
                                          hand_over(std::make_unique<Reply>(std::move(reply))));
}

}  // namespace

Plugin shell_plugin() {
  return {"shell", [](App& app) { app.add_operation("plugin:shell|open", open); }};
}

}  // namespace plovrin::framework
