/*
 * Spawns a child program with piped stdin and stdout and talks to it in newline-terminated JSON
 * lines, with helpers that scan those lines without a JSON parser. Bridge::send numbers each call
 * from next_id_ and writes it. pump reads the child's output in chunks into buffer_, hands each
 * complete line to a callback, and compacts the buffer between reads. await_answer and call build
 * on pump by matching the id prefix with is_answer. now supplies the monotonic seconds behind
 * every deadline.
 */
#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace bench {

// Seconds on the monotonic clock as a double, so differences are unaffected by changes to the wall
// clock.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {
// Picks 1 to 4 UTF-8 bytes by range; for example 0xE9 is below 0x800 and becomes 0xC3 0xA9.
void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace

// Starts just past the first occurrence of key and copies runs of plain bytes in bulk up to the
// first unescaped quote; a line that ends before any closing quote still returns true with what
// was gathered.
bool string_field(std::string_view line, std::string_view key, std::string& out) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  out.clear();
  for (size_t i = at + key.size(); i < line.size(); ++i) {
    size_t plain = i;
    while (i < line.size() && line[i] != '"' && line[i] != '\\') ++i;
    out.append(line.substr(plain, i - plain));
    if (i >= line.size() || line[i] == '"') return true;
    char e = line[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        uint32_t c = std::stoul(std::string(line.substr(i + 1, 4)), nullptr, 16);
        i += 4;
        if (c >= 0xD800 && c < 0xDC00 && line.substr(i + 1, 2) == "\\u") {
          uint32_t low = std::stoul(std::string(line.substr(i + 3, 4)), nullptr, 16);
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        put_utf8(out, c);
        break;
      }
      // Quote, backslash and slash escapes stand for themselves.
      default:
        out += e;
    }
  }
  return true;
}

// Follows string_field's scan but only counts, so a large payload can be measured without copying
// it.
long long string_field_length(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return -1;
  long long n = 0;
  for (size_t i = at + key.size(); i < line.size(); ++i) {
    size_t plain = i;
    while (i < line.size() && line[i] != '"' && line[i] != '\\') ++i;
    n += static_cast<long long>(i - plain);
    if (i >= line.size() || line[i] == '"') return n;
    if (line[++i] != 'u') {
      ++n;
      continue;
    }
    // \uXXXX: count its UTF-8 length; a surrogate pair makes four bytes.
    uint32_t c = std::stoul(std::string(line.substr(i + 1, 4)), nullptr, 16);
    i += 4;
    // A high surrogate is taken as the start of a pair, and the six characters of the second
    // escape are skipped unread.
    if (c >= 0xD800 && c < 0xDC00) {
      i += 6;
      n += 4;
    } else {
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  return n;
}

// Only the first 40 characters are searched, so a long payload is not scanned; the trailing comma
// keeps id 1 from matching "id":12.
bool is_answer(std::string_view line, long id) {
  std::string head = "\"id\":" + std::to_string(id) + ",";
  return line.substr(0, 40).find(head) != std::string_view::npos;
}

// The closing quote keeps a name from matching a longer event name that shares its prefix.
bool is_event(std::string_view line, std::string_view name) {
  std::string head = "\"event\":\"" + std::string(name) + "\"";
  return line.substr(0, 60).find(head) != std::string_view::npos;
}

Bridge::Bridge(const std::string& path, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> vars;
  // Built before fork, so the child only has to collect pointers into these strings.
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& v : env) vars.push_back(v);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);  // the per-chunk traces
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), argv, envp.data());
    // Reached only when execve fails; _exit leaves the copied stdio buffers and exit handlers
    // alone.
    _exit(127);
  }
  // Without closing these ends, the parent would never see end of file on out_.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  fcntl(out_, F_SETPIPE_SZ, 1 << 20);  // a reader as roomy as /dev/null is fast
}

// Closing in_ first gives the child end of file on its input; waitpid then reaps it after SIGTERM.
Bridge::~Bridge() {
  close(in_);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  close(out_);
}

// The id is read before line() advances next_id_, so it matches the id written into the line.
long Bridge::send(const std::string& cmd, const nlohmann::json& args) {
  long id = next_id_;
  send_line(line(cmd, args));
  return id;
}

std::string Bridge::line(const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json{{"id", next_id_++}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

void Bridge::send_line(const std::string& line) {
  // A pipe write may take only part of the line, so this loops; a zero or failed write throws.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = write(in_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("bridge input closed");
    done += static_cast<size_t>(n);
  }
}

// start_ marks the first unconsumed byte, and scanned_ where the newline search resumes, so bytes
// already searched are not searched again after a read that brings no newline.
bool Bridge::pump(const std::function<bool(std::string_view)>& on_line, double seconds) {
  double deadline = now() + seconds;
  for (;;) {
    // Whole lines already read.
    for (;;) {
      size_t end = buffer_.find('\n', std::max(start_, scanned_));
      if (end == std::string::npos) {
        scanned_ = buffer_.size();
        break;
      }
      std::string_view line(buffer_.data() + start_, end - start_);
      start_ = end + 1;
      scanned_ = start_;
      // On acceptance, start_ is already past this line, so later lines stay buffered for the next
      // pump.
      if (on_line(line)) return true;
    }
    // The buffer is compacted only after the inner loop, so each string_view handed to on_line
    // stays valid during its call.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    double left = deadline - now();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll loops back to recheck the deadline; the +1 keeps a
    // remainder under a millisecond from becoming a zero timeout.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    // Into a buffer of its own: growing the line buffer by the read's size
    // would zero a megabyte per read, which costs more than a small echo.
    ssize_t n = read(out_, chunk_.data(), chunk_.size());
    // End of file from the child, or a read error, ends the pump.
    if (n <= 0) return false;
    buffer_.append(chunk_.data(), static_cast<size_t>(n));
  }
}

void Bridge::await_answer(long id, const std::function<void(std::string_view)>& on_answer,
                          double seconds) {
  // Lines that are not this answer, such as events, are consumed and dropped.
  if (!pump(
          [&](std::string_view line) {
            if (!is_answer(line, id)) return false;
            on_answer(line);
            return true;
          },
          seconds))
    throw std::runtime_error("no answer to call " + std::to_string(id));
}

// The view is copied, because a later pump may compact buffer_ under it.
std::string Bridge::call(const std::string& cmd, const nlohmann::json& args, double seconds) {
  std::string answer;
  await_answer(
      send(cmd, args), [&](std::string_view line) { answer = line; }, seconds);
  return answer;
}

}  // namespace bench
