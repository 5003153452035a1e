#pragma once
// Secrets kept where the desktop has no Secret Service: one JSON object of
// key -> text in a file only the user can read (0600), in a directory only
// the user can enter (0700), under the user's data directory:
//   $XDG_DATA_HOME/com.kestrano.plovrin/private/secrets.json
// Writes go to a new file that replaces the old one, so a crash leaves one
// or the other whole. Calls are serialized within the process.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace plovrin::keychain::private_file {

std::filesystem::path path();

// The text under `key`; nullopt when the file or the key is absent.
Result<std::optional<std::string>> read(const std::string& key);

// Sets `key` to `value`, creating the file and its directory when needed.
Result<void> write(const std::string& key, const std::string& value);

// Removes `key`; the file goes when it holds nothing more.
Result<void> erase(const std::string& key);

}  // namespace plovrin::keychain::private_file
