#include "framework/envelope.h"

namespace plovrin {

namespace {
// Whether arrays and objects in `text` nest deeper than `limit`, strings
// skipped. Exact for any text up to where it stops being JSON, which is as far
// as a parser reads it.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Result<Json> parse_message(std::string_view text, Json* id) {
  bool too_deep = false;
  Json message;
  if (!nests_deeper_than(text, kMaxCallDepth)) {
    // Within the limit: parsed without a callback for every value.
    message = Json::parse(text.begin(), text.end(), nullptr, false);
  } else {
    // Returning false for a container's start drops it without building it;
    // the parser itself keeps no recursion, so the rest is only scanned.
    auto guard = [&](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start ||
           event == Json::parse_event_t::array_start) &&
          depth >= kMaxCallDepth) {
        too_deep = true;
        return false;
      }
      return true;
    };
    message = Json::parse(text.begin(), text.end(), guard, false);
  }
  if (id && message.is_object()) *id = message.value("id", Json(nullptr));
  if (too_deep)
    return fail("malformed call: nested deeper than " + std::to_string(kMaxCallDepth) + " levels");
  if (message.is_discarded()) return fail("malformed call: not JSON");
  if (!message.is_object()) return fail("malformed call: not a JSON object");
  return message;
}

Result<Call> to_call(Json& message) {
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return fail("malformed call: cmd must be a string");
  bool bytes = false;
  if (auto b = message.find("bytes"); b != message.end() && !b->is_null()) {
    if (!b->is_boolean()) return fail("malformed call: bytes must be a boolean");
    bytes = b->get<bool>();
  }
  Json args = Json::object();
  if (auto a = message.find("args"); a != message.end()) args = std::move(*a);
  return Call{cmd->get<std::string>(), std::move(args), bytes};
}

}  // namespace plovrin
