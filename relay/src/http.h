#pragma once
// A request as the handlers see it, and the answer they give back.
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct Response {
  unsigned status = 200;
  std::string body;
  // The handler kept the message (an event stream) and answers it itself.
  bool taken_over = false;
};

Response json_response(unsigned status, const nlohmann::json& body);
// {"error": {"status": code, "message": message}}, the shape every failure has.
Response error_response(unsigned status, std::string_view code, std::string_view message);

// Sets the status and JSON body of `msg`.
void send_response(SoupServerMessage* msg, const Response& r);

class EventStreams;

class Request {
 public:
  Request(SoupServerMessage* msg, EventStreams& streams);

  SoupServerMessage* message() const { return msg_; }
  // The open streams of the thread serving this request.
  EventStreams& streams() const { return streams_; }
  std::string_view method() const { return method_; }
  std::string_view path() const { return path_; }
  std::string_view body() const { return body_; }
  std::optional<std::string_view> header(const char* name) const;
  // The credential of "Authorization: Bearer <credential>", if any.
  std::optional<std::string> bearer() const;

 private:
  SoupServerMessage* msg_;
  EventStreams& streams_;
  std::string_view method_, path_, body_;
};

}  // namespace relay
