// Desktop notifications through the session's notification service
// (org.freedesktop.Notifications). Permission is the service being there.
#include <memory>

#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 10000;

// A chain of calls on the session bus, answered once at its end.
struct Job {
  App* app;
  Reply reply;
  std::string title;
  std::string body;
  GDBusConnection* bus = nullptr;
  ~Job() {
    if (bus) g_object_unref(bus);
  }
};

using Next = void (*)(std::unique_ptr<Job>, GVariant* capabilities, GError* error);

// Asks the service for its capabilities (starting it when it is activatable).
void with_capabilities(std::unique_ptr<Job> job, Next next) {
  struct Step {
    std::unique_ptr<Job> job;
    Next next;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        g_autoptr(GError) error = nullptr;
        step->job->bus = g_bus_get_finish(result, &error);
        if (!step->job->bus) return step->next(std::move(step->job), nullptr, error);
        GDBusConnection* bus = step->job->bus;
        g_dbus_connection_call(
            bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Step> step(static_cast<Step*>(data));
              g_autoptr(GError) error = nullptr;
              g_autoptr(GVariant) caps =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
              step->next(std::move(step->job), caps, error);
            },
            step.release());
      },
      new Step{std::move(job), next});
}

bool has_capability(GVariant* caps, const char* name) {
  g_autoptr(GVariant) list = g_variant_get_child_value(caps, 0);
  gsize n = 0;
  g_autofree const gchar** names = g_variant_get_strv(list, &n);
  for (gsize i = 0; i < n; ++i)
    if (g_strcmp0(names[i], name) == 0) return true;
  return false;
}

void is_permission_granted(App& app, const Json&, Reply reply) {
  with_capabilities(
      std::make_unique<Job>(Job{&app, std::move(reply), "", ""}),
      [](std::unique_ptr<Job> job, GVariant* caps, GError*) { job->reply(Json(caps != nullptr)); });
}

void request_permission(App& app, const Json&, Reply reply) {
  with_capabilities(std::make_unique<Job>(Job{&app, std::move(reply), "", ""}),
                    [](std::unique_ptr<Job> job, GVariant* caps, GError*) {
                      job->reply(Json(caps ? "granted" : "denied"));
                    });
}

void send(std::unique_ptr<Job> job, GVariant* caps, GError* error) {
  if (!caps)
    return job->reply(fail(std::string("the notification service is not available: ") +
                           (error ? error->message : "unknown error")));
  // The text comes from a remote program: a server that renders markup must
  // show it as text.
  std::string body = job->body;
  if (has_capability(caps, "body-markup")) {
    g_autofree char* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(job->app->config().identifier.c_str()));
  // The icon is the one the set-up installs under the application's id.
  const auto& config = job->app->config();
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", config.product_name.c_str(), 0u, config.identifier.c_str(),
                    job->title.c_str(), body.c_str(), nullptr, &hints, -1);
  GDBusConnection* bus = job->bus;
  g_dbus_connection_call(
      bus, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) id =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (id)
          job->reply(Json(nullptr));
        else
          job->reply(fail(std::string("the notification was not shown: ") + error->message));
      },
      job.release());
}

void notify(App& app, const Json& args, Reply reply) {
  auto title = arg<std::string>(args, "title");
  auto body = arg<std::optional<std::string>>(args, "body");
  if (!title) return reply(fail(title.error()));
  if (!body) return reply(fail(body.error()));
  with_capabilities(std::make_unique<Job>(Job{&app, std::move(reply), *title, body->value_or("")}),
                    send);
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
