/*
 * Keeps the secrets as one JSON object in a private file. load reads the whole file through
 * open_regular, which refuses anything but a regular file of this user, and store writes a new
 * temporary file, syncs it and renames it over the old one, or unlinks the file once the object is
 * empty. try_lock first makes sure the directory is private, then takes a non-blocking exclusive
 * flock on a separate lock file. read, write and erase each take a Lock, which only try_lock can
 * make, and each reloads the file, so nothing is kept between calls.
 */
#include "keychain/private_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "framework/json.h"
#include "keychain/secret_service.h"

namespace plovrin::keychain::private_file {
namespace {

// Appends the text for whatever errno holds when this runs.
std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

std::filesystem::path directory() {
  return std::filesystem::path(g_get_user_data_dir()) / secret_service::kService / "private";
}

std::string too_large() {
  // kMaxBytes >> 20 turns bytes into MiB: 1 << 20 prints as 1.
  return "the secrets file would pass " + std::to_string(kMaxBytes >> 20) + " MiB";
}

// Creates the directory (and its parent) private to the user, and makes an
// existing one private again.
Result<void> make_directory() {
  auto dir = directory();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
  // mkdir with 0700 instead of create_directories, so a new directory is private from the moment
  // it exists; EEXIST falls through to the checks below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(why("cannot create " + dir.string()));
  struct stat st {};
  // lstat does not follow a link, so a symlink in the directory's place fails the S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) return fail(why("cannot read " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
  if (st.st_uid != geteuid()) return fail(dir.string() + " belongs to another user");
  // chmod runs only when the bits differ: a directory at 0755 becomes 0700.
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
    return fail(why("cannot make " + dir.string() + " private"));
  return {};
}

// Closes its descriptor on scope exit; release hands it to the caller, who must then close it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `file` without waiting and refuses anything but a regular file of
// this user (a FIFO would block a plain open, and its reads forever).
// Nothing when there is no such file.
Result<std::optional<int>> open_regular(const std::filesystem::path& file, int flags,
                                        mode_t mode = 0) {
  // O_NOFOLLOW makes a symlink at the name fail the open, and O_NONBLOCK keeps a FIFO from
  // blocking it.
  Fd fd(open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd.get() < 0) {
    // An empty optional means no file: load reads that as no keys, and try_lock reports it as a
    // failure.
    if (errno == ENOENT) return std::optional<int>();
    return fail(why("cannot open " + file.string()));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(why("cannot read " + file.string()));
  if (!S_ISREG(st.st_mode)) return fail("cannot read " + file.string() + ": not a regular file");
  if (st.st_uid != geteuid()) return fail(file.string() + " belongs to another user");
  // Readable by others: made private at once, before its text is used.
  if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0600) != 0)
    return fail(why("cannot make " + file.string() + " private"));
  return std::optional<int>(fd.release());
}

// The file's name for what could not be read: beside it, never reused.
std::filesystem::path aside_path() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The name is the file's path plus ".unreadable-" and milliseconds since the epoch.
  return path().string() + ".unreadable-" + std::to_string(now);
}

struct Loaded {
  // Defaults to an empty object, so a missing file reads as holding no keys.
  Json all = Json::object();
  std::optional<std::filesystem::path> set_aside;
};

Result<Loaded> load() {
  auto opened = open_regular(path(), O_RDONLY);
  if (!opened) return fail(opened.error());
  if (!*opened) return Loaded{};
  Fd fd(**opened);
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(why("cannot read " + path().string()));
    }
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each append, so at most one 16 KiB buffer beyond kMaxBytes is read before
    // refusing.
    if (text.size() > kMaxBytes)
      return fail("cannot read " + path().string() + ": larger than " +
                  std::to_string(kMaxBytes >> 20) + " MiB");
  }
  // With exceptions off, bad input parses to a discarded value; valid JSON that is not an object
  // (an array, a string) is set aside as well.
  auto json = Json::parse(text, nullptr, false);
  if (json.is_object()) return Loaded{std::move(json), std::nullopt};
  // Cut short or not ours: kept whole for the user, and the keys go on
  // from an empty file instead of overwriting it.
  auto aside = aside_path();
  // rename keeps the old text whole under the new name, and the next load finds no file.
  if (rename(path().c_str(), aside.c_str()) != 0)
    return fail(why("cannot set aside the unreadable " + path().string()));
  return Loaded{Json::object(), aside};
}

Result<void> write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes also fails, so the loop cannot spin without progress.
    if (n <= 0) return fail(why("cannot write"));
    done += static_cast<size_t>(n);
  }
  // fsync before the rename in store, so the new name never points at data that is not yet on
  // disk.
  if (fsync(fd) != 0) return fail(why("cannot write"));
  return {};
}

Result<void> store(const Json& all) {
  // An empty object removes the file instead of writing "{}".
  if (all.empty()) {
    if (unlink(path().c_str()) != 0 && errno != ENOENT)
      return fail(why("cannot remove " + path().string()));
    return {};
  }
  // Invalid UTF-8 in a string is replaced rather than making dump throw.
  std::string text = all.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxBytes) return fail(too_large());
  // A name of its own: a writer that died midway leaves its file to nobody.
  std::string temp = path().string() + ".new-XXXXXX";
  // mkostemp fills in the XXXXXX with a unique name and creates the file 0600.
  Fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(why("cannot create a file in " + directory().string()));
  auto written = write_all(fd.get(), text);
  // close is checked because a deferred write error may appear only there.
  if (written && close(fd.release()) != 0) written = fail(why("cannot write"));
  if (written && rename(temp.c_str(), path().c_str()) != 0) written = fail(why("cannot replace"));
  if (!written) {
    // On any failure the temporary file goes and the old file stays as it was.
    unlink(temp.c_str());
    return fail(written.error() + " " + path().string());
  }
  return {};
}

}  // namespace

std::filesystem::path path() { return directory() / "secrets.json"; }

Lock::~Lock() {
  if (fd_ >= 0) close(fd_);  // closing releases the flock
}

Result<std::optional<Lock>> try_lock() {
  if (auto made = make_directory(); !made) return fail(made.error());
  auto lock_file = directory() / "secrets.lock";
  auto opened = open_regular(lock_file, O_RDWR | O_CREAT, 0600);
  if (!opened) return fail(opened.error());
  if (!*opened) return fail("cannot create " + lock_file.string());
  Fd fd(**opened);
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Another holder, or an interrupted attempt: nullopt lets the caller try again later.
    if (errno == EWOULDBLOCK || errno == EINTR) return std::optional<Lock>();
    return fail(why("cannot lock " + path().string()));
  }
  return std::optional<Lock>(Lock(fd.release()));
}

Result<Found> read(const Lock&, const std::string& key) {
  auto loaded = load();
  if (!loaded) return fail(loaded.error());
  Found found{std::nullopt, loaded->set_aside};
  auto it = loaded->all.find(key);
  // A value that is not a string counts as absent.
  if (it != loaded->all.end() && it->is_string()) found.value = it->get<std::string>();
  return found;
}

Result<Found> write(const Lock&, const std::string& key, const std::string& value) {
  // Checked before anything is set aside or written.
  if (value.size() > kMaxBytes) return fail(too_large());
  auto loaded = load();
  if (!loaded) return fail(loaded.error());
  // Adds or replaces the key; the size of the whole file is checked by store after dump.
  loaded->all[key] = value;
  if (auto stored = store(loaded->all); !stored) return fail(stored.error());
  return Found{std::nullopt, loaded->set_aside};
}

Result<Found> erase(const Lock&, const std::string& key) {
  auto loaded = load();
  if (!loaded) return fail(loaded.error());
  Found found{std::nullopt, loaded->set_aside};
  // An absent key writes nothing, yet a file set aside by load is still reported.
  if (!loaded->all.contains(key)) return found;
  loaded->all.erase(key);
  if (auto stored = store(loaded->all); !stored) return fail(stored.error());
  return found;
}

}  // namespace plovrin::keychain::private_file
