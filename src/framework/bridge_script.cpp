#include "framework/bridge_script.h"

#include "framework/config.h"
#include "framework/json.h"

namespace plovrin::framework {

std::string channel_script(std::string_view token) {
  std::string script(embedded_blob("channel.js"));
  if (auto at = script.find(kTokenMark); at != std::string::npos)
    script.replace(at, kTokenMark.size(), to_wire(Json(token)));
  return script;
}

std::string_view bridge_script() { return embedded_blob("bridge.js"); }

}  // namespace plovrin::framework
