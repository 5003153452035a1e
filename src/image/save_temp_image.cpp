// save_temp_image: the decoded bytes in a new file of the cache directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "framework/fd.h"
#include "image/base64.h"
#include "image/files.h"

namespace plovrin::image {
namespace {

constexpr size_t kMaxExtensionLength = 16;
// Names already taken (by a parallel save, or planted) push the stamp forward
// one millisecond at a time; this bounds the walk.
constexpr int kMaxNameAttempts = 100000;

// The extension becomes part of a file name: letters and digits only, so it can
// carry no separator, dot or control character.
bool valid_extension(std::string_view extension) {
  if (extension.size() > kMaxExtensionLength) return false;
  for (char c : extension) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

uint64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::filesystem::path target_dir(const Host& host) {
  std::filesystem::path dir = host.cache_dir();
  if (!dir.empty() && dir.is_absolute()) return dir;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec || !tmp.is_absolute()) return "/tmp";
  return tmp;
}

std::string errno_text(int error) { return std::system_category().message(error); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> save_temp_image(Host& host, std::string data, std::string extension) {
  if (!valid_extension(extension))
    return fail("Invalid extension: use at most 16 ASCII letters and digits");
  auto bytes = base64_decode(data);
  if (!bytes) return fail("Base64 decode error: " + bytes.error());
  std::string().swap(data);  // the text is no longer needed; halve the peak

  uint64_t stamp = now_ms();
  std::filesystem::path dir = target_dir(host);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Dir create error: " + ec.message());

  // Exclusive creation never follows a link at the name nor reuses a file, so a
  // name taken in the same millisecond moves on to the next one. Private: these
  // are the user's screenshots.
  std::string path;
  Fd file;
  for (int attempt = 0;;) {
    path = (dir / ("plvr-" + std::to_string(stamp) + "." + extension)).string();
    file = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) break;
    int error = errno;
    if (error == EINTR) continue;
    if (error != EEXIST || ++attempt >= kMaxNameAttempts)
      return fail("File create error: " + errno_text(error));
    ++stamp;
  }

  if (auto written = write_all(file.get(), *bytes); !written)
    return fail("File write error: " + written.error());
  if (file.close() != 0) return fail("File write error: " + errno_text(errno));
  return path;
}

}  // namespace plovrin::image
