// The known-hosts check on its own: which lines of the file apply to a host.
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/handles.h"
#include "sshd_fixture.h"

namespace plovrin::ssh {
namespace {

using testing::TestKeys;

// "type base64" of a test key.
std::string public_line(const std::string& name) {
  // The stream split drops any comment after the key, so only the type and the base64 are kept.
  std::istringstream line(testing::read_text(TestKeys::get().dir + "/" + name + ".pub"));
  std::string type, key;
  line >> type >> key;
  return type + " " + key;
}

// Imports the base64 key under its named type; a failed import marks the test failed but still
// returns a KeyPtr around whatever raw holds.
KeyPtr public_key(const std::string& name) {
  std::istringstream line(public_line(name));
  std::string type, key;
  line >> type >> key;
  ssh_key raw = nullptr;
  EXPECT_EQ(ssh_pki_import_pubkey_base64(key.c_str(), ssh_key_type_from_name(type.c_str()), &raw),
            SSH_OK);
  return KeyPtr(raw);
}

class KnownHostsTest : public ::testing::Test {
 protected:
  KnownHostsTest() {
    // mkdtemp replaces the XXXXXX in this writable array and returns the same buffer, copied into
    // home_ before dir goes out of scope.
    char dir[] = "/tmp/plovrin-known-hosts-XXXXXX";
    home_ = mkdtemp(dir);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    std::filesystem::create_directories(home_ + "/.ssh");
  }
  ~KnownHostsTest() override {
    // An unset HOME comes back set to the empty string, not unset.
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  void write(const std::string& text) { testing::write_text(known_hosts_path(), text); }
  std::string text() { return testing::read_text(known_hosts_path()); }

  std::string home_, old_home_;
};

TEST_F(KnownHostsTest, WhichLinesApply) {
  const std::string key = public_line("host_ed25519"), other = public_line("other_host");
  struct Case {
    const char* name;
    std::string file;
    bool accepted;
    bool appended;
  };
  // accepted is the check's ok(); appended means the file gains the line "h.example key". For
  // example, in "negated" !h.example excludes the only line, so nothing applies, the key is
  // accepted and recorded.
  const Case cases[] = {
      {"exact name", "h.example " + key + "\n", true, false},
      {"one of a list, CR LF", "a.example,h.example " + key + "\r\n", true, false},
      {"wildcard", "*.example " + key + "\n", true, false},
      {"negated", "*.example,!h.example " + key + "\n", true, true},
      {"other port only", "[h.example]:2222 " + key + "\n", true, true},
      {"changed", "# note\nh.example " + other + "\n", false, false},
      {"changed by wildcard", "h.exam?le " + other + "\n", false, false},
      {"revoked", "@revoked h.example " + key + "\n", false, false},
      {"certificate authority lines are not host keys", "@cert-authority h.example " + other + "\n",
       true, true},
      {"no final newline", "z.example " + other, true, true},
  };
  auto server = public_key("host_ed25519");
  for (const auto& c : cases) {
    write(c.file);
    auto result = check_host_key("h.example", 22, server.get());
    EXPECT_EQ(result.ok(), c.accepted) << c.name << ": " << (result.ok() ? "" : result.error());
    std::string expected = c.file;
    if (c.appended)
      expected += (c.file.back() == '\n' ? "" : "\n") + std::string("h.example ") + key + "\n";
    EXPECT_EQ(text(), expected) << c.name;
  }
}

TEST_F(KnownHostsTest, OffersOnlyRecordedTypes) {
  write("[h.example]:2200 " + public_line("host_rsa") + "\n[h.example]:2200 " +
        public_line("host_ed25519") + "\nh.example " + public_line("other_host") + "\n");
  // Bracketed lines apply to port 2200 only, in file order; the RSA key is offered as its two
  // SHA-2 signature names.
  EXPECT_EQ(*recorded_host_key_algorithms("h.example", 2200),
            "rsa-sha2-512,rsa-sha2-256,ssh-ed25519");
  EXPECT_EQ(*recorded_host_key_algorithms("h.example", 22), "ssh-ed25519");
  // A host with no lines gives an empty string, which is dereferenced here, so the optional is
  // expected to be set.
  EXPECT_EQ(*recorded_host_key_algorithms("new.example", 22), "");
}

}  // namespace
}  // namespace plovrin::ssh
