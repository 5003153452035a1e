#pragma once
// The system's error texts, in the local sessions' errors.
#include <cstring>
#include <string>

namespace plovrin::local {

// The operating system's text for an errno value (thread-safe, unlike strerror).
inline std::string os_error(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace plovrin::local
