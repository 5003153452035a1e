// A notification service for the tests: owns org.freedesktop.Notifications on
// the session bus, prints "ready" once it does and one JSON line per Notify
// call ({"app","summary","body"}), and advertises body markup.
#include <gio/gio.h>
#include <stdio.h>

// Declares the four methods of the notification interface. Notify takes the app name, replaced id,
// icon, summary, body, actions, hints and timeout, and returns an id.
static const char *introspection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// Ids handed out by Notify start at 1 and rise by one per call.
static guint next_id = 1;

static void print_json_string(const char *s) {
  putchar('"');
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    if (*p == '"' || *p == '\\')
      printf("\\%c", *p);
    else if (*p < 0x20)
      printf("\\u%04x", *p);
    else
      putchar(*p);
  }
  putchar('"');
}

// Dispatches on the method name alone; the object path and interface are not checked.
static void on_call(GDBusConnection *bus, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *params, GDBusMethodInvocation *call,
                    gpointer data) {
  if (g_strcmp0(method, "Notify") == 0) {
    const char *app, *icon, *summary, *body;
    guint replaces;
    // The strings are borrowed from `params`. Actions, hints and timeout are given NULL and not
    // read.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, NULL,
                  NULL, NULL);
    printf("{\"app\":");
    print_json_string(app);
    printf(",\"summary\":");
    print_json_string(summary);
    printf(",\"body\":");
    print_json_string(body);
    printf("}\n");
    // Flushed after each line, so that it reaches the reading side at once rather than sitting in
    // stdio's buffer.
    fflush(stdout);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", next_id++));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    // Advertising body-markup tells the client that markup in the body is allowed.
    const char *caps[] = {"body", "body-markup", NULL};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(ssss)", "test", "plovrin", "1", "1.2"));
  } else {
    // CloseNotification, and any other method, gets an empty reply.
    g_dbus_method_invocation_return_value(call, NULL);
  }
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

// Called once the bus connection is up and before the name is owned, so the object already answers
// by the time "ready" is printed.
static void on_bus(GDBusConnection *bus, const char *name, gpointer data) {
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &vtable, NULL, NULL, NULL);
  g_dbus_node_info_unref(info);
}

static void on_name(GDBusConnection *bus, const char *name, gpointer data) {
  printf("ready\n");
  fflush(stdout);
}

// Also reached if the name is later lost; quitting the loop makes main return.
static void on_lost(GDBusConnection *bus, const char *name, gpointer loop) {
  fprintf(stderr, "could not own %s\n", name);
  g_main_loop_quit(loop);
}

int main(void) {
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, loop, NULL);
  g_main_loop_run(loop);
  // Reached only after the loop quits, so the process always ends reporting failure.
  return 1;
}
