/*
 * Keeps the HMAC key for ID tokens in a file of 32 bytes, creates it on first start, and uses it
 * to sign and check compact HS256 tokens. load_or_create picks create_key when lstat finds no file
 * and read_key otherwise; issue and verify then share the loaded key_.
 */
#include "id_tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "crypto.h"

namespace relay {
namespace {

constexpr std::size_t kKeyBytes = 32;
// base64url of {"alg":"HS256","typ":"JWT"}; any other header is refused, so
// the algorithm can never be chosen by the bearer.
constexpr std::string_view kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Closes the descriptor on every return path of create_key and read_key.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

Result<std::string> create_key(const std::filesystem::path& path) {
  // O_EXCL fails rather than overwrites if a file has appeared since the lstat, and O_NOFOLLOW
  // refuses a symbolic link.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail(errno_text("cannot create key", path));
  std::string key = random_bytes(kKeyBytes);
  if (::write(f.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
      ::fsync(f.fd) != 0) {
    auto err = errno_text("cannot write key", path);
    ::unlink(path.c_str());
    return fail(err);
  }
  return key;
}

Result<std::string> read_key(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno_text("cannot open key", path));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno_text("cannot stat key", path));
  if (!S_ISREG(st.st_mode)) return fail("key " + path.string() + " is not a regular file");
  // Any permission bit for group or others makes the key refused.
  if ((st.st_mode & 077) != 0)
    return fail("key " + path.string() + " is accessible by other users; chmod 600 it");
  std::string key(kKeyBytes, '\0');
  // Both the bytes read and the file size must be exactly 32, so a longer file is refused too.
  if (::read(f.fd, key.data(), key.size()) != static_cast<ssize_t>(kKeyBytes) ||
      st.st_size != static_cast<off_t>(kKeyBytes))
    return fail("key " + path.string() + " is not " + std::to_string(kKeyBytes) + " bytes");
  return key;
}

}  // namespace

Result<IdTokens> IdTokens::load_or_create(const std::filesystem::path& path) {
  struct stat st {};
  // Only ENOENT counts as absent. Any other lstat failure goes to read_key, whose open reports the
  // error.
  bool absent = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  auto key = absent ? create_key(path) : read_key(path);
  if (!key) return fail(key.error());
  return IdTokens(std::move(*key));
}

std::string IdTokens::issue(const std::string& uid, std::int64_t now_seconds) const {
  nlohmann::json claims = {
      {"sub", uid}, {"iat", now_seconds}, {"exp", now_seconds + kIdTokenLifetimeSeconds}};
  std::string signing_input = std::string(kHeader) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(key_, signing_input));
}

std::optional<std::string> IdTokens::verify(std::string_view token,
                                            std::int64_t now_seconds) const {
  auto first = token.find('.');
  auto last = token.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  if (token.substr(0, first) != kHeader) return std::nullopt;
  auto signing_input = token.substr(0, last);
  auto signature = base64url_decode(token.substr(last + 1));
  // The signature is checked before the payload is decoded or parsed, so unsigned claims are never
  // read.
  if (!signature || !constant_time_equal(*signature, hmac_sha256(key_, signing_input)))
    return std::nullopt;
  auto payload = base64url_decode(token.substr(first + 1, last - first - 1));
  if (!payload) return std::nullopt;
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  auto sub = claims.find("sub");
  auto exp = claims.find("exp");
  if (sub == claims.end() || !sub->is_string() || exp == claims.end() ||
      !exp->is_number_integer() || exp->get<std::int64_t>() <= now_seconds)
    return std::nullopt;
  return sub->get<std::string>();
}

}  // namespace relay
