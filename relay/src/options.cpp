/*
 * Defines the usage text and turns argv into Options in one pass: numbers go through parse_int
 * with a range per flag. The keep-alive check and the defaults for threads, origins, data
 * directory and hook socket are applied only after every argument is read, so the order of flags
 * does not change them.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace relay {

const char* const kUsage =
    "usage: plovrin-relay [options]\n"
    "  --listen ADDR        address to listen on (default 127.0.0.1)\n"
    "  --port N             port (default 8787; 0 picks a free one)\n"
    "  --data-dir DIR       where the database and signing key live\n"
    "                       (default $XDG_DATA_HOME/plovrin-relay or\n"
    "                       ~/.local/share/plovrin-relay)\n"
    "  --allow-origin ORIG  browser origin allowed to call the relay; repeatable\n"
    "                       (default orvella://app)\n"
    "  --rate-limit N       hook posts accepted per token per minute (default 60)\n"
    "  --hook-socket PATH   Unix socket that serves only hook posts, for the\n"
    "                       servers' forwards (default\n"
    "                       $XDG_RUNTIME_DIR/plovrin-relay/hooks.sock; none: no socket)\n"
    "  --signups-per-hour N anonymous sign-ups per client address and hour (default 20)\n"
    "  --events-per-user N  events kept per user, the oldest dropped (default 1000)\n"
    "  --max-stored-mib N   payload kept in all, the oldest events dropped (default 64)\n"
    "  --keep-alive SECS    interval of keep-alive comments on event streams (default 15)\n"
    "  --threads N          serving threads (default: one per core, at most 4)\n"
    "  --max-connections N  open connections at most (default 1000, and never more\n"
    "                       than the open-file limit allows)\n"
    "  --header-timeout SECS  time a client has to send its request headers (default 10)\n"
    "  --body-timeout SECS  time a client has to send the request body (default 30)\n"
    "  --idle-timeout SECS  an answer the client does not read for this long ends its\n"
    "                       connection (default 60; longer than --keep-alive)\n"
    "  --help               show this text\n";

namespace {

// XDG_DATA_HOME counts only when absolute; otherwise HOME, when non-empty. An empty result makes
// parse_options fail with its own message.
std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "plovrin-relay";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local/share/plovrin-relay";
  return {};
}

// Where the application's forward looks for the relay's hook socket: the
// user's private runtime directory.
std::filesystem::path default_hook_socket() {
  // Same rule for XDG_RUNTIME_DIR; when it is unset or relative the default is empty, which means
  // no hook socket.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/')
    return std::filesystem::path(runtime) / "plovrin-relay" / "hooks.sock";
  return {};
}

// Accepts only a whole base-10 number within [lo, hi]. For --port (0 to 65535), "8080" passes,
// while "80x", "" and "70000" fail; a value beyond long sets errno to ERANGE and fails too.
Result<int> parse_int(std::string_view flag, const std::string& text, int lo, int hi) {
  char* end = nullptr;
  // strtol sets errno only on failure, so a stale value from an earlier call must be cleared
  // first.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    return fail(std::string(flag) + " wants a number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got '" + text + "'");
  // The range check above keeps v within int.
  return static_cast<int>(v);
}

}  // namespace

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  bool hook_socket_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      continue;
    }
    // Every flag but --help takes the next argument, so a flag or unknown word in last place fails
    // here; elsewhere an unknown flag fails below after taking a value.
    if (i + 1 >= argc) return fail("unknown option or missing value: " + std::string(flag));
    // Taken as is even when it looks like a flag: --listen --port sets listen to "--port".
    std::string value = argv[++i];
    if (flag == "--listen") {
      o.listen = value;
    } else if (flag == "--port") {
      auto v = parse_int(flag, value, 0, 65535);
      if (!v) return fail(v.error());
      o.port = *v;
    } else if (flag == "--data-dir") {
      if (value.empty()) return fail("--data-dir wants a directory");
      o.data_dir = value;
    } else if (flag == "--allow-origin") {
      // Repeatable: each occurrence adds one origin, and the default is added only if none were
      // given.
      o.allowed_origins.push_back(value);
    } else if (flag == "--rate-limit") {
      auto v = parse_int(flag, value, 1, 1000000000);
      if (!v) return fail(v.error());
      o.rate_limit_per_minute = *v;
    } else if (flag == "--hook-socket") {
      if (value.empty()) return fail("--hook-socket wants a path, or none");
      // "none" is kept as text here and turned into an empty path after the loop.
      o.hook_socket = value;
      hook_socket_given = true;
    } else if (flag == "--signups-per-hour") {
      auto v = parse_int(flag, value, 1, 1000000000);
      if (!v) return fail(v.error());
      o.signups_per_hour = *v;
    } else if (flag == "--events-per-user") {
      auto v = parse_int(flag, value, 1, 1000000000);
      if (!v) return fail(v.error());
      o.retention.per_user = *v;
    } else if (flag == "--max-stored-mib") {
      auto v = parse_int(flag, value, 1, 1 << 20);
      if (!v) return fail(v.error());
      // MiB to bytes in 64 bits: 64 gives 67108864, and the largest value, 1 << 20 MiB, is 2^40
      // bytes, beyond int.
      o.retention.total_bytes = std::int64_t{*v} << 20;
    } else if (flag == "--keep-alive") {
      auto v = parse_int(flag, value, 1, 3600);
      if (!v) return fail(v.error());
      o.keep_alive_seconds = *v;
    } else if (flag == "--threads") {
      auto v = parse_int(flag, value, 1, 64);
      if (!v) return fail(v.error());
      o.threads = *v;
    } else if (flag == "--max-connections") {
      auto v = parse_int(flag, value, 1, 1000000);
      if (!v) return fail(v.error());
      o.limits.max_connections = *v;
    } else if (flag == "--header-timeout" || flag == "--body-timeout" || flag == "--idle-timeout") {
      auto v = parse_int(flag, value, 1, 86400);
      if (!v) return fail(v.error());
      // Binds a reference to the one limit the flag names, so the three flags share the parse
      // above.
      int& field = flag == "--header-timeout" ? o.limits.header_seconds
                   : flag == "--body-timeout" ? o.limits.body_seconds
                                              : o.limits.idle_seconds;
      field = *v;
    } else {
      return fail("unknown option: " + std::string(flag));
    }
  }
  // A quiet event stream writes once per keep-alive interval: it must not
  // count as a client that stopped reading.
  if (o.limits.idle_seconds <= o.keep_alive_seconds)
    return fail("--idle-timeout must be longer than --keep-alive (" +
                std::to_string(o.keep_alive_seconds) + " s)");
  // Only when --threads was not given; hardware_concurrency may report 0, and the clamp turns that
  // into 1 and caps it at 4.
  if (o.threads == 0)
    o.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  if (o.allowed_origins.empty()) o.allowed_origins.push_back("orvella://app");
  if (o.data_dir.empty()) o.data_dir = default_data_dir();
  if (!hook_socket_given) o.hook_socket = default_hook_socket();
  // Given or defaulted, "none" clears the path, and an empty path means no hook socket.
  if (o.hook_socket == "none") o.hook_socket.clear();
  // Checked after the default, so only a data directory that neither the flag nor the environment
  // supplies fails.
  if (o.data_dir.empty()) return fail("no --data-dir given and neither XDG_DATA_HOME nor HOME set");
  return o;
}

}  // namespace relay
