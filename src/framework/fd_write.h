#pragma once
// Writes to a descriptor shared by several threads (standard output or error).
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace plovrin {

// What `fd` takes without waiting: a text of at most PIPE_BUF goes out whole
// once poll says there is room (a pipe's atomic write); a longer one, or a
// descriptor without room, takes nothing. Returns the bytes taken; an error
// counts the whole text as taken, so that the caller drops it.
inline size_t write_ready(int fd, std::string_view text) {
  if (text.size() > PIPE_BUF) return 0;
  pollfd out{fd, POLLOUT, 0};
  if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) return 0;
  for (;;) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    return n < 0 ? text.size() : static_cast<size_t>(n);
  }
}

// Writes all of `text`, waiting as long as `fd` does; stops at an error.
inline void write_all(int fd, std::string_view text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace plovrin
