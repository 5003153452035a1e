/*
 * Implements the test client: each request opens a new loopback TCP or Unix socket, sends the
 * given bytes as they are, reads one response and closes. exchange reads up to the blank line
 * ending the head, parses the status line and headers, then takes the body by Content-Length, by
 * chunked decoding, or until the peer closes; each read waits at most 15 seconds. A missing head
 * gives status 0, and a cut answer gives a short body. The relay helpers build on request and call
 * and throw std::runtime_error when sign-in, issuing or listing fails. EventStream keeps its
 * socket open, de-chunks bytes as they arrive and splits the text at blank lines into SSE
 * messages.
 */
#include "relay_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr int kIoTimeoutMs = 15000;

int connect_loopback(int port) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes, such as the shells the tests start
  // through popen.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only loopback is used, so every test request comes from 127.0.0.1.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to relay");
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may answer and close before reading it all
    sent += static_cast<size_t>(n);
  }
}

// Appends what arrives within the timeout; false on timeout, EOF or error.
bool read_some(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 on timeout and -1 on error; either ends the read.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[16384];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  // recv returns 0 once the peer has closed.
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Parses the status line and headers of `head` (up to the blank line).
int parse_head(const std::string& head, std::map<std::string, std::string>& headers) {
  // The shortest useful status line, "HTTP/1.1 200", is 12 characters, and the code starts at
  // offset 9; anything else returns 0, the same as no answer.
  if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return 0;
  int status = std::atoi(head.c_str() + 9);
  size_t pos = head.find("\r\n");
  // The head passed in keeps the CRLF after its last header line, so every line ends in CRLF and
  // the loop stops when pos + 2 reaches the end.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Only leading spaces are trimmed; a repeated header name keeps its last value.
      value.erase(0, value.find_first_not_of(' '));
      headers[lower(line.substr(0, colon))] = value;
    }
    pos = end;
  }
  return status;
}

// Moves complete chunks from `raw` to `out`; false once the last chunk is seen.
bool dechunk(std::string& raw, std::string& out) {
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string::npos) return true;
    // The size line is hex: "1a\r\n" gives 26 data bytes.
    size_t size = std::stoul(raw.substr(0, eol), nullptr, 16);
    // The zero-size last chunk stays in raw, so any later call returns false again at once.
    if (size == 0) return false;
    // A chunk whose data and trailing CRLF have not all arrived is left in raw for the next call.
    if (raw.size() < eol + 2 + size + 2) return true;
    out.append(raw, eol + 2, size);
    raw.erase(0, eol + 2 + size + 2);
  }
}

// Declared here because raw_unix_request, outside this namespace, uses it before its definition
// below.
HttpResponse exchange(int fd, const std::string& bytes, bool half_close);

}  // namespace

std::string HttpResponse::error_status() const {
  json j = json_body();
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
  return j["error"].value("status", "");
}

HttpResponse raw_unix_request(const std::string& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied into the zeroed struct, so the path stays
  // terminated; longer paths are cut short.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to " + path);
  }
  return exchange(fd, bytes, false);
}

HttpResponse raw_request(int port, const std::string& bytes, bool half_close) {
  return exchange(connect_loopback(port), bytes, half_close);
}

namespace {

HttpResponse exchange(int fd, const std::string& bytes, bool half_close) {
  send_all(fd, bytes);
  // SHUT_WR ends the sending side only, leaving the socket open to read the answer.
  if (half_close) shutdown(fd, SHUT_WR);
  std::string data;
  HttpResponse r;
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_some(fd, data, kIoTimeoutMs)) break;
  // No complete head arrived: the response keeps status 0 and an empty body.
  if (head_end == std::string::npos) {
    close(fd);
    return r;
  }
  // head_end + 2 keeps the CRLF that ends the last header line, as parse_head expects.
  r.status = parse_head(data.substr(0, head_end + 2), r.headers);
  std::string rest = data.substr(head_end + 4);
  if (r.headers.count("content-length")) {
    size_t want = std::stoul(r.headers["content-length"]);
    while (rest.size() < want && read_some(fd, rest, kIoTimeoutMs)) {
    }
    // Bytes beyond Content-Length are dropped; a short read keeps only what arrived.
    r.body = rest.substr(0, want);
  } else if (lower(r.headers["transfer-encoding"]) == "chunked") {
    // Reads until the last chunk is seen or a read fails.
    while (dechunk(rest, r.body) && read_some(fd, rest, kIoTimeoutMs)) {
    }
  } else {
    // Neither a length nor chunking: the body runs until the peer closes or a read times out.
    while (read_some(fd, rest, kIoTimeoutMs)) {
    }
    r.body = rest;
  }
  close(fd);
  return r;
}

}  // namespace

void send_and_close(int port, const std::string& bytes) {
  int fd = connect_loopback(port);
  send_all(fd, bytes);
  close(fd);
}

HttpResponse request(int port, const std::string& method, const std::string& path,
                     const std::string& body, const Headers& headers) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST always carries Content-Length, 0 when empty, so the relay does not wait for a body;
  // other methods send it only with a body.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw_request(port, req + "\r\n" + body);
}

User sign_in(int port) {
  auto r = request(port, "POST", "/auth/anonymous");
  json j = r.json_body();
  if (r.status != 200 || !j.is_object()) throw std::runtime_error("sign-in failed: " + r.body);
  // Each field must be a string in the answer, or the conversion to std::string throws.
  return {j["uid"], j["idToken"], j["refreshToken"]};
}

HttpResponse call(int port, const std::string& id_token, const std::string& name,
                  const json& data) {
  return request(port, "POST", "/functions/" + name, json{{"data", data}}.dump(),
                 {{"Authorization", "Bearer " + id_token}, {"Content-Type", "application/json"}});
}

std::string issue_token(int port, const User& user, const std::string& name) {
  // An empty name sends {} so the relay's default name applies.
  json data = name.empty() ? json::object() : json{{"name", name}};
  auto r = call(port, user.id_token, "issueHookToken", data);
  if (r.status != 200) throw std::runtime_error("issue failed: " + r.body);
  return r.json_body()["result"]["token"];
}

json list_tokens(int port, const User& user) {
  // Sends null data, the same form the functions tests accept for listHookTokens.
  auto r = call(port, user.id_token, "listHookTokens", nullptr);
  if (r.status != 200) throw std::runtime_error("list failed: " + r.body);
  return r.json_body()["result"]["tokens"];
}

HttpResponse post_hook(int port, const std::string& token, const std::string& body) {
  return request(port, "POST", "/notifyHook", body,
                 {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
}

EventStream::EventStream(int port, const std::string& id_token) {
  fd_ = connect_loopback(port);
  // No Connection: close, since the stream must stay open for later snapshots.
  send_all(fd_,
           "GET /events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
           "Authorization: Bearer " +
               id_token + "\r\n\r\n");
  size_t head_end;
  while ((head_end = raw_.find("\r\n\r\n")) == std::string::npos)
    if (!read_some(fd_, raw_, kIoTimeoutMs)) return;
  status_ = parse_head(raw_.substr(0, head_end + 2), headers_);
  // Bytes after the head stay in raw_ for dechunk.
  raw_.erase(0, head_end + 4);
  if (lower(headers_["transfer-encoding"]) != "chunked") {
    decoded_ = raw_;  // an error answer: keep its body as is
    raw_.clear();
  }
}

EventStream::~EventStream() {
  if (fd_ >= 0) close(fd_);
}

bool EventStream::fill(int timeout_ms) {
  if (!read_some(fd_, raw_, timeout_ms)) return false;
  // The end of the stream is not reported here; it shows up as later reads failing.
  dechunk(raw_, decoded_);
  return true;
}

std::optional<std::string> EventStream::next_message(int timeout_ms) {
  // Chunks already read by the constructor or an earlier fill are decoded before waiting for more.
  dechunk(raw_, decoded_);
  size_t end;
  while ((end = decoded_.find("\n\n")) == std::string::npos)
    if (!fill(timeout_ms)) return std::nullopt;
  std::string message = decoded_.substr(0, end);
  // Adding 2 also removes the blank line that ends the message.
  decoded_.erase(0, end + 2);
  return message;
}

std::optional<json> EventStream::next_snapshot(int timeout_ms) {
  while (auto m = next_message(timeout_ms)) {
    // Keep-alive comments and other event types are skipped; the loop ends when next_message times
    // out.
    if (m->rfind("event: snapshot\ndata: ", 0) != 0) continue;
    // Unparsable data gives a discarded json, which stored_events rejects as not an object.
    return json::parse(m->substr(std::string("event: snapshot\ndata: ").size()), nullptr, false);
  }
  return std::nullopt;
}

json stored_events(int port, const User& user) {
  // A fresh stream's first snapshot holds the current newest events, so this shows at most what
  // one snapshot holds.
  EventStream stream(port, user.id_token);
  auto snapshot = stream.next_snapshot();
  if (!snapshot || !snapshot->is_object()) throw std::runtime_error("no snapshot");
  return (*snapshot)["events"];
}
