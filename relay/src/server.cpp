#include "server.h"

#include <algorithm>
#include <array>

#include "connections.h"
#include "routes.h"

namespace relay {
namespace {

struct Route {
  const char* method;
  std::string_view path;
  bool prefix;  // matches every path below it
  Response (*handle)(Relay&, const Request&);
};

// clang-format off
constexpr std::array kRoutes = {
  //     method  path               prefix  handler
  Route{"POST",  "/auth/anonymous", false,  sign_in_anonymously},
  Route{"POST",  "/auth/refresh",   false,  refresh_id_token},
  Route{"POST",  "/auth/revoke",    false,  revoke_refresh_token},
  Route{"POST",  "/functions/",     true,   call_function},
  Route{"POST",  "/notifyHook",     false,  notify_hook},
  Route{"GET",   "/events/stream",  false,  open_event_stream},
};
// clang-format on

const Route* find_route(std::string_view path) {
  for (const auto& r : kRoutes)
    if (r.prefix ? path.size() > r.path.size() && path.starts_with(r.path) : path == r.path)
      return &r;
  return nullptr;
}

}  // namespace

Server::Server(Relay& relay, EventStreams& streams, bool hooks_only)
    : relay_(relay),
      streams_(streams),
      hooks_only_(hooks_only),
      server_(SOUP_SERVER(soup_server_new("server-header", "plovrin-relay", nullptr))) {}

Server::~Server() {
  if (acceptor_) acceptor_->stop();
  soup_server_disconnect(server_);
  g_object_unref(server_);
  acceptor_.reset();
}

Result<std::unique_ptr<Server>> Server::serve(Relay& relay, EventStreams& streams, GSocket* socket,
                                              bool hooks_only) {
  std::unique_ptr<Server> s(new Server(relay, streams, hooks_only));
  soup_server_add_early_handler(s->server_, nullptr, on_headers, s.get(), nullptr);
  soup_server_add_handler(s->server_, nullptr, on_request, s.get(), nullptr);
  s->acceptor_ = std::make_unique<Acceptor>(s->server_, socket, g_main_context_get_thread_default(),
                                            relay.gate, relay.options.limits);
  return s;
}

// Refuses oversized bodies from their headers. libsoup still reads such a
// body off the connection (unless the client waits for 100 Continue), so it
// is told to drop it as it arrives rather than keep it in memory.
void Server::on_headers(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  // A hook post must say how long it is: a chunked body could not be bounded
  // before it is read, and one without any length is not a hook event.
  const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
  bool hook_post = g_strcmp0(soup_server_message_get_method(msg), "POST") == 0 &&
                   g_strcmp0(path, "/notifyHook") == 0;
  bool no_length =
      encoding == SOUP_ENCODING_CHUNKED || (hook_post && encoding != SOUP_ENCODING_CONTENT_LENGTH);
  bool too_long =
      encoding == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxHookBody);
  if (!no_length && !too_long) return;
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  if (no_length)
    send_response(msg,
                  error_response(411, "INVALID_ARGUMENT", "send the body with a Content-Length"));
  else
    send_response(msg, error_response(413, "INVALID_ARGUMENT", "the body is over 64 KiB"));
}

void Server::on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                        gpointer data) {
  auto* self = static_cast<Server*>(data);
  Request req(msg, self->streams_);
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);

  // Browsers may call only from the application's own origin; a request from
  // any other page is refused outright, not merely left unreadable.
  if (auto origin = req.header("Origin")) {
    const auto& allowed = self->relay_.options.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) == allowed.end())
      return send_response(msg, error_response(403, "PERMISSION_DENIED", "origin not allowed"));
    soup_message_headers_replace(out, "Access-Control-Allow-Origin", std::string(*origin).c_str());
    soup_message_headers_append(out, "Vary", "Origin");
  }

  const Route* route = find_route(req.path());
  if (route && self->hooks_only_ && route->handle != notify_hook) route = nullptr;
  if (!route) return send_response(msg, error_response(404, "NOT_FOUND", "no such route"));
  std::string allow = std::string(route->method) + ", OPTIONS";
  if (req.method() == "OPTIONS") {
    soup_message_headers_replace(out, "Allow", allow.c_str());
    soup_message_headers_replace(out, "Access-Control-Allow-Methods", allow.c_str());
    soup_message_headers_replace(out, "Access-Control-Allow-Headers",
                                 "Authorization, Content-Type");
    soup_message_headers_replace(out, "Access-Control-Max-Age", "600");
    return send_response(msg, Response{.status = 204, .body = {}});
  }
  if (req.method() != route->method) {
    soup_message_headers_replace(out, "Allow", allow.c_str());
    return send_response(msg, error_response(405, "INVALID_ARGUMENT", "method not allowed"));
  }
  Response r = route->handle(self->relay_, req);
  if (!r.taken_over) send_response(msg, r);
}

}  // namespace relay
