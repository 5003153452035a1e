#pragma once
// Streaming UTF-8 decoding for terminal output that arrives in arbitrary chunks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plovrin {

enum class Utf8Step { valid, invalid, incomplete };

// Judges the sequence starting at `s[i]` (i < s.size()). `len` is the number
// of bytes that form a valid character, or the length of the maximal invalid
// subpart (at least 1), or the bytes present of an incomplete but so far
// valid character. Inline: the JSON writer's hot loop calls it.
inline Utf8Step utf8_sequence(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return Utf8Step::valid;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    len = 1;
    return Utf8Step::invalid;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      len = k;
      return Utf8Step::incomplete;
    }
    auto b = static_cast<uint8_t>(s[i + k]);
    uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      len = k;
      return Utf8Step::invalid;
    }
  }
  len = need;
  return Utf8Step::valid;
}

// Appends `chunk` to `pending` and returns the text that can be decoded now.
// Each invalid sequence becomes one U+FFFD and the valid text around it is
// kept; only an incomplete sequence at the very end (at most 3 bytes) stays in
// `pending` for the next chunk.
std::string drain_utf8(std::string& pending, std::string_view chunk);

// Decodes a complete byte string, each invalid sequence becoming one U+FFFD
// (an incomplete sequence at the end included).
std::string decode_utf8_lossy(std::string_view bytes);
// The same, reusing the buffer when it is valid already.
std::string into_utf8_lossy(std::string bytes);

bool is_valid_utf8(std::string_view bytes);

// The code point of the character at `s[i]` (i < s.size()), its length in
// `len`. An invalid sequence is U+FFFD, its length that of the maximal invalid
// subpart, as the decoders above count it.
uint32_t code_point_at(std::string_view s, size_t i, size_t& len);

}  // namespace plovrin
