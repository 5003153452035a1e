#pragma once
// One JSON type for the whole native half. Key order is kept as inserted, because
// event payloads ("ssh-status" and friends) promise a fixed key order.
#include <nlohmann/json.hpp>

namespace plovrin {
using Json = nlohmann::ordered_json;
}  // namespace plovrin
