#include "keychain/private_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "framework/json.h"
#include "keychain/secret_service.h"

namespace plovrin::keychain::private_file {
namespace {

std::mutex mu;

std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

std::filesystem::path directory() {
  return std::filesystem::path(g_get_user_data_dir()) / secret_service::kService / "private";
}

// Creates the directory (and its parent) private to the user, and makes an
// existing one private again.
Result<void> make_directory() {
  auto dir = directory();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(why("cannot create " + dir.string()));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return fail(why("cannot read " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
  if (st.st_uid != geteuid()) return fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
    return fail(why("cannot make " + dir.string() + " private"));
  return {};
}

Result<Json> load() {
  int fd = open(path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Json::object();
    return fail(why("cannot open " + path().string()));
  }
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  // Readable by others: made private at once, before its text is used.
  if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, 0600) == 0;
  char buffer[4096];
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > (size_t{1} << 20)) ok = false;  // not a file this code wrote
  }
  close(fd);
  if (!ok) return fail("cannot read " + path().string());
  auto json = Json::parse(text, nullptr, false);
  // An unreadable file holds nothing usable; the next write replaces it.
  if (!json.is_object()) return Json::object();
  return json;
}

Result<void> store(const Json& all) {
  if (auto made = make_directory(); !made) return made;
  if (all.empty()) {
    if (unlink(path().c_str()) != 0 && errno != ENOENT)
      return fail(why("cannot remove " + path().string()));
    return {};
  }
  std::string temp = path().string() + ".new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(why("cannot create " + temp));
  std::string text = all.dump();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path().c_str()) != 0) {
    auto error = why("cannot write " + path().string());
    unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

}  // namespace

std::filesystem::path path() { return directory() / "secrets.json"; }

Result<std::optional<std::string>> read(const std::string& key) {
  std::lock_guard lock(mu);
  auto all = load();
  if (!all) return fail(all.error());
  auto it = all->find(key);
  if (it == all->end() || !it->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(it->get<std::string>());
}

Result<void> write(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu);
  auto all = load();
  if (!all) return fail(all.error());
  (*all)[key] = value;
  return store(*all);
}

Result<void> erase(const std::string& key) {
  std::lock_guard lock(mu);
  auto all = load();
  if (!all) return fail(all.error());
  if (!all->contains(key)) return {};
  all->erase(key);
  return store(*all);
}

}  // namespace plovrin::keychain::private_file
