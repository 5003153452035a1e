// Desktop notifications through the session's notification service
// (org.freedesktop.Notifications). Permission is the service being there.
#include <memory>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Each bus call gives up after ten seconds.
constexpr int kTimeoutMs = 10000;

// A chain of calls on the session bus, answered once at its end.
struct Job {
  App* app;
  Reply reply;
  std::string title;
  std::string body;
  // Set by with_capabilities and reused by send for the Notify call on the same connection.
  Ref<GDBusConnection> bus;
};

using Next = void (*)(std::unique_ptr<Job>, GVariant* capabilities, GError* error);

// Asks the service for its capabilities (starting it when it is activatable).
void with_capabilities(std::unique_ptr<Job> job, Next next) {
  // Owns the job across the two callbacks: it is handed to g_bus_get, taken back, then handed on
  // to the GetCapabilities call.
  struct Step {
    std::unique_ptr<Job> job;
    Next next;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto step = take_back<Step>(data);
        Ref<GError> error;
        step->job->bus = adopt(g_bus_get_finish(result, error.out()));
        // With no session bus, next gets no capabilities along with the bus error.
        if (!step->job->bus) return step->next(std::move(step->job), nullptr, error.get());
        GDBusConnection* bus = step->job->bus.get();
        g_dbus_connection_call(
            bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
              const auto step = take_back<Step>(data);
              Ref<GError> error;
              const auto caps = adopt(
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
              // caps and error are freed when this callback returns, so next must not keep either
              // of them.
              step->next(std::move(step->job), caps.get(), error.get());
            },
            hand_over(std::move(step)));
      },
      hand_over(std::make_unique<Step>(Step{std::move(job), next})));
}

bool has_capability(GVariant* caps, const char* name) {
  // The reply is a tuple whose only child is the array of names.
  const auto list = adopt(g_variant_get_child_value(caps, 0));
  gsize n = 0;
  const auto names = adopt(g_variant_get_strv(list.get(), &n));  // the strings are the variant's
  for (gsize i = 0; i < n; ++i)
    if (g_strcmp0(names.get()[i], name) == 0) return true;
  return false;
}

// Granted means only that GetCapabilities answered; nothing is asked of the user.
void is_permission_granted(App& app, const Json&, Reply reply) {
  with_capabilities(
      std::make_unique<Job>(Job{&app, std::move(reply), "", "", {}}),
      [](std::unique_ptr<Job> job, GVariant* caps, GError*) { job->reply(Json(caps != nullptr)); });
}

// Answers "granted" exactly when the service answered, which is the same test as
// is_permission_granted.
void request_permission(App& app, const Json&, Reply reply) {
  with_capabilities(std::make_unique<Job>(Job{&app, std::move(reply), "", "", {}}),
                    [](std::unique_ptr<Job> job, GVariant* caps, GError*) {
                      job->reply(Json(caps ? "granted" : "denied"));
                    });
}

// A failed capability query, a missing service included, ends here with its error message.
void send(std::unique_ptr<Job> job, GVariant* caps, GError* error) {
  if (!caps)
    return job->reply(fail(std::string("the notification service is not available: ") +
                           (error ? error->message : "unknown error")));
  // The text comes from a remote program: a server that renders markup must
  // show it as text.
  std::string body = job->body;
  if (has_capability(caps, "body-markup")) {
    // E.g. a body "a<b" goes to such a server as "a&lt;b"; other servers get the text as it is.
    body = adopt(g_markup_escape_text(body.c_str(), -1)).get();
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop-entry hint names the application by its identifier.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(job->app->config().identifier.c_str()));
  // The icon is the one the set-up installs under the application's id.
  const auto& config = job->app->config();
  // Notify's arguments in order: the product name, 0 as replaces_id so that a new notification is
  // made, the icon name, the summary, the body, an empty action list, the hints, and -1 for the
  // server's default timeout.
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", config.product_name.c_str(), 0u, config.identifier.c_str(),
                    job->title.c_str(), body.c_str(), nullptr, &hints, -1);
  GDBusConnection* bus = job->bus.get();
  g_dbus_connection_call(
      bus, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const auto job = take_back<Job>(data);
        Ref<GError> error;
        const auto id =
            adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        // The notification id in the reply is dropped; success answers null.
        if (id)
          job->reply(Json(nullptr));
        else
          job->reply(fail(std::string("the notification was not shown: ") + error->message));
      },
      hand_over(std::move(job)));
}

void notify(App& app, const Json& args, Reply reply) {
  auto title = arg<std::string>(args, "title");
  // An absent or null body becomes empty text.
  auto body = arg<std::optional<std::string>>(args, "body");
  if (!title) return reply(fail(title.error()));
  if (!body) return reply(fail(body.error()));
  // send runs after the capability query whether that query succeeded or not, and send is what
  // answers the reply.
  with_capabilities(
      std::make_unique<Job>(Job{&app, std::move(reply), *title, body->value_or(""), {}}), send);
}

}  // namespace

Plugin notification_plugin() {
  return {"notification", [](App& app) {
            app.add_operation("plugin:notification|is_permission_granted", is_permission_granted);
            app.add_operation("plugin:notification|request_permission", request_permission);
            app.add_operation("plugin:notification|notify", notify);
          }};
}

}  // namespace plovrin::framework
