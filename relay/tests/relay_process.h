#pragma once
// Starts the real relay binary on 127.0.0.1 at a free port and stops it again.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RelayProcess {
 public:
  // `stderr_file`, when given, receives what the relay writes to stderr;
  // `max_open_files`, when given, is the relay's descriptor limit.
  RelayProcess(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {},
               const std::filesystem::path& stderr_file = {}, int max_open_files = 0);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // How many descriptors the relay has open now.
  int open_descriptors() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The socket that serves only hook posts (in the data directory).
  const std::filesystem::path& hook_socket() const { return hook_socket_; }
  bool running();
  // SIGTERM, then the exit status (or -1 when it had to be killed).
  int stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path hook_socket_;
};

// Runs the relay binary to completion with `args`; returns its exit status and
// what it wrote to stderr.
struct RunResult {
  int status;
  std::string err;
};
RunResult run_relay(const std::vector<std::string>& args);
