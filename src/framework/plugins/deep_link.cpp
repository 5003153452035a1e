// The "plovrin" URL scheme is registered with the desktop by the set-up
// (config/plovrin.desktop); the application does not act on such links.
#include "framework/app_internal.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

Plugin deep_link_plugin() {
  return {"deep-link", [](App& app) {
            app.add_operation("plugin:deep-link|get_current",
                              [](App&, const Json&, Reply reply) { reply(Json(nullptr)); });
          }};
}

}  // namespace plovrin::framework
