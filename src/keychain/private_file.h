#pragma once
// Secrets kept where the desktop has no Secret Service: one JSON object of
// key -> text in a file only the user can read (0600), in a directory only
// the user can enter (0700), under the user's data directory:
//   $XDG_DATA_HOME/com.kestrano.plovrin/private/secrets.json
// Every change is made under a lock shared by all processes of the user
// (flock on secrets.lock beside it: two login sessions, or the application
// and a bridge, may share the data directory), and goes to a new file of its
// own name that replaces the old one, so a crash leaves one or the other whole.
//
// Only a regular file of at most kMaxBytes is read, opened without waiting
// (a FIFO or a device in its place is refused, never waited on), and no
// write makes a file larger than that. A file that is not a JSON object (cut
// short, written by hand) is renamed beside itself, never overwritten, and
// the call that met it names where it went.
//
// The calls do file work only, without waiting on another process: they run
// on the keychain's thread (keychain.cpp).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace plovrin::keychain::private_file {

inline constexpr size_t kMaxBytes = size_t{1} << 20;

std::filesystem::path path();

// The cross-process lock, held while it lives.
class Lock {
 public:
  Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Lock& operator=(Lock&&) = delete;
  ~Lock();

 private:
  friend Result<std::optional<Lock>> try_lock();
  explicit Lock(int fd) : fd_(fd) {}
  int fd_;
};

// The lock, or nullopt while another holder has it (the caller tries again
// later; nothing here waits for it).
Result<std::optional<Lock>> try_lock();

// What a call found besides its answer: where an unreadable file was put.
struct Found {
  std::optional<std::string> value;
  std::optional<std::filesystem::path> set_aside;
};

// The text under `key`; no value when the file or the key is absent.
Result<Found> read(const Lock&, const std::string& key);

// Sets `key` to `value`, creating the file and its directory when needed.
// Refused when the file would pass kMaxBytes.
Result<Found> write(const Lock&, const std::string& key, const std::string& value);

// Removes `key`; the file goes when it holds nothing more.
Result<Found> erase(const Lock&, const std::string& key);

}  // namespace plovrin::keychain::private_file
