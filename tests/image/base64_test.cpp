/*
 * Tests the base64 encoder and decoder: the standard vectors in both directions, random inputs of
 * many lengths against a reference encoder, and the decoder's refusal, with exact messages, of
 * anything but canonical text.
 */
#include "image/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "reference_base64.h"

namespace plovrin::image {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

// Every length around the encoder's 6-byte and 3-byte rounds, and one large
// input, against the plain encoder; each decodes back to its bytes.
TEST(Base64, MatchesReferenceAtEveryLength) {
  // A fixed seed, so every run tests the same bytes.
  std::mt19937 random(7);
  auto bytes_of = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
  };
  std::vector<std::string> inputs;
  // Lengths 0 to 64 hit every remainder modulo 3 and modulo 6 many times. A 1 MiB input and all
  // 256 byte values follow.
  for (size_t n = 0; n <= 64; ++n) inputs.push_back(bytes_of(n));
  inputs.push_back(bytes_of(1 << 20));
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  inputs.push_back(all);
  for (const auto& bytes : inputs) {
    std::string text = base64_encode(bytes);
    // ASSERT stops at the first mismatching length instead of reporting every later one.
    ASSERT_EQ(text, testing::reference_base64(bytes)) << "length " << bytes.size();
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(*decoded, bytes) << "length " << bytes.size();
  }
}

// Each expected message must appear within the error. It names the byte in hex, adds the character
// itself for visible ones such as '-', and gives the offset. Length is checked before padding, so
// "Zg=" fails on length. "Zh==" is refused because its last character sets bits that the single
// decoded byte cannot hold.
TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\n", "invalid character 0x0A at offset 4"},
      {"Zm9vYmFy\r\n", "invalid character 0x0D at offset 8"},
      {"Zm 9v", "invalid character 0x20 at offset 2"},
      {"Zm9v-_==", "invalid character 0x2D ('-') at offset 4"},
      {"Zm9v\xC3\xA9", "invalid character 0xC3 at offset 4"},
      {std::string("Zm\0v", 4), "invalid character 0x00 at offset 2"},
      {"Zg", "invalid length 2: not a multiple of 4"},
      {"Zm9vYg", "invalid length 6: not a multiple of 4"},
      {"Zg=", "invalid length 3: not a multiple of 4"},
      {"Zg===", "invalid length 5: not a multiple of 4"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zm=v", "invalid padding at offset 2"},
      {"Zg==Zm9v", "invalid padding at offset 2"},
      {"Zh==", "invalid last character 0x68 ('h') at offset 1"},
      {"Zm9=", "invalid last character 0x39 ('9') at offset 2"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.ok()) << "accepted " << text;
    EXPECT_NE(decoded.error().find(message), std::string::npos)
        << "for " << text << ": " << decoded.error();
  }
}

TEST(Base64, NamesTheOffsetOfAFaultDeepInTheText) {
  // 3000 bytes encode to 4000 characters with no padding, so offset 2001 lies deep inside the text
  // and must be reported exactly.
  std::string text = base64_encode(std::string(3000, 'x'));
  text[2001] = '*';
  auto decoded = base64_decode(text);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "invalid character 0x2A ('*') at offset 2001");
}

}  // namespace
}  // namespace plovrin::image
