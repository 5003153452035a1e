// Hook events in (notifyHook, posted by the hook command with a hook token)
// and out (the event stream, read by the application with its ID token).
#include <memory>

#include "crypto.h"
#include "event_streams.h"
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

// A post waiting for the commit of its event; the client may be gone by then.
class PendingReply {
 public:
  explicit PendingReply(SoupServerMessage* msg) : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))) {
    finished_handler_ = g_signal_connect(msg_, "finished", G_CALLBACK(on_finished), this);
    soup_server_message_pause(msg_);
  }
  ~PendingReply() {
    g_signal_handler_disconnect(msg_, finished_handler_);
    g_object_unref(msg_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const Response& r) {
    if (finished_) return;
    send_response(msg_, r);
    soup_server_message_unpause(msg_);
  }

 private:
  static void on_finished(SoupServerMessage*, gpointer self) {
    static_cast<PendingReply*>(self)->finished_ = true;
  }
  SoupServerMessage* msg_;
  gulong finished_handler_ = 0;
  bool finished_ = false;
};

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

  std::string uid = **owner;
  HookEvent event;
  event.id = random_token(16);
  auto name = body.find("hook_event_name");
  event.event = name != body.end() && name->is_string() ? name->get<std::string>() : "unknown";
  event.payload_json = body.dump();
  event.received_at = now_ms();
  auto reply = std::make_shared<PendingReply>(req.message());
  std::string id = event.id;
  relay.writer.submit({uid, *token, std::move(event)}, g_main_context_get_thread_default(),
                      [reply, id](bool stored) {
                        reply->send(stored ? json_response(200, {{"ok", true}, {"id", id}})
                                           : error_response(500, "INTERNAL",
                                                            "the relay could not store the event"));
                      });
  return Response{.status = 200, .body = {}, .taken_over = true};
}

Response open_event_stream(Relay& relay, const Request& req) {
  auto uid = authenticated_user(relay, req);
  if (!uid) return error_response(401, "UNAUTHENTICATED", "missing, invalid or expired ID token");
  req.streams().open(*uid, req.message());
  return Response{.status = 200, .body = {}, .taken_over = true};
}

}  // namespace relay
