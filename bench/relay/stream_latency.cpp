// Times how long a hook post takes to reach an open event stream, against the
// round trip of the post itself, both on loopback.
//
// usage: stream_latency PORT ID_TOKEN HOOK_TOKEN ROUNDS
// prints: RESULT rounds=N post_median_us=.. delivery_median_us=.. delivery_p99_us=..
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void send_all(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    off += static_cast<size_t>(n);
  }
}

// Reads into `buf` until `needle` appears at or after `from`; gives up after 5 s.
// Returns where it starts.
size_t read_until(int fd, std::string& buf, const std::string& needle, size_t from = 0) {
  size_t at;
  while ((at = buf.find(needle, from)) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      std::fprintf(stderr, "timed out waiting for the relay\n");
      std::exit(1);
    }
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) std::exit(1);
    buf.append(tmp, static_cast<size_t>(n));
  }
  return at;
}

// The id in a {"ok":true,"id":"..."} answer.
std::string event_id(const std::string& response) {
  auto at = response.find("\"id\":\"");
  if (at == std::string::npos) return {};
  at += 6;
  return response.substr(at, response.find('"', at) - at);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stream_latency PORT ID_TOKEN HOOK_TOKEN ROUNDS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string id_token = argv[2], hook_token = argv[3];
  int rounds = std::atoi(argv[4]);

  int stream = connect_to(port);
  send_all(stream, "GET /events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       id_token + "\r\n\r\n");
  std::string sbuf;
  read_until(stream, sbuf, "\n\n", read_until(stream, sbuf, "event: snapshot"));
  sbuf.clear();

  const std::string body = R"({"session_id":"latency","hook_event_name":"Stop"})";
  const std::string post =
      "POST /notifyHook HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + hook_token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::vector<double> post_us, delivery_us;
  for (int i = 0; i < rounds; ++i) {
    std::string pbuf;
    auto t0 = Clock::now();
    // One connection per post, as the hook command makes (the relay closes
    // each after its answer).
    int poster = connect_to(port);
    send_all(poster, post);
    read_until(poster, pbuf, "\r\n\r\n");
    read_until(poster, pbuf, "}");
    auto t1 = Clock::now();
    close(poster);
    std::string id = event_id(pbuf);
    if (id.empty()) {
      std::fprintf(stderr, "post refused: %s\n", pbuf.c_str());
      return 1;
    }
    // The snapshot that lists the new event first.
    size_t at = read_until(stream, sbuf, "\"events\":[{\"id\":\"" + id + "\"");
    read_until(stream, sbuf, "\n\n", at);
    auto t2 = Clock::now();
    sbuf.clear();
    post_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    delivery_us.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
  }
  std::printf("RESULT rounds=%d post_median_us=%.1f delivery_median_us=%.1f delivery_p99_us=%.1f\n",
              rounds, median(post_us), median(delivery_us), percentile(delivery_us, 0.99));
  close(stream);
  return 0;
}
