#pragma once
// Short-lived ID tokens: HS256 JWTs naming the user, signed with a key that
// lives only in the data directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "result.h"

namespace relay {

inline constexpr std::int64_t kIdTokenLifetimeSeconds = 3600;

class IdTokens {
 public:
  // Reads the key at `path`, or creates it (32 random bytes, mode 0600) when
  // absent. A key readable by others is refused rather than trusted.
  static Result<IdTokens> load_or_create(const std::filesystem::path& path);

  std::string issue(const std::string& uid, std::int64_t now_seconds) const;
  // The uid when the token is ours, well formed and not expired.
  std::optional<std::string> verify(std::string_view token, std::int64_t now_seconds) const;

 private:
  explicit IdTokens(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace relay
