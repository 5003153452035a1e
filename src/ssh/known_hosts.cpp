#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "framework/fd.h"
#include "ssh/handles.h"
#include "ssh/trace.h"

namespace plovrin::ssh {
namespace {

// A new host is looked up again and recorded under this lock, so that two
// first connections to it record one line. Nothing else takes it: reading the
// file for a check waits for no other connect.
std::mutex append_lock;

// Larger than any known-hosts file in use; a file past it is refused, not cut.
constexpr size_t kMaxFileBytes = size_t{16} << 20;

struct Entry {
  size_t line = 0;
  std::string marker;  // "@revoked", "@cert-authority" or empty
  std::string hosts;
  std::string type;
  std::string key;
};

std::string host_entry_name(const std::string& host, uint16_t port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::optional<std::string> base64_decode(std::string_view in) {
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool hashed_match(std::string_view field, const std::string& name) {
  field.remove_prefix(3);
  size_t bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(field.substr(0, bar));
  auto hash = base64_decode(field.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), out, &len))
    return false;
  return len == hash->size() && std::memcmp(out, hash->data(), len) == 0;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (glob_match(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] != '?' && pattern[0] != text[0]) return false;
  return glob_match(pattern.substr(1), text.substr(1));
}

// A comma-separated list of patterns: some pattern matches and no negated one.
bool hosts_match(const std::string& hosts, const std::string& name) {
  if (hosts.rfind("|1|", 0) == 0) return hashed_match(hosts, name);
  bool matched = false;
  std::stringstream list(hosts);
  std::string pattern;
  while (std::getline(list, pattern, ',')) {
    bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    if (!glob_match(pattern, name)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// The whole file; empty when it does not exist. Anything else that keeps it
// from being read (a folder in its place, a path component that is a file, no
// permission) is an error: a file we cannot see could record a different key.
// Only a regular file of bounded size is read, and the open never waits: a
// FIFO or a device in its place is refused rather than read.
Result<std::string> read_file(const std::filesystem::path& path) {
  auto cannot = [&](const std::string& why) -> Result<std::string> {
    return fail("Failed to read known hosts: " + path.string() + ": " + why);
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return cannot(std::strerror(errno));
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return cannot(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return cannot(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return cannot("not a regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot(std::strerror(errno));
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxFileBytes) return cannot("larger than 16 MiB");
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The entries of the file that apply to `name`, in file order.
Result<std::vector<Entry>> entries_for(const std::filesystem::path& path, const std::string& name) {
  auto content = read_file(path);
  if (!content) return fail(content.error());
  std::vector<Entry> found;
  std::istringstream file(*content);
  std::string text;
  for (size_t number = 1; std::getline(file, text); ++number) {
    std::istringstream fields(text);
    Entry entry;
    entry.line = number;
    if (!(fields >> entry.hosts) || entry.hosts[0] == '#') continue;
    if (entry.hosts[0] == '@') {
      entry.marker = entry.hosts;
      if (!(fields >> entry.hosts)) continue;
    }
    if (!(fields >> entry.type >> entry.key)) continue;
    if (hosts_match(entry.hosts, name)) found.push_back(std::move(entry));
  }
  return found;
}

bool has_unsafe_chars(const std::string& host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

std::string algorithms_for(const std::string& type) {
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256";
  if (type == "ssh-ed25519" || type.rfind("ecdsa-sha2-", 0) == 0) return type;
  return {};
}

Result<void> append_entry(const std::filesystem::path& path, const std::string& line) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  Fd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd) return fail(std::strerror(errno));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  char last = '\n';
  if (info.st_size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) != 1) last = '\n';
  std::string text = (last != '\n' ? "\n" : "") + line + '\n';
  // One write: lines of other processes that append at the same time stay whole.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

// What the file says of the server's key for `name`: true when it records
// it, false when it records nothing for the host (a new host), an error when
// it records another key or cannot be read.
Result<bool> judge(const std::filesystem::path& path, const std::string& name,
                   const std::string& type, const std::string& key) {
  auto entries = entries_for(path, name);
  if (!entries) return fail(entries.error());
  const Entry* changed = nullptr;
  const Entry* other_type = nullptr;
  bool accepted = false;
  for (const auto& entry : *entries) {
    if (entry.marker == "@revoked") {
      if (entry.key == key)
        return fail("host key for " + name + " is marked as revoked in " + path.string() +
                    " line " + std::to_string(entry.line));
      continue;
    }
    if (!entry.marker.empty()) continue;
    if (entry.type != type) {
      if (!other_type) other_type = &entry;
    } else if (entry.key == key) {
      accepted = true;
    } else if (!changed) {
      changed = &entry;
    }
  }
  if (accepted) return true;
  if (changed)
    return fail("host key for " + name + " has changed: the " + type +
                " key differs from the one recorded in " + path.string() + " line " +
                std::to_string(changed->line));
  if (other_type)
    return fail("host " + name + " offered a " + type + " key, but " + path.string() + " line " +
                std::to_string(other_type->line) + " records a " + other_type->type +
                " key for it");
  return false;
}

}  // namespace

std::filesystem::path known_hosts_path() {
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : "";
  if (dir.empty()) {
    if (passwd* pw = getpwuid(getuid())) dir = pw->pw_dir;
  }
  return std::filesystem::path(dir) / ".ssh" / "known_hosts";
}

Result<std::string> recorded_host_key_algorithms(const std::string& host, uint16_t port) {
  auto entries = entries_for(known_hosts_path(), host_entry_name(host, port));
  if (!entries) return fail(entries.error());
  std::set<std::string> seen;
  std::string list;
  for (const auto& entry : *entries) {
    if (!entry.marker.empty() || !seen.insert(entry.type).second) continue;
    std::string algorithms = algorithms_for(entry.type);
    if (algorithms.empty()) continue;
    list += (list.empty() ? "" : ",") + algorithms;
  }
  return list;
}

Result<void> check_host_key(const std::string& host, uint16_t port, ssh_key server_key) {
  // The name goes into the file as it is: a blank or a control character in it
  // would start another field or line.
  if (has_unsafe_chars(host)) return fail("host name contains whitespace or control characters");
  const std::string name = host_entry_name(host, port);
  const std::string type = ssh_key_type_to_char(ssh_key_type(server_key));
  char* encoded = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &encoded) != SSH_OK)
    return fail("cannot read the server's host key");
  const std::string key = SshText(encoded).get();

  const auto path = known_hosts_path();
  auto verdict = judge(path, name, type, key);
  if (!verdict || *verdict) return verdict ? Result<void>{} : fail(verdict.error());
  std::lock_guard hold(append_lock);
  // Another connect may have recorded it meanwhile.
  verdict = judge(path, name, type, key);
  if (!verdict || *verdict) return verdict ? Result<void>{} : fail(verdict.error());
  auto recorded = append_entry(path, name + " " + type + " " + key);
  if (!recorded)
    trace("[ssh] could not record the host key of %s: %s\n", name.c_str(),
          recorded.error().c_str());
  return {};
}

}  // namespace plovrin::ssh
