// Throughput of a local session: a program writes N bytes to its terminal and
// we time, through the real plovrin-bridge, from `local_spawn` to the last
// "local-pty-output" event; against a minimal C reader of a pseudo-terminal
// running the same program in the same run. Prints both rates and the ratio.
//
//   local_bench <plovrin-bridge> [megabytes=200] [runs=5]
//   local_bench --write <bytes>        (the writing program itself)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void die(const char* what) {
  perror(what);
  exit(2);
}

// Lines of 79 printable characters and a newline, in 64 KiB writes.
int write_output(long long total) {
  std::string block;
  while (block.size() < 65536) {
    for (int i = 0; i < 79; ++i) block += static_cast<char>('!' + (block.size() + i) % 90);
    block += '\n';
  }
  for (long long left = total; left > 0;) {
    size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    ssize_t w = write(1, block.data(), n);
    if (w <= 0) return 1;
    left -= w;
  }
  return 0;
}

// What the terminal turns `total` written bytes into: each newline becomes CR LF.
long long expected_bytes(long long total) {
  std::string block;
  while (block.size() < 65536) {
    for (int i = 0; i < 79; ++i) block += static_cast<char>('!' + (block.size() + i) % 90);
    block += '\n';
  }
  long long out = 0;
  for (long long left = total; left > 0;) {
    long long n = std::min<long long>(left, static_cast<long long>(block.size()));
    out += n + std::count(block.begin(), block.begin() + n, '\n');
    left -= n;
  }
  return out;
}

// The physical limit: openpty, fork the writer, read 8192 bytes at a time.
double c_reader(const std::string& self, long long total, long long* got) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) || unlockpt(master)) die("posix_openpt");
  winsize size{40, 120, 0, 0};
  ioctl(master, TIOCSWINSZ, &size);
  std::string count = std::to_string(total);
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(ptsname(master), O_RDWR);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0), dup2(slave, 1), dup2(slave, 2);
    execl(self.c_str(), self.c_str(), "--write", count.c_str(), (char*)nullptr);
    _exit(127);
  }
  char buf[8192];
  *got = 0;
  double last = start;
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      *got += n;
      last = now();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(master);
  waitpid(pid, nullptr, 0);
  return last - start;
}

struct Bridge {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffer;
  size_t pos = 0;

  explicit Bridge(const std::string& path) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) || pipe2(from, O_CLOEXEC)) die("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0), dup2(from[1], 1);
      execl(path.c_str(), path.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(to[0]), close(from[1]);
    in = to[1], out = from[0];
  }
  ~Bridge() {
    close(in);
    while (next_line()) {
    }
    close(out);
    waitpid(pid, nullptr, 0);
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("write to bridge");
  }
  // The next output line, or null at end; valid until the next call.
  const char* next_line(size_t* len = nullptr) {
    for (;;) {
      size_t nl = buffer.find('\n', pos);
      if (nl != std::string::npos) {
        const char* line = buffer.data() + pos;
        buffer[nl] = '\0';
        if (len) *len = nl - pos;
        pos = nl + 1;
        return line;
      }
      buffer.erase(0, pos);
      pos = 0;
      char chunk[1 << 16];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
};

// Bytes of text in a JSON string body (ASCII output: each escape is one byte).
long long json_text_bytes(const char* s, const char* end) {
  long long n = 0;
  for (; s < end && *s != '"'; ++s, ++n) {
    if (*s == '\\') s += (s[1] == 'u') ? 5 : 1;
  }
  return n;
}

long long events_seen = 0;

double ours(Bridge& bridge, const std::string& self, long long total, int round, long long* got) {
  std::string id = "local-" + std::to_string(round);
  std::string output =
      "{\"event\":\"local-pty-output\",\"payload\":{\"sessionId\":\"" + id + "\",\"data\":\"";
  std::string exited = "\"sessionId\":\"" + id + "\",\"status\":\"disconnected\"";
  double start = now();
  bridge.send("{\"id\":" + std::to_string(round) +
              ",\"cmd\":\"local_spawn\",\"args\":{\"command\":[\"" + self + "\",\"--write\",\"" +
              std::to_string(total) + "\"]}}");
  *got = 0;
  double last = start;
  size_t len;
  while (const char* line = bridge.next_line(&len)) {
    if (strncmp(line, output.c_str(), output.size()) == 0) {
      *got += json_text_bytes(line + output.size(), line + len);
      ++events_seen;
      last = now();
    } else if (strstr(line, exited.c_str())) {
      break;
    } else if (strstr(line, "\"ok\":false")) {
      fprintf(stderr, "spawn failed: %s\n", line);
      exit(2);
    }
  }
  bridge.send("{\"id\":0,\"cmd\":\"local_disconnect\",\"args\":{\"sessionId\":\"" + id + "\"}}");
  return last - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--write") == 0) return write_output(atoll(argv[2]));
  if (argc < 2) {
    fprintf(stderr, "usage: %s <plovrin-bridge> [megabytes=200] [runs=5]\n", argv[0]);
    return 2;
  }
  char self_buf[4096];
  ssize_t self_len = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (self_len <= 0) die("readlink");
  std::string self(self_buf, static_cast<size_t>(self_len));
  long long total = (argc > 2 ? atoll(argv[2]) : 200) * 1000 * 1000;
  int runs = argc > 3 ? atoi(argv[3]) : 5;
  long long expected = expected_bytes(total);

  Bridge bridge(argv[1]);
  std::vector<double> c_times, our_times;
  for (int r = 1; r <= runs; ++r) {
    long long got_c = 0, got_ours = 0;
    // Alternate who goes first so neither always runs on a warm machine.
    if (r % 2) {
      c_times.push_back(c_reader(self, total, &got_c));
      our_times.push_back(ours(bridge, self, total, r, &got_ours));
    } else {
      our_times.push_back(ours(bridge, self, total, r, &got_ours));
      c_times.push_back(c_reader(self, total, &got_c));
    }
    if (got_c != expected || got_ours != expected) {
      fprintf(stderr, "run %d: expected %lld bytes, C reader got %lld, plovrin %lld\n", r, expected,
              got_c, got_ours);
      return 1;
    }
  }
  std::sort(c_times.begin(), c_times.end());
  std::sort(our_times.begin(), our_times.end());
  double c = c_times[c_times.size() / 2], o = our_times[our_times.size() / 2];
  double mb = static_cast<double>(expected) / 1e6;
  printf("local pty throughput, %lld MB written, median of %d runs\n", total / 1000000, runs);
  printf("  minimal C reader: %8.1f MB/s (%.3f s)\n", mb / c, c);
  printf("  local_spawn:      %8.1f MB/s (%.3f s)\n", mb / o, o);
  printf("  events: %lld of %.0f bytes on average\n", events_seen,
         static_cast<double>(expected) * runs / static_cast<double>(std::max(1LL, events_seen)));
  printf("  ratio: %.2fx (target at least 0.80x)\n", c / o);
  return 0;
}
