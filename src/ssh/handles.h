/*
 * Deleters that hand libssh objects back to libssh's own free functions, so a session, key or
 * string is freed once, when its unique_ptr goes.
 */
#pragma once
// Owning handles for libssh objects.
#include <libssh/libssh.h>

#include <memory>

namespace plovrin::ssh {

struct SessionDeleter {
  void operator()(ssh_session session) const { ssh_free(session); }
};
struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct StringDeleter {
  // Strings libssh hands out are freed by libssh, not by free().
  void operator()(char* text) const { ssh_string_free_char(text); }
};

using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;
using SshText = std::unique_ptr<char, StringDeleter>;

}  // namespace plovrin::ssh
