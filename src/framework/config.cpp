/*
 * Turns the three JSON texts into an AppConfig. Identity and window fields are read directly. The
 * window's label selects which permission groups expand into operation names. The backend's
 * addresses become connect-src origins of the page's content-security policy, and origin_of
 * reduces each address to scheme and host for that list. Any missing key or wrong type throws
 * inside the JSON library and comes back as a failed Result carrying its message.
 */
#include "framework/config.h"

#include "framework/json.h"

namespace plovrin::framework {

// The host part runs to the first '/', '?' or '#', so a port or any user info stays in it. A host
// with a space, ';' or a quote is refused, since such characters would end a source or directive
// in the policy.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  // No "://", or a scheme other than http or https, gives the empty string, which the caller
  // treats as no origin.
  if (scheme_end == std::string_view::npos) return {};
  auto scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return {};
  auto rest = url.substr(scheme_end + 3);
  auto host_end = rest.find_first_of("/?#");
  auto host = rest.substr(0, host_end);
  if (host.empty() || host.find_first_of(" ;'\"") != std::string_view::npos) return {};
  return std::string(scheme) + "://" + std::string(host);
}

Result<AppConfig> build_config(std::string_view app_json, std::string_view permissions_json,
                               std::string_view backend_json) {
  try {
    auto app = Json::parse(app_json);
    auto permissions = Json::parse(permissions_json);
    auto backend = Json::parse(backend_json);
    AppConfig config;
    config.product_name = app.at("productName").get<std::string>();
    config.version = app.at("version").get<std::string>();
    config.identifier = app.at("identifier").get<std::string>();
    const auto& window = app.at("window");
    config.window = {window.at("label").get<std::string>(), window.at("title").get<std::string>(),
                     window.at("width").get<int>(), window.at("height").get<int>(),
                     window.value("theme", std::string("dark")) == "dark"};
    for (const auto& scheme : app.at("deepLink").at("desktop").at("schemes"))
      config.deep_link_schemes.push_back(scheme.get<std::string>());
    // Each permission name listed under the window's label is looked up in the permissions text,
    // and its operations join `granted`. The set absorbs duplicates from overlapping groups, and a
    // name absent from the permissions throws and fails the whole config.
    for (const auto& permission : app.at("grant").at(config.window.label)) {
      const auto& ops = permissions.at(permission.get<std::string>());
      for (const auto& op : ops) config.granted.insert(op.get<std::string>());
    }
    // The page talks to nothing but its own scheme and the hook relay.
    std::string connect = "'self'";
    for (const char* key : {"relayUrl", "notifyHookUrl"}) {
      auto origin = origin_of(backend.value(key, std::string()));
      // The find skips an origin already in the list, so a relay and a hook on the same origin
      // appear once.
      if (!origin.empty() && connect.find(origin) == std::string::npos) connect += " " + origin;
    }
    if (backend.value("kind", std::string()) == "firebase")
      connect += " https://*.googleapis.com https://*.cloudfunctions.net wss://*.firebaseio.com";
    config.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; font-src 'self' data:; connect-src " +
        connect + "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
    return config;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace plovrin::framework
