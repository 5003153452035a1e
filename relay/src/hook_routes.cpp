// Hook events in (notifyHook, posted by the hook command with a hook token)
// and out (the event stream, read by the application with its ID token).
#include "crypto.h"
#include "routes.h"

namespace relay {
namespace {

using nlohmann::json;

// Stored payloads are written back out recursively; a bound on nesting keeps
// a hostile body from exhausting the stack.
constexpr int kMaxDepth = 64;

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Response notify_hook(Relay& relay, const Request& req) {
  if (req.body().size() > kMaxHookBody)
    return error_response(413, "INVALID_ARGUMENT", "the body is over 64 KiB");
  auto token = req.bearer();
  if (!token) return error_response(401, "UNAUTHENTICATED", "missing hook token");
  auto owner = relay.store.hook_token_owner(*token);
  if (!owner) {
    g_warning("%s", owner.error().c_str());
    return error_response(500, "INTERNAL", "the relay could not read its tokens");
  }
  if (!owner->has_value())
    return error_response(401, "UNAUTHENTICATED", "unknown or revoked hook token");
  if (!relay.limiter.allow(*token, RateLimiter::Clock::now()))
    return error_response(429, "RESOURCE_EXHAUSTED", "over the limit of posts per minute");

  if (!nesting_within(req.body(), kMaxDepth))
    return error_response(400, "INVALID_ARGUMENT", "the body is nested too deeply");
  // Ordered, so the stored payload keeps the keys in the order they were posted.
  auto body = nlohmann::ordered_json::parse(req.body(), nullptr, false);
  if (!body.is_object())
    return error_response(400, "INVALID_ARGUMENT", "the body must be a JSON object");

  const std::string& uid = **owner;
  HookEvent event;
  event.id = random_token(16);
  auto name = body.find("hook_event_name");
  event.event = name != body.end() && name->is_string() ? name->get<std::string>() : "unknown";
  event.payload_json = body.dump();
  event.received_at = now_ms();
  if (auto r = relay.store.add_event(uid, *token, event); !r) {
    g_warning("%s", r.error().c_str());
    return error_response(500, "INTERNAL", "the relay could not store the event");
  }
  relay.streams.changed(uid);
  return json_response(200, {{"ok", true}, {"id", event.id}});
}

Response open_event_stream(Relay& relay, const Request& req) {
  auto uid = authenticated_user(relay, req);
  if (!uid) return error_response(401, "UNAUTHENTICATED", "missing, invalid or expired ID token");
  relay.streams.open(*uid, req.message());
  return Response{.status = 200, .body = {}, .taken_over = true};
}

}  // namespace relay
