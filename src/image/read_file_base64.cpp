// read_file_base64: a dropped file's bytes as base64.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "framework/fd.h"
#include "image/base64.h"
#include "image/buffer.h"
#include "image/files.h"

namespace plovrin::image {
namespace {

std::string read_error(std::string_view why) { return "File read error: " + std::string(why); }
std::string errno_text(int error) { return std::system_category().message(error); }
const std::string kTooLarge = read_error("the file is larger than 64 MiB");

// Pieces are read into a small buffer that stays in cache and encoded straight
// into the text; a multiple of 3 bytes, so only the last piece is padded.
constexpr size_t kPiece = 3 << 18;

// Reads to the end, not trusting the size from fstat (the file may grow, and
// some files report none), and answers the text.
Result<std::string> read_encoded(int fd, size_t size_hint) {
  std::string text;
  reserve_large(text, base64_encoded_size(std::min(size_hint, kMaxReadBytes)));
  auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  size_t held = 0, total = 0;
  for (bool end = false; !end;) {
    while (held < kPiece) {
      ssize_t n = ::read(fd, buffer.get() + held, kPiece - held);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(read_error(errno_text(errno)));
      }
      if (n == 0) {
        end = true;
        break;
      }
      held += static_cast<size_t>(n);
      total += static_cast<size_t>(n);
      if (total > kMaxReadBytes) return fail(kTooLarge);
    }
    size_t take = end ? held : held - held % 3;
    size_t at = text.size();
    text.resize(at + base64_encoded_size(take));
    base64_encode_to({buffer.get(), take}, text.data() + at);
    std::memmove(buffer.get(), buffer.get() + take, held - take);
    held -= take;
  }
  return text;
}

}  // namespace

Result<std::string> read_file_base64(Host& host, std::string path) {
  // Only what the user handed over by a drop, compared as the host recorded it:
  // any other spelling of the path (relative, with "..", through a link) is not
  // that drop.
  if (!host.was_dropped(path)) return fail(read_error("the file was not dropped onto the window"));

  // Non-blocking, so that a dropped FIFO cannot hold the open; regular files
  // ignore the flag.
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(read_error(errno_text(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(read_error(errno_text(errno)));
  if (S_ISDIR(info.st_mode)) return fail(read_error(errno_text(EISDIR)));
  if (!S_ISREG(info.st_mode)) return fail(read_error("not a regular file"));
  if (static_cast<uint64_t>(info.st_size) > kMaxReadBytes) return fail(kTooLarge);

  return read_encoded(file.get(), static_cast<size_t>(info.st_size));
}

}  // namespace plovrin::image
