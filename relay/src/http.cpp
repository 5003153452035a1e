/*
 * Builds the JSON answers that handlers return, and wraps a libsoup server message in a Request
 * whose views point into that message's method, path and body, so a Request must not outlive its
 * message.
 */
#include "http.h"

#include <strings.h>

namespace relay {

Response json_response(unsigned status, const nlohmann::json& body) {
  // Replace rather than throw on text that is not UTF-8: an answer must go out.
  return {status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Response error_response(unsigned status, std::string_view code, std::string_view message) {
  return json_response(status, {{"error", {{"status", code}, {"message", message}}}});
}

void send_response(SoupServerMessage* msg, const Response& r) {
  soup_server_message_set_status(msg, r.status, nullptr);
  // An empty body sends the status alone, without a Content-Type.
  if (r.body.empty()) return;
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, r.body.data(),
                                   r.body.size());
}

Request::Request(SoupServerMessage* msg, EventStreams& streams) : msg_(msg), streams_(streams) {
  method_ = soup_server_message_get_method(msg);
  const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
  // A URI with no path gives an empty path.
  path_ = path ? path : "";
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  if (body && body->length > 0) {
    // Flattening keeps the bytes alive in the body, which outlives the request.
    GBytes* flat = soup_message_body_flatten(body);
    g_bytes_unref(flat);
    body_ = std::string_view(body->data, static_cast<std::size_t>(body->length));
  }
}

std::optional<std::string_view> Request::header(const char* name) const {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg_), name);
  if (!v) return std::nullopt;
  // The view points into the message's request headers.
  return std::string_view(v);
}

std::optional<std::string> Request::bearer() const {
  auto v = header("Authorization");
  // The scheme matches case-insensitively and must be followed by a space. Spaces around the
  // credential are trimmed, so "bearer  abc " gives abc and "Bearer " alone gives nothing.
  if (!v || v->size() < 7 || strncasecmp(v->data(), "Bearer ", 7) != 0) return std::nullopt;
  std::string_view credential = v->substr(7);
  while (!credential.empty() && credential.front() == ' ') credential.remove_prefix(1);
  while (!credential.empty() && credential.back() == ' ') credential.remove_suffix(1);
  if (credential.empty()) return std::nullopt;
  return std::string(credential);
}

}  // namespace relay
