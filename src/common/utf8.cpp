/*
 * Turns byte strings into UTF-8 text with each invalid sequence replaced by U+FFFD; decode copies
 * valid runs in bulk and can stop before an incomplete tail, which drain_utf8 keeps in pending for
 * the next chunk.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace plovrin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes `s`; when `keep_tail` stops at an incomplete final sequence and
// returns how many bytes were consumed.
size_t decode(std::string_view s, std::string& out, bool keep_tail) {
  out.reserve(out.size() + s.size());
  size_t i = 0, run = 0;  // start of the pending run of valid bytes
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A byte with its high bit set ends the fast path, and the byte-wise checks below take over.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (i >= s.size()) break;
    size_t len = 0;
    Utf8Step step = utf8_sequence(s, i, len);
    if (step == Utf8Step::valid) {
      i += len;
      continue;
    }
    // The valid run is flushed before the bad sequence: for "ab\xFFc", "ab" is appended, then
    // U+FFFD, run moves to 3, and "c" follows at the end.
    out.append(s.substr(run, i - run));
    // Returning i leaves the incomplete bytes unconsumed for the caller to keep.
    if (step == Utf8Step::incomplete && keep_tail) return i;
    out.append(kReplacement);
    i += len;
    run = i;
  }
  out.append(s.substr(run, i - run));
  return i;
}

}  // namespace

std::string drain_utf8(std::string& pending, std::string_view chunk) {
  std::string text;
  // With nothing pending, the chunk is decoded where it lies and only its tail is copied.
  if (pending.empty()) {
    size_t used = decode(chunk, text, true);
    pending.assign(chunk.substr(used));
    return text;
  }
  pending.append(chunk);
  size_t used = decode(pending, text, true);
  pending.erase(0, used);
  return text;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  decode(bytes, text, false);
  return text;
}

std::string into_utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return decode_utf8_lossy(std::string_view(bytes));
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (utf8_sequence(bytes, i, len) != Utf8Step::valid) return false;
    i += len;
  }
  return true;
}

uint32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  if (utf8_sequence(s, i, len) != Utf8Step::valid) return 0xFFFD;
  auto b0 = static_cast<uint8_t>(s[i]);
  if (len == 1) return b0;
  // 0x7F >> len keeps the lead byte's payload bits: five for len 2 (0x1F), four for len 3.
  uint32_t c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace plovrin
