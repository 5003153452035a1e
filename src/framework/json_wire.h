#pragma once
// Fast JSON writer for the hot paths (terminal output in events, replies):
// nlohmann's dump walks strings one code point at a time, which dominates an
// event carrying 64 KiB of output. Strings are copied in runs of bytes that
// need no escape; invalid UTF-8 becomes U+FFFD, as the page must get valid text.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace plovrin::wire {

namespace detail {

// True when none of the 8 bytes needs attention (ASCII, not a control
// character, not '"' or '\\').
inline bool plain8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  auto has_less = [&](uint64_t x, uint64_t n) { return (x - ones * n) & ~x & high; };
  auto has_byte = [&](uint64_t x, uint64_t b) {
    uint64_t y = x ^ (ones * b);
    return (y - ones) & ~y & high;
  };
  return !(w & high) && !has_less(w, 0x20) && !has_byte(w, '"') && !has_byte(w, '\\');
}

}  // namespace detail

// Strings longer than this reserve their escaped size before they are written.
inline constexpr size_t kReserveFrom = 64 * 1024;

inline void append_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0, run = 0;
  // A long text is given its room at once: growing by doubling would copy it
  // several times and touch about four times its size of fresh memory.
  if (n > kReserveFrom) out.reserve(out.size() + n + n / 16 + 64);
  out += '"';
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < n) {
    if (i + 8 <= n && detail::plain8(s + i)) {
      i += 8;
      continue;
    }
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // An incomplete sequence at the end is invalid here: the text is whole.
      size_t len = 0;
      if (utf8_sequence(text, i, len) == Utf8Step::valid) {
        i += len;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      i += len;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

template <class J>
void append(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      append_string(out, value.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append(out, item);
      }
      out += ']';
      return;
    }
    default:
      out += value.dump();
  }
}

}  // namespace plovrin::wire
