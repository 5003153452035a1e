// The fast writer must say exactly what nlohmann's own writer says (with
// invalid UTF-8 replaced), for every kind of byte sequence.
#include <gtest/gtest.h>

#include <random>

#include "framework/json.h"

namespace plovrin {
namespace {

std::string reference(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonWire, MatchesTheReferenceWriter) {
  const std::string cases[] = {
      "",
      "plain ascii text that is long enough for the word path",
      "quote \" backslash \\ newline \n tab \t cr \r bell \a esc \x1b del \x7f",
      "日本語のテキスト 🎉 emoji",
      "\xC3\x28 invalid two",
      "\xE2\x82 cut three",
      "\xF0\x9F\x98 cut four",
      "\xED\xA0\x80 surrogate",
      "\xC0\xAF overlong",
      "\xFF\xFE",
      "\x80 lone continuation",
      std::string("nul \0 inside", 12),
  };
  for (const auto& s : cases) {
    Json j = {{"sessionId", "ssh-1"}, {"data", s}, {"n", 5}, {"list", {1, "x", nullptr, true}}};
    EXPECT_EQ(to_wire(j), reference(j)) << s;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 64, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 4 ? 0x20 + rng() % 0x60 : rng() % 256);
    Json j = s;
    ASSERT_EQ(to_wire(j), reference(j)) << round;
  }
}

}  // namespace
}  // namespace plovrin
