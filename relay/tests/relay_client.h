#pragma once
// A small HTTP/1.1 client over loopback sockets, with the relay's calls on top.
// Raw sockets let the tests send exactly the bytes they mean, malformed ones too.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  json json_body() const { return json::parse(body, nullptr, false); }
  std::string error_status() const;  // body.error.status, or ""
};

// Sends `bytes` as they are and reads one response; the connection is closed
// after. With `half_close` the client says it will send nothing more, so a
// server waiting for promised bytes sees the end instead.
HttpResponse raw_request(int port, const std::string& bytes, bool half_close = false);
// The same over the Unix socket at `path`.
HttpResponse raw_unix_request(const std::string& path, const std::string& bytes);
// Sends `bytes` and closes the connection without waiting for an answer.
void send_and_close(int port, const std::string& bytes);
HttpResponse request(int port, const std::string& method, const std::string& path,
                     const std::string& body = "", const Headers& headers = {});

struct User {
  std::string uid, id_token, refresh_token;
};
User sign_in(int port);
// POST /functions/<name> with {"data": data} as the user.
HttpResponse call(int port, const std::string& id_token, const std::string& name,
                  const json& data = json::object());
std::string issue_token(int port, const User& user, const std::string& name = "");
json list_tokens(int port, const User& user);
HttpResponse post_hook(int port, const std::string& token, const std::string& body);

// An open GET /events/stream.
class EventStream {
 public:
  EventStream(int port, const std::string& id_token);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int status() const { return status_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  // The next SSE message (its lines without the blank line), or nullopt when
  // nothing arrives within the timeout.
  std::optional<std::string> next_message(int timeout_ms = 10000);
  // The data of the next "snapshot" message, skipping comments.
  std::optional<json> next_snapshot(int timeout_ms = 10000);

 private:
  bool fill(int timeout_ms);
  int fd_ = -1;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string raw_;      // bytes read, not yet de-chunked
  std::string decoded_;  // de-chunked stream text
};

// The user's newest events as the first snapshot of a fresh stream shows them.
json stored_events(int port, const User& user);
