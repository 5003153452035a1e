// Reading text files, within the application's own directories and the files
// the user picked in an open dialog during this run.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "framework/app_internal.h"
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

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("failed to open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("failed to read " + path.string() + ": " + std::strerror(errno));
  // The page reads text: malformed bytes become U+FFFD, as a UTF-8 decoder would.
  std::string bytes = std::move(text).str();
  g_autofree char* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  return std::string(valid);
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
