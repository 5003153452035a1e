#pragma once
// The desktop host: one GTK application with the window "main" showing the
// embedded page in a web view, the command bridge, broadcast events and the
// framework operations ("plugin:…") the page may call within its grant.
// This header carries no GTK types, so the start-up code stays display-free.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config.h"
#include "framework/host.h"

namespace plovrin::framework {

class App;

// A framework operation: answers through `reply`, on the main thread or later.
using Operation = std::function<void(App& app, const Json& args, Reply reply)>;

struct Plugin {
  std::string name;
  std::function<void(App&)> install;  // registers the plugin's operations
};

struct AppSpec {
  AppConfig config;
  std::string_view icon_png;  // the application icon; unreadable bytes keep the default
  std::vector<Plugin> plugins;
  std::function<CommandHandler(Host&)> commands;  // made once the host exists
  // Called once the loop has ended, while the host still exists: ends what
  // could still use it.
  std::function<void()> stopped;
  // Called on the main thread when the page's document is replaced (a reload):
  // ends what the old document opened. It must not wait.
  std::function<void()> document_replaced;
  bool automation = false;  // let WebKitWebDriver drive the web view
};

// Builds the application and runs its loop; returns the exit status.
// Prints the reason and returns 101 when the application cannot be built.
int run_app(int argc, char** argv, AppSpec spec);

}  // namespace plovrin::framework
