#pragma once
// The native half's JSON type and its fast writer for the page.
#include "common/json.h"
#include "framework/json_wire.h"

namespace plovrin {
// Serialises for the page or a log: invalid UTF-8 is replaced, never thrown on.
inline std::string to_wire(const Json& value) {
  std::string out;
  wire::append(out, value);
  return out;
}
}  // namespace plovrin
