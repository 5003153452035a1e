#pragma once
// The compiled-in configuration: identity, the window, the deep-link scheme,
// the page's content-security policy and the framework operations the page may
// call. Built once at start-up from the JSON files in config/.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace plovrin::framework {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  bool dark = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::vector<std::string> deep_link_schemes;
  std::set<std::string, std::less<>> granted;  // operation names ("plugin:window|hide")
  std::string content_security_policy;
};

// Resolves the configuration from the texts of config/plovrin.json,
// config/permissions.json and config/backend.json.
Result<AppConfig> build_config(std::string_view app_json, std::string_view permissions_json,
                               std::string_view backend_json);

// The embedded configuration files and page scripts (generated at build time).
std::string_view embedded_blob(std::string_view name);

// The origin of an http(s) address ("http://127.0.0.1:8787"), or empty.
std::string origin_of(std::string_view url);

}  // namespace plovrin::framework
