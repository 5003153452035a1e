#pragma once
// The relay's command line.
#include <filesystem>
#include <string>
#include <vector>

#include "connections.h"
#include "result.h"
#include "store.h"

namespace relay {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 8787;  // 0 picks a free port
  std::filesystem::path data_dir;
  std::vector<std::string> allowed_origins;  // empty until parsed: then the app's own
  int rate_limit_per_minute = 60;
  int signups_per_hour = 20;  // per client address
  Retention retention;
  // Serves only hook posts; what a server's forward reaches. Empty: none.
  std::filesystem::path hook_socket;
  int keep_alive_seconds = 15;
  int threads = 0;  // serving threads; 0: one per core, at most 4
  ConnectionLimits limits;
  bool help = false;
};

extern const char* const kUsage;

Result<Options> parse_options(int argc, char** argv);

}  // namespace relay
