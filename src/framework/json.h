#pragma once
// One JSON type for the whole native half. Key order is kept as inserted, because
// event payloads ("ssh-status" and friends) promise a fixed key order.
#include <nlohmann/json.hpp>

#include "framework/json_wire.h"

namespace plovrin {
using Json = nlohmann::ordered_json;

// Serialises for the page or a log: invalid UTF-8 is replaced, never thrown on.
inline std::string to_wire(const Json& value) {
  std::string out;
  wire::append(out, value);
  return out;
}
}  // namespace plovrin
