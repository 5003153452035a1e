/*
 * Starts plovrin-bridge as a child process with pipes on its standard input and output, and a
 * reader thread turns each output line of JSON into either an answer, stored by call id, or an
 * event, queued in arrival order. `send` draws the next id under the lock and writes one line;
 * `wait` and `wait_event` sleep on `changed_`, which `read_loop` signals after every stored line
 * and at end of output. `hold_output` stops the reader before its next read, and `discard_events`
 * keeps counting event bytes while dropping the events. `finish` or the destructor close the
 * bridge's input, wait for the process to exit and then join the reader.
 */
#include "bridge_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace plovrin::testing {

// PLOVRIN_BRIDGE wins; otherwise the binary is looked for in the directory of the running test
// executable, read from /proc/self/exe.
std::string bridge_path() {
  if (const char* p = std::getenv("PLOVRIN_BRIDGE")) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "plovrin-bridge")
      .string();
}

BridgeClient::BridgeClient(std::vector<std::string> env) {
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps these pipe ends out of the bridge after execve; only the copies that dup2 puts
  // on fds 0 and 1 survive, since dup2 clears close-on-exec on the new descriptor.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (auto& v : env) {
    // The key keeps its '=': "HOME=/x" gives "HOME=", which removes "HOME=..." but not
    // "HOMEDIR=...", so a given variable replaces the inherited one.
    auto key = v.substr(0, v.find('=') + 1);
    std::erase_if(vars, [&](const std::string& x) { return x.rfind(key, 0) == 0; });
    vars.push_back(v);
  }
  // envp points into the strings of `vars`, so it is built before fork and the child only calls
  // dup2, execve and _exit.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = bridge_path();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    char* argv[] = {path.data(), nullptr};
    execve(path.c_str(), argv, envp.data());
    // Reached only when execve fails; the parent then sees exit status 127.
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  // Started last, once `out_fd_` holds the read end.
  reader_ = std::thread([this] { read_loop(); });
}

std::optional<int> BridgeClient::finish(std::chrono::milliseconds timeout) {
  // End of input tells the bridge to finish; the result is the raw waitpid status, or nullopt when
  // the deadline passed and the process was killed.
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (reader_.joinable()) reader_.join();  // every line it wrote has been read
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return std::nullopt;
}

BridgeClient::~BridgeClient() {
  if (in_fd_ >= 0) close(in_fd_);
  // The bridge waits for running calls at end of input; give it a while (a
  // test may leave calls running that take longer: it is then killed). If it
  // ends by itself it must end well: a sanitizer's report or a crash at exit
  // fails the test that ran it.
  for (int i = 0; pid_ > 0 && i < 100; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFSIGNALED(status))
        ADD_FAILURE() << "plovrin-bridge was killed by signal " << WTERMSIG(status);
      else if (WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "plovrin-bridge exited with status " << WEXITSTATUS(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Joined only after the process is gone, so the reader has reached end of output or will.
  if (reader_.joinable()) reader_.join();
  close(out_fd_);
}

void BridgeClient::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    {
      std::unique_lock hold(lock_);
      // While `held_` is set the reader stops before reading, so the pipe fills and the bridge's
      // writes back up.
      changed_.wait(hold, [&] { return !held_; });
    }
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // Complete lines are handled; a trailing partial line stays in `buffer` for the next read.
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view text(buffer.data() + start, nl - start);
      // Event lines are counted by their prefix, newline included, before parsing, so discarded
      // events are never parsed.
      if (text.starts_with("{\"event\":")) {
        std::lock_guard hold(lock_);
        event_bytes_ += text.size() + 1;
        if (discard_) continue;
      }
      auto line = Json::parse(text, nullptr, false);
      // Lines that are not JSON objects are skipped.
      if (!line.is_object()) continue;
      std::lock_guard hold(lock_);
      if (line.contains("event")) {
        if (!discard_) events_.emplace_back(line["event"].get<std::string>(), line["payload"]);
      } else if (line.contains("id") && line["id"].is_number()) {
        Answer a;
        a.ok = line.value("ok", false);
        if (a.ok)
          a.value = line["value"];
        else
          a.error = line.value("error", std::string());
        // Records how many event bytes had arrived ahead of this answer.
        a.event_bytes = event_bytes_;
        answers_[line["id"].get<int64_t>()] = std::move(a);
      }
      changed_.notify_all();
    }
    buffer.erase(0, start);
  }
  std::lock_guard hold(lock_);
  closed_ = true;
  changed_.notify_all();
}

void BridgeClient::send_line(const std::string& line) {
  std::string text = line + "\n";
  // Loops over partial writes; a multi-megabyte line goes out in several pieces.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write error other than EINTR, such as the bridge having closed its input, ends the call
    // with an exception.
    if (n <= 0) throw std::runtime_error("bridge input closed");
    done += static_cast<size_t>(n);
  }
}

int64_t BridgeClient::send(const std::string& cmd, const Json& args) {
  int64_t id;
  {
    std::lock_guard hold(lock_);
    // Ids start at 1 and are drawn under the lock, so concurrent senders get distinct ids.
    id = next_id_++;
  }
  send_line(to_wire(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
  return id;
}

Answer BridgeClient::wait(int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  // Fails both on timeout and when output ended without this answer.
  if (!changed_.wait_for(hold, timeout, [&] { return answers_.count(id) || closed_; }) ||
      !answers_.count(id))
    throw std::runtime_error("no answer to call " + std::to_string(id));
  // Taken out of the map, so each answer is returned once.
  Answer a = std::move(answers_[id]);
  answers_.erase(id);
  return a;
}

Answer BridgeClient::call(const std::string& cmd, const Json& args,
                          std::chrono::milliseconds timeout) {
  return wait(send(cmd, args), timeout);
}

std::optional<Json> BridgeClient::wait_event(const std::string& name,
                                             std::function<bool(const Json&)> match,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The earliest matching event wins and is removed, so the next wait finds the one after it.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->first == name && (!match || match(it->second))) {
        Json payload = std::move(it->second);
        events_.erase(it);
        return payload;
      }
    }
    // Any stored line wakes this loop to rescan; queued events are always scanned before a closed
    // stream or a passed deadline gives nullopt.
    if (closed_ || changed_.wait_until(hold, deadline) == std::cv_status::timeout) {
      if (std::chrono::steady_clock::now() >= deadline || closed_) return std::nullopt;
    }
  }
}

std::vector<Json> BridgeClient::events(const std::string& name) {
  std::lock_guard hold(lock_);
  std::vector<Json> out;
  // Copies payloads without taking them.
  for (auto& [n, p] : events_)
    if (n == name) out.push_back(p);
  return out;
}

void BridgeClient::hold_output(bool held) {
  std::lock_guard hold(lock_);
  held_ = held;
  changed_.notify_all();
}

void BridgeClient::discard_events(bool discard) {
  std::lock_guard hold(lock_);
  discard_ = discard;
  if (discard) events_.clear();
}

size_t BridgeClient::event_bytes() {
  std::lock_guard hold(lock_);
  return event_bytes_;
}

size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:   1234 kB"; stoull skips the spaces and stops at " kB", giving
    // 1234 * 1024 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Has no id, so no answer is expected for it.
void BridgeClient::drop(const std::string& path) { send_line(to_wire(Json{{"drop", path}})); }

}  // namespace plovrin::testing
