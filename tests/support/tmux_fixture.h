#pragma once
// An isolated tmux server for one test: its own TMUX_TMPDIR, TMUX unset, and
// the server killed and the directory removed when the fixture goes, also
// when the test fails.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace plovrin::testing {

struct Run {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
};

// Runs `argv` (looked up on PATH) with this process's environment; throws
// std::runtime_error when it cannot be started or outlives `timeout`.
Run run_program(const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

class TmuxServer {
 public:
  TmuxServer();
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // What a bridge needs to talk to this server (and only to it).
  std::vector<std::string> env() const;
  const std::string& dir() const { return dir_; }

  // Runs tmux against this server.
  Run tmux(std::vector<std::string> args);
  // tmux's answer, its last newline removed; throws unless tmux exits with 0.
  std::string query(std::vector<std::string> args);
  // Starts a detached session of `cols` x `rows` running `command` (empty: a shell).
  void new_session(const std::string& name, const std::string& command = {}, int cols = 80,
                   int rows = 24);
  // Pid of the server, once one runs.
  int server_pid();

 private:
  std::string dir_;
  int last_pid_ = -1;
};

// A fresh empty directory under the system's temporary directory, removed by
// the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls `done` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace plovrin::testing
