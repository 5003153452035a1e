// The streaming decoder shared by SSH shells and local readers.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using plovrin::code_point_at;
using plovrin::decode_utf8_lossy;
using plovrin::drain_utf8;

namespace {
// What each invalid byte or invalid subpart becomes in the output, as the cases below expect.
const std::string R = "\xEF\xBF\xBD";

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> texts;  // one per chunk
  std::string left;                // pending afterwards
};

// Each case starts with empty pending text and feeds its chunks in order. A sequence cut at a
// chunk's end waits in `pending` and comes out with the chunk that completes it: the split 3-byte
// case yields "a", then the whole character and "z". A cut sequence followed by more bytes in the
// same chunk is replaced at once. Overlong forms and surrogates give one replacement per byte.
TEST(DrainUtf8, Streams) {
  const std::vector<Case> cases = {
      {"ascii", {"hello"}, {"hello"}, ""},
      {"empty on empty", {""}, {""}, ""},
      {"split 3-byte char after 2", {"a\xE3\x81", "\x82z"}, {"a", "\xE3\x81\x82z"}, ""},
      {"split 4-byte char byte by byte",
       {"\xF0", "\x9F", "\x98", "\x80!"},
       {"", "", "", "\xF0\x9F\x98\x80!"},
       ""},
      {"lone invalid byte keeps following text", {"\xFF", "abcde"}, {R, "abcde"}, ""},
      {"invalid inside text",
       {"ab\xFF\xFE"
        "cd"},
       {"ab" + R + R + "cd"},
       ""},
      {"invalid then long valid text is kept",
       {"ok\x80"
        "0123456789"},
       {"ok" + R + "0123456789"},
       ""},
      {"truncated sequence mid-chunk",
       {"\xE3\x81"
        "abc"},
       {R + "abc"},
       ""},
      {"overlong form",
       {"\xC0\xAF"
        "x"},
       {R + R + "x"},
       ""},
      {"surrogate",
       {"\xED\xA0\x80"
        "x"},
       {R + R + R + "x"},
       ""},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {R + R + R + R}, ""},
      {"incomplete tail waits", {"abc\xF0\x9F\x98"}, {"abc"}, "\xF0\x9F\x98"},
      {"invalid continuation of a pending tail", {"\xE3", "\x41"}, {"", R + "A"}, ""},
  };
  for (const auto& c : cases) {
    std::string pending;
    for (size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(drain_utf8(pending, c.chunks[i]), c.texts[i]) << c.name << " chunk " << i;
    EXPECT_EQ(pending, c.left) << c.name;
  }
}

// Unlike drain_utf8, a sequence cut at the end of the input is replaced rather than held.
TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b\xE3\x81"),
            "a" + R + "b" + R);
  EXPECT_EQ(decode_utf8_lossy("\xE6\x97\xA5\xE6\x9C\xAC"), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(decode_utf8_lossy(""), "");
}

// `len` is set to the bytes taken: a whole character, or for invalid input just the invalid
// subpart. For example, a 3-byte sequence cut after 2 bytes gives 2.
TEST(CodePointAt, DecodesOneCharacterOrItsInvalidSubpart) {
  struct Case {
    std::string bytes;
    uint32_t code_point;
    size_t len;
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xE3\x80\x80x", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\x80", 0xFFFD, 1},              // a lone continuation byte
      {"\xE0\x80\x80", 0xFFFD, 1},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // a surrogate
      {"\xE3\x80", 0xFFFD, 2},          // cut short
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // Starts at zero, so a call that leaves `len` unset fails every case, since every expected
    // length is at least 1.
    size_t len = 0;
    EXPECT_EQ(code_point_at(c.bytes, 0, len), c.code_point) << c.bytes;
    EXPECT_EQ(len, c.len) << c.bytes;
  }
}
}  // namespace
