#pragma once
// File descriptors and the system's error texts.
#include "framework/fd.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace plovrin::local {

using plovrin::Fd;

// The operating system's text for an errno value.
inline std::string os_error(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace plovrin::local
