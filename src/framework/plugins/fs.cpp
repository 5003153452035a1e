// Reading text files, within the application's own directories and the files
// the user picked in an open dialog during this run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "framework/app_internal.h"
#include "framework/fd.h"
#include "framework/plugins/plugins.h"

namespace plovrin::framework {

namespace fs = std::filesystem;

namespace {

struct PickedFiles {
  std::mutex lock;
  std::set<fs::path> paths;
};

PickedFiles& picked() {
  static PickedFiles files;
  return files;
}

// Symbolic links and ".." are resolved first, so neither leads out of scope.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && p != path.end();
}

// The application's configuration, data (also its log directory) and cache.
std::vector<fs::path> own_directories(const AppConfig& config) {
  std::vector<fs::path> roots;
  for (const char* base : {g_get_user_config_dir(), g_get_user_data_dir(), g_get_user_cache_dir()})
    roots.push_back(resolved(fs::path(base) / config.identifier));
  return roots;
}

bool in_scope(const AppConfig& config, const fs::path& path) {
  {
    std::lock_guard hold(picked().lock);
    if (picked().paths.count(path)) return true;
  }
  for (const auto& root : own_directories(config))
    if (is_within(path, root)) return true;
  return false;
}

// Text files the page reads are small (a private key is a few KiB); a device
// or a huge file picked by mistake must not fill the memory.
constexpr off_t kMaxTextFile = 1024 * 1024;

Result<std::string> read_text(const fs::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; only a
  // regular file is read at all, so nothing here waits on a device or a pipe.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail("failed to open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail("failed to read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("failed to read " + path.string() + ": not a regular file");
  const std::string too_large = "failed to read " + path.string() + ": larger than 1 MiB";
  if (st.st_size > kMaxTextFile) return fail(too_large);
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > static_cast<size_t>(kMaxTextFile)) return fail(too_large);  // it grew
  }
  // The page reads text: malformed bytes become U+FFFD, as a UTF-8 decoder would.
  const auto valid = adopt(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return std::string(valid.get());
}

void read_text_file(App& app, const Json& args, Reply reply) {
  auto path = arg<std::string>(args, "path");
  if (!path) return reply(fail(path.error()));
  fs::path requested(*path);
  if (!requested.is_absolute())
    return reply(fail("plugin:fs|read_text_file: the path must be absolute: " + *path));
  fs::path real = resolved(requested);
  if (!in_scope(app.config(), real))
    return reply(fail("plugin:fs|read_text_file: forbidden path: " + *path +
                      " (outside the allowed scope)"));
  // Off the main thread: a large or slow file must not stall the window.
  std::thread([real, reply = std::move(reply)] {
    auto text = read_text(real);
    reply(text ? Result<Json>(Json(*text)) : Result<Json>(fail(text.error())));
  }).detach();
}

}  // namespace

void allow_picked_file(const fs::path& path) {
  std::lock_guard hold(picked().lock);
  picked().paths.insert(resolved(path));
}

Plugin fs_plugin() {
  return {"fs", [](App& app) { app.add_operation("plugin:fs|read_text_file", read_text_file); }};
}

}  // namespace plovrin::framework
