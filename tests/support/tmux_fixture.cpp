/*
 * Runs external programs with a deadline and captures their standard output, and builds the
 * per-test tmux server and temporary directory on top of that. The TmuxServer constructor points
 * TMUX_TMPDIR at a fresh directory, so every later tmux call reaches only that server, since
 * run_program passes this process's environment to each child. tmux and query prepend "tmux" and
 * go through run_program. The destructor resumes a possibly stopped server, asks it to exit, waits
 * through eventually, then kills it and removes the directory.
 */
#include "tmux_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

// Passed to posix_spawnp so children see changes made by setenv, such as TMUX_TMPDIR.
extern char** environ;

namespace plovrin::testing {

Run run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on fd 1 survives exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end-of-file and every run would
  // hit the timeout.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  Run run;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The wait is recomputed each pass: with a 20 s timeout and 19.5 s gone, poll waits at most
    // 500 ms; no time left counts as a timeout without polling.
    int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(out[0]);
      throw std::runtime_error(argv[0] + " did not finish in time");
    }
    // A failed poll, such as one interrupted by a signal, is retried; the deadline still applies.
    if (n < 0) continue;
    ssize_t got = read(out[0], buf, sizeof buf);
    // End-of-file or a read error ends the capture.
    if (got <= 0) break;
    run.out.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plovrin-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TmuxServer::TmuxServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plovrin-tmux-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Both our own tmux runs and the bridges started by the test see only this
  // server, never the developer's.
  unsetenv("TMUX");
  setenv("TMUX_TMPDIR", dir_.c_str(), 1);
}

TmuxServer::~TmuxServer() {
  try {
    // A test may have stopped the server: wake it before asking it anything.
    if (last_pid_ > 0) kill(last_pid_, SIGCONT);
    // The pid is read first, since the server cannot answer once kill-server has run.
    int pid = server_pid();
    tmux({"kill-server"});
    if (pid > 0) {
      // Waits up to 5 s for the process to disappear, then sends SIGKILL in case it is still
      // there.
      eventually([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5));
      kill(pid, SIGKILL);
    }
  } catch (...) {
  }
  std::error_code ignored;
  // Reached even when a step above threw, because the catch swallows everything.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> TmuxServer::env() const { return {"TMUX_TMPDIR=" + dir_}; }

Run TmuxServer::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), "tmux");
  return run_program(args);
}

std::string TmuxServer::query(std::vector<std::string> args) {
  auto run = tmux(args);
  if (run.status != 0) throw std::runtime_error("tmux " + args.at(0) + " failed");
  // Only one trailing newline is removed.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

void TmuxServer::new_session(const std::string& name, const std::string& command, int cols,
                             int rows) {
  std::vector<std::string> args{
      "new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows)};
  if (!command.empty()) args.push_back(command);
  query(args);
}

int TmuxServer::server_pid() {
  auto run = tmux({"display-message", "-p", "#{pid}"});
  if (run.status != 0) return -1;
  // atoi yields 0 for non-numeric output; the value is remembered so the destructor can send
  // SIGCONT.
  last_pid_ = std::atoi(run.out.c_str());
  return last_pid_;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace plovrin::testing
